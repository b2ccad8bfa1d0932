// Serial ports for Java: the open line travels as a java.io.FileDescriptor.
#include <stdlib.h>

#include "jni/natives.h"
#include "tessaron.h"

namespace {

constexpr char kFileDescriptorClass[] = "java/io/FileDescriptor";

// The int field of FileDescriptor that holds the number: "descriptor" on
// Android, "fd" on OpenJDK. "descriptor" is asked for first, so on Android
// the one lookup that succeeds is the code every JVM test runs too; only a
// class without it costs a second lookup. Returns null with the lookup's
// exception pending when neither exists.
jfieldID serial_port_field(JNIEnv *env, jclass cls) {
  jfieldID field = env->GetFieldID(cls, "descriptor", "I");
  if (field != nullptr) return field;
  // Nothing is pending when a native gets here, so the error (NoSuchFieldError,
  // or OutOfMemoryError, which the second lookup would raise again) is the one
  // this lookup raised: it is ours to clear.
  if (env->ExceptionCheck()) env->ExceptionClear();
  return env->GetFieldID(cls, "fd", "I");
}

// The descriptor held by port, or -1 when there is no port or the field
// cannot be found (the lookup's exception is then left pending).
int serial_port_descriptor(JNIEnv *env, jobject port) {
  if (port == nullptr) return -1;
  jclass cls = env->FindClass(kFileDescriptorClass);
  if (cls == nullptr) return -1;
  jfieldID field = serial_port_field(env, cls);
  env->DeleteLocalRef(cls);
  if (field == nullptr) return -1;
  return env->GetIntField(port, field);
}

}  // namespace

jobject nativeSerialPortOpen(JNIEnv *env, jclass, jstring path, jint speed, jint data_bits,
                             jint stop_bits, jchar parity, jchar flow) {
  if (path == nullptr) return nullptr;
  const char *chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return nullptr;
  const int fd = uart_open(chars, speed, data_bits, stop_bits, static_cast<char>(parity & 0xFF),
                           static_cast<char>(flow & 0xFF));
  env->ReleaseStringUTFChars(path, chars);
  if (fd < 1) return nullptr;

  jclass cls = env->FindClass(kFileDescriptorClass);
  jmethodID ctor = cls ? env->GetMethodID(cls, "<init>", "()V") : nullptr;
  jfieldID field = ctor ? serial_port_field(env, cls) : nullptr;
  jobject port = field ? env->NewObject(cls, ctor) : nullptr;
  if (port == nullptr) {
    // Nobody could ever close a descriptor that Java never received.
    uart_close(fd);
  } else {
    env->SetIntField(port, field, fd);
  }
  if (cls != nullptr) env->DeleteLocalRef(cls);
  return port;
}

void nativeSerialPortClose(JNIEnv *env, jclass, jobject port) {
  const int fd = serial_port_descriptor(env, port);
  if (fd < 0) return;
  (void)uart_close(fd);
}

jint nativeSerialPortRead(JNIEnv *env, jclass, jobject port, jbyteArray data, jint length) {
  if (data == nullptr || length < 0) return -1;
  const int fd = serial_port_descriptor(env, port);
  if (fd < 0) return -1;
  // Never take more off the line than the array can hold: those bytes would be lost.
  const jsize capacity = env->GetArrayLength(data);
  const int wanted = length < capacity ? length : capacity;
  unsigned char *buffer = static_cast<unsigned char *>(malloc(wanted > 0 ? wanted : 1));
  if (buffer == nullptr) return -1;
  const ssize_t n = uart_read(fd, buffer, wanted);
  if (n > 0) env->SetByteArrayRegion(data, 0, static_cast<jsize>(n), reinterpret_cast<jbyte *>(buffer));
  free(buffer);
  return static_cast<jint>(n);
}

jint nativeSerialPortWrite(JNIEnv *env, jclass, jobject port, jbyteArray data, jint length) {
  if (data == nullptr || length < 0) return -1;
  const int fd = serial_port_descriptor(env, port);
  if (fd < 0) return -1;
  if (length > env->GetArrayLength(data)) return -1;
  jbyte *bytes = env->GetByteArrayElements(data, nullptr);
  if (bytes == nullptr) return -1;
  const int result = uart_write(fd, bytes, length);
  // The array was only read: nothing to copy back.
  env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
  return result;
}
