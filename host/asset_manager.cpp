// Asset manager on the host, for a Java android.content.res.AssetManager in
// one of two forms:
//   "apk"  (String) names an APK; its assets/ entries, stored or deflated, are
//          read by Android's own asset code (libandroidfw: ApkAssets and
//          AssetManager2), as the platform reads an app's assets;
//   "root" (String) names a directory; assets are the files below it.
// "apk" wins when both are set.
//
// Further int fields shape what the library sees, so that its handling of
// odd assets can be exercised: "lengthExtra" is added to the length that
// AAsset_getLength reports, "readChunk" (when > 0) caps every AAsset_read,
// and "readFailAt" (when > 0) makes AAsset_read fail with -1 once that many
// bytes have been delivered.
#include <android/asset_manager.h>
#include <android/asset_manager_jni.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apk_assets.h"

#define HOST_API extern "C" __attribute__((visibility("default")))

struct AAssetManager {
  char root[PATH_MAX];  // directory form
  char apk[PATH_MAX];   // APK form
  int length_extra;
  int read_chunk;
  int read_fail_at;
  HostApk *apk_assets;  // loaded with the manager and kept, like the platform's
};

struct AAsset {
  int fd;  // directory form
  HostApkAsset *apk_asset;  // APK form
  off64_t length;
  int read_chunk;
  int read_fail_at;
  off64_t delivered;
};

namespace {

// The platform owns one manager per Java object for the life of the process;
// here the managers are kept by source so repeated lookups do not grow memory.
constexpr int kManagers = 64;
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

// The field's text copied into out (empty when absent or null); false when it does not fit.
bool string_field(JNIEnv *env, jobject obj, jclass cls, const char *name, char *out, size_t size) {
  out[0] = '\0';
  jfieldID f = env->GetFieldID(cls, name, "Ljava/lang/String;");
  if (f == nullptr) {
    env->ExceptionClear();
    return true;
  }
  jstring s = static_cast<jstring>(env->GetObjectField(obj, f));
  if (s == nullptr) return true;
  const char *chars = env->GetStringUTFChars(s, nullptr);
  bool fits = false;
  if (chars != nullptr) {
    fits = strlen(chars) < size;
    if (fits) strcpy(out, chars);
    env->ReleaseStringUTFChars(s, chars);
  }
  env->DeleteLocalRef(s);
  return fits;
}

}  // namespace

HOST_API AAssetManager *AAssetManager_fromJava(JNIEnv *env, jobject asset_manager) {
  if (env == nullptr || asset_manager == nullptr) return nullptr;
  jclass cls = env->GetObjectClass(asset_manager);
  char root[PATH_MAX], apk[PATH_MAX];
  const bool root_fits = string_field(env, asset_manager, cls, "root", root, sizeof root);
  const bool apk_fits = string_field(env, asset_manager, cls, "apk", apk, sizeof apk);
  const bool fits = root_fits && apk_fits;
  const int length_extra = int_field(env, asset_manager, cls, "lengthExtra");
  const int read_chunk = int_field(env, asset_manager, cls, "readChunk");
  const int read_fail_at = int_field(env, asset_manager, cls, "readFailAt");
  env->DeleteLocalRef(cls);
  if (apk[0] != '\0') root[0] = '\0';
  AAssetManager *found = nullptr;
  pthread_mutex_lock(&g_lock);
  if (fits && (root[0] != '\0' || apk[0] != '\0')) {
    for (int i = 0; i < g_manager_count && found == nullptr; ++i) {
      AAssetManager *m = &g_managers[i];
      if (strcmp(m->root, root) == 0 && strcmp(m->apk, apk) == 0 &&
          m->length_extra == length_extra && m->read_chunk == read_chunk &&
          m->read_fail_at == read_fail_at)
        found = m;
    }
    if (found == nullptr && g_manager_count < kManagers) {
      AAssetManager *m = &g_managers[g_manager_count];
      strcpy(m->root, root);
      strcpy(m->apk, apk);
      m->length_extra = length_extra;
      m->read_chunk = read_chunk;
      m->read_fail_at = read_fail_at;
      m->apk_assets = nullptr;
#if TESSARON_HOST_APK_ASSETS
      if (apk[0] != '\0') m->apk_assets = host_apk_load(apk);
#endif
      const bool usable = apk[0] == '\0' || m->apk_assets != nullptr;
      if (usable) {
        found = m;
        ++g_manager_count;
      }
    }
  }
  pthread_mutex_unlock(&g_lock);
  return found;
}

namespace {

AAsset *open_in_directory(AAssetManager *mgr, const char *filename) {
  if (!name_is_safe(filename)) return nullptr;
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
  asset->length = st.st_size;
  return asset;
}

#if TESSARON_HOST_APK_ASSETS
AAsset *open_in_apk(AAssetManager *mgr, const char *filename, int mode) {
  off64_t length = 0;
  HostApkAsset *a = host_apk_open(mgr->apk_assets, filename, mode, &length);
  if (a == nullptr) return nullptr;
  AAsset *asset = static_cast<AAsset *>(calloc(1, sizeof(AAsset)));
  if (asset == nullptr) {
    host_apk_close(a);
    return nullptr;
  }
  asset->fd = -1;
  asset->length = length;
  asset->apk_asset = a;
  return asset;
}
#endif

}  // namespace

HOST_API AAsset *AAssetManager_open(AAssetManager *mgr, const char *filename, int mode) {
  if (mgr == nullptr || filename == nullptr) return nullptr;
  AAsset *asset = nullptr;
#if TESSARON_HOST_APK_ASSETS
  if (mgr->apk[0] != '\0') asset = open_in_apk(mgr, filename, mode);
#else
  (void)mode;
#endif
  if (mgr->root[0] != '\0') asset = open_in_directory(mgr, filename);
  if (asset == nullptr) return nullptr;
  asset->length += mgr->length_extra;
  asset->read_chunk = mgr->read_chunk;
  asset->read_fail_at = mgr->read_fail_at;
  return asset;
}

HOST_API off_t AAsset_getLength(AAsset *asset) { return asset ? static_cast<off_t>(asset->length) : 0; }

HOST_API off64_t AAsset_getLength64(AAsset *asset) { return asset ? asset->length : 0; }

HOST_API int AAsset_read(AAsset *asset, void *buf, size_t count) {
  if (asset == nullptr) return -1;
  if (asset->read_fail_at > 0 && asset->delivered >= asset->read_fail_at) return -1;
  if (asset->read_chunk > 0 && count > static_cast<size_t>(asset->read_chunk))
    count = static_cast<size_t>(asset->read_chunk);
  ssize_t n;
#if TESSARON_HOST_APK_ASSETS
  if (asset->apk_asset != nullptr)
    n = host_apk_read(asset->apk_asset, buf, count);
  else
#endif
    n = read(asset->fd, buf, count);
  if (n < 0) return -1;
  asset->delivered += n;
  return static_cast<int>(n);
}

HOST_API void AAsset_close(AAsset *asset) {
  if (asset == nullptr) return;
#if TESSARON_HOST_APK_ASSETS
  if (asset->apk_asset != nullptr) host_apk_close(asset->apk_asset);
#endif
  if (asset->fd >= 0) close(asset->fd);
  free(asset);
}
