// Asset manager on the host: a Java android.content.res.AssetManager whose
// field "root" names a directory; assets are the files below it.
//
// Two further int fields shape what the library sees, so that its handling
// of odd assets can be exercised: "lengthExtra" is added to the length that
// AAsset_getLength reports, "readChunk" (when > 0) caps every AAsset_read.
#include <android/asset_manager.h>
#include <android/asset_manager_jni.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define HOST_API extern "C" __attribute__((visibility("default")))

struct AAssetManager {
  char root[PATH_MAX];
  int length_extra;
  int read_chunk;
};

struct AAsset {
  int fd;
  off64_t length;
  int read_chunk;
};

namespace {

// The platform owns one manager per Java object for the life of the process;
// here the managers are kept by root so repeated lookups do not grow memory.
constexpr int kManagers = 32;
AAssetManager g_managers[kManagers];
int g_manager_count = 0;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

bool name_is_safe(const char *name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '/') return false;
  const char *p = name;
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (end == nullptr) break;
    p = end + 1;
  }
  return true;
}

int int_field(JNIEnv *env, jobject obj, jclass cls, const char *name) {
  jfieldID f = env->GetFieldID(cls, name, "I");
  if (f == nullptr) {
    env->ExceptionClear();
    return 0;
  }
  return env->GetIntField(obj, f);
}

}  // namespace

HOST_API AAssetManager *AAssetManager_fromJava(JNIEnv *env, jobject asset_manager) {
  if (env == nullptr || asset_manager == nullptr) return nullptr;
  jclass cls = env->GetObjectClass(asset_manager);
  jfieldID root_field = env->GetFieldID(cls, "root", "Ljava/lang/String;");
  if (root_field == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(cls);
    return nullptr;
  }
  jstring root = static_cast<jstring>(env->GetObjectField(asset_manager, root_field));
  const int length_extra = int_field(env, asset_manager, cls, "lengthExtra");
  const int read_chunk = int_field(env, asset_manager, cls, "readChunk");
  env->DeleteLocalRef(cls);
  if (root == nullptr) return nullptr;
  const char *chars = env->GetStringUTFChars(root, nullptr);
  AAssetManager *found = nullptr;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_manager_count && found == nullptr; ++i) {
    AAssetManager *m = &g_managers[i];
    if (strcmp(m->root, chars) == 0 && m->length_extra == length_extra &&
        m->read_chunk == read_chunk)
      found = m;
  }
  if (found == nullptr && g_manager_count < kManagers && strlen(chars) < PATH_MAX) {
    found = &g_managers[g_manager_count++];
    strcpy(found->root, chars);
    found->length_extra = length_extra;
    found->read_chunk = read_chunk;
  }
  pthread_mutex_unlock(&g_lock);
  env->ReleaseStringUTFChars(root, chars);
  env->DeleteLocalRef(root);
  return found;
}

HOST_API AAsset *AAssetManager_open(AAssetManager *mgr, const char *filename, int) {
  if (mgr == nullptr || !name_is_safe(filename)) return nullptr;
  char path[PATH_MAX];
  const int n = snprintf(path, sizeof path, "%s/%s", mgr->root, filename);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return nullptr;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  AAsset *asset = static_cast<AAsset *>(calloc(1, sizeof(AAsset)));
  if (asset == nullptr) {
    close(fd);
    return nullptr;
  }
  asset->fd = fd;
  asset->length = st.st_size + mgr->length_extra;
  asset->read_chunk = mgr->read_chunk;
  return asset;
}

HOST_API off_t AAsset_getLength(AAsset *asset) { return asset ? static_cast<off_t>(asset->length) : 0; }

HOST_API off64_t AAsset_getLength64(AAsset *asset) { return asset ? asset->length : 0; }

HOST_API int AAsset_read(AAsset *asset, void *buf, size_t count) {
  if (asset == nullptr) return -1;
  if (asset->read_chunk > 0 && count > static_cast<size_t>(asset->read_chunk))
    count = static_cast<size_t>(asset->read_chunk);
  const ssize_t n = read(asset->fd, buf, count);
  return n < 0 ? -1 : static_cast<int>(n);
}

HOST_API void AAsset_close(AAsset *asset) {
  if (asset == nullptr) return;
  close(asset->fd);
  free(asset);
}
