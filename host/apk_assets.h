// APK reading for the host asset manager, kept apart from it: Android's
// asset headers declare an AAssetManager of their own.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct HostApk;       // an opened APK, kept for the life of the process
struct HostApkAsset;  // one asset being read

// Null when the file is not there or is not an APK.
HostApk *host_apk_load(const char *path);
// An entry below assets/ in the APK, in an AASSET_MODE_* mode; null when absent.
HostApkAsset *host_apk_open(HostApk *apk, const char *name, int mode, off64_t *length);
ssize_t host_apk_read(HostApkAsset *asset, void *buf, size_t count);
void host_apk_close(HostApkAsset *asset);
