// APK assets through Android's own asset code (Debian's libandroidfw):
// ApkAssets opens the zip, AssetManager2 finds assets/<name>, and the Asset
// it returns reads a stored entry straight and inflates a deflated one.
#include "apk_assets.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <androidfw/ApkAssets.h>
#include <androidfw/AssetManager2.h>

struct HostApk {
  std::unique_ptr<const android::ApkAssets> apk;
  android::AssetManager2 assets;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // AssetManager2 is not shared safely
};

struct HostApkAsset {
  std::unique_ptr<android::Asset> asset;
};

namespace {

// This libandroidfw keeps the descriptor of a file that turns out not to be
// a zip: such files are refused before it sees them.
bool looks_like_zip(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4];
  const bool zip = read(fd, magic, sizeof magic) == 4 && memcmp(magic, "PK\3\4", 4) == 0;
  close(fd);
  return zip;
}

}  // namespace

HostApk *host_apk_load(const char *path) {
  if (!looks_like_zip(path)) return nullptr;
  std::unique_ptr<const android::ApkAssets> apk = android::ApkAssets::Load(path);
  if (apk == nullptr) return nullptr;
  HostApk *h = new HostApk();
  h->apk = std::move(apk);
  h->assets.SetApkAssets({h->apk.get()});
  return h;
}

HostApkAsset *host_apk_open(HostApk *apk, const char *name, int mode, off64_t *length) {
  pthread_mutex_lock(&apk->lock);
  std::unique_ptr<android::Asset> a =
      apk->assets.Open(name, static_cast<android::Asset::AccessMode>(mode));
  pthread_mutex_unlock(&apk->lock);
  if (a == nullptr) return nullptr;
  *length = a->getLength();
  return new HostApkAsset{std::move(a)};
}

ssize_t host_apk_read(HostApkAsset *asset, void *buf, size_t count) {
  return asset->asset->read(buf, count);
}

void host_apk_close(HostApkAsset *asset) { delete asset; }
