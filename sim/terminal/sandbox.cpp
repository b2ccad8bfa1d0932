/*
 * Replaces /dev and /sys/class with private copies for this process and the children it starts.
 * The steps depend on their order: leave the shared mount namespace, stop propagation, save the
 * host's /dev, cover it, then bind the wanted nodes back from the saved copy. The active flag is
 * set only once every checked step has succeeded.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "terminal.h"

namespace terminal {
namespace {

bool g_active = false;
std::string g_failure = "not entered";

bool write_text(const char *path, const std::string &text) {
  // No O_CREAT, as the targets are existing proc files. An id map must arrive in a single write,
  // so a short one counts as failure.
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool fail(std::string *why, const std::string &what) {
  *why = what + ": " + strerror(errno);
  return false;
}

}  // namespace

bool sandbox_active() { return g_active; }
const std::string &sandbox_failure() { return g_failure; }

bool enter_device_sandbox(std::string *why) {
  std::string local;
  if (why == nullptr) why = &local;
  if (unshare(CLONE_NEWNS) != 0) {
    // Without privilege, a user namespace of our own may still allow it.
    const uid_t uid = getuid();
    // Both ids are read before unshare, because afterwards the unmapped ids read as the overflow
    // id.
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      g_failure = std::string("unshare: ") + strerror(errno);
      *why = g_failure;
      return false;
    }
    // Without privilege, the kernel refuses gid_map until setgroups is denied.
    write_text("/proc/self/setgroups", "deny");
    // For uid 1000 the line is "0 1000 1": root inside stands for 1000 outside, for one id.
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      g_failure = "id maps of the user namespace";
      *why = g_failure;
      return false;
    }
  }
  // On a shared root, the mounts below would propagate back to the host's namespace.
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(why, "make / private");

  char keep[] = "/tmp/th-hostdev-XXXXXX";
  if (mkdtemp(keep) == nullptr) return fail(why, "mkdtemp");
  if (mount("/dev", keep, "none", MS_BIND | MS_REC, nullptr) != 0)
    return fail(why, "bind host /dev");
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
    return fail(why, "tmpfs on /dev");

  static const char *const kNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
  for (const char *node : kNodes) {
    const std::string src = std::string(keep) + "/" + node;
    const std::string dst = std::string("/dev/") + node;
    // A bind mount needs an existing target, so an empty file is made for each node.
    const int fd = open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    if (mount(src.c_str(), dst.c_str(), "none", MS_BIND, nullptr) != 0)
      return fail(why, "bind " + dst);
  }
  mkdir("/dev/pts", 0755);
  if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0666,mode=620") != 0)
    return fail(why, "devpts");
  // Opening /dev/ptmx thus reaches the new devpts instance, whose slaves appear under /dev/pts.
  if (symlink("pts/ptmx", "/dev/ptmx") != 0) return fail(why, "ptmx link");
  mkdir("/dev/shm", 01777);
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return fail(why, "shm");
  symlink("/proc/self/fd", "/dev/fd");
  symlink("/proc/self/fd/0", "/dev/stdin");
  symlink("/proc/self/fd/1", "/dev/stdout");
  symlink("/proc/self/fd/2", "/dev/stderr");
  // The nodes bound above are mounts of their own and outlive this detach.
  umount2(keep, MNT_DETACH);
  rmdir(keep);

  if (mount("tmpfs", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0)
    return fail(why, "tmpfs on /sys/class");
  g_active = true;
  g_failure.clear();
  return true;
}

}  // namespace terminal
