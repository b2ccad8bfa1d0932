// The firmware images of the printer suites, as the JVM sees them: one asset
// directory per process and the host's AssetManager stand-in over it (or over
// one APK). The platform keeps a native manager per Java manager it has seen
// and the host's table of them is small, so every suite of a program shares
// the one directory instead of making its own.
#pragma once

#include <dirent.h>
#include <jni.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace th {

// Removes what the suites left in the asset directory, the directory itself kept.
inline void clear_asset_dir(const char *root) {
  if (root[0] == '\0') return;
  if (DIR *d = opendir(root)) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') remove_path(std::string(root) + "/" + e->d_name);
    closedir(d);
  }
}

// The asset directory, made once per process ("" when it cannot be made); a
// fixed buffer, so that it outlives the exit handler that removes it.
inline const char *asset_root() {
  static char root[] = "/tmp/printer_assets.XXXXXX";
  static const bool made = [] {
    if (mkdtemp(root) == nullptr) return false;
    atexit([] {
      clear_asset_dir(root);
      rmdir(root);
    });
    return true;
  }();
  return made ? root : "";
}

// The host's AssetManager stand-in over the directory root, or (apk given)
// over that APK alone; each asset reports length_extra bytes more than it
// has, reads of it give at most read_chunk bytes (0: no limit) and fail from
// byte read_fail_at on (0: never).
inline jobject asset_manager(JNIEnv *env, const std::string &root, int length_extra = 0, int read_chunk = 0,
                             int read_fail_at = 0, const std::string &apk = "") {
  jclass c = env->FindClass("android/content/res/AssetManager");
  jmethodID ctor = env->GetMethodID(c, "<init>", "(Ljava/lang/String;)V");
  jstring r = apk.empty() ? env->NewStringUTF(root.c_str()) : nullptr;
  jobject m = env->NewObject(c, ctor, r);
  if (!apk.empty()) {
    jstring a = env->NewStringUTF(apk.c_str());
    env->SetObjectField(m, env->GetFieldID(c, "apk", "Ljava/lang/String;"), a);
    env->DeleteLocalRef(a);
  }
  env->SetIntField(m, env->GetFieldID(c, "lengthExtra", "I"), length_extra);
  env->SetIntField(m, env->GetFieldID(c, "readChunk", "I"), read_chunk);
  env->SetIntField(m, env->GetFieldID(c, "readFailAt", "I"), read_fail_at);
  if (r != nullptr) env->DeleteLocalRef(r);
  env->DeleteLocalRef(c);
  return m;
}

}  // namespace th
