// tessaron-terminal: runs a program inside a simulated terminal, and steers
// that terminal from inside.
//
//   tessaron-terminal run [--assets DIR] [--property NAME=VALUE]... -- CMD [ARG]...
//   tessaron-terminal ctl WORD...
//
// run: exit status of CMD (128 + N when signal N ended it); 125 when the
// terminal cannot be made, 126 when CMD cannot be run, 127 when it is not
// found. ctl: 0 and the answer's lines; 1 and "error: why" when the command
// is refused; 2 when it cannot be sent.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host.h"
#include "terminal.h"

// Runs a command inside a simulated terminal hosted by this process, or sends one control command
// to such a terminal. run() reads its options, enters the device sandbox, places the properties
// file, starts the devices and then the servers, and only then forks the command with an
// environment that points it at them. It waits for the command to end, stops servers and devices,
// and turns the way the command ended into its own exit status. ctl() is a plain client: it finds
// the control socket through the TESSARON_TERMINAL variable that run() sets, sends one line and
// prints the answer.
extern char **environ;

namespace {

constexpr char kName[] = "tessaron-terminal";
constexpr int kOwnFailure = 125, kCannotRun = 126, kNotFound = 127;
constexpr int kCtlRefused = 1, kCtlFailure = 2;
constexpr char kPreloadName[] = "libtessaron-terminal-preload.so";

void usage() {
  fprintf(stderr,
          "usage: %s run [--assets DIR] [--property NAME=VALUE]... -- CMD [ARG]...\n"
          "       %s ctl WORD...\n",
          kName, kName);
}

// Hands status back so that callers can report and leave in one `return fail(...)`.
int fail(int status, const std::string &what) {
  fprintf(stderr, "%s: %s\n", kName, what.c_str());
  return status;
}

// The preloaded library: beside the program in the build tree (bin/, lib/),
// or where the package installs it (lib/tessaron-terminal/).
std::string find_preload() {
  char self[PATH_MAX];
  // readlink does not end the string, so the path is built from the length n.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  const std::string candidates[] = {dir + "/../lib/tessaron-terminal/" + kPreloadName,
                                    dir + "/../lib/" + kPreloadName};
  for (const std::string &c : candidates) {
    char real[PATH_MAX];
    // realpath fails for a file that does not exist, so it both tests a candidate and makes it
    // absolute. With the program in /x/bin, /x/lib/tessaron-terminal/ is tried first, then
    // /x/lib/. Empty when neither has it.
    if (realpath(c.c_str(), real) != nullptr) return real;
  }
  return "";
}

volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
  // The test matters: kill with pid 0 would signal our whole process group.
  if (g_child > 0) kill(g_child, sig);
}

int run(int argc, char **argv) {
  terminal_host::Options options;
  // First in the list, so a --property of the same name overrides it.
  options.properties.push_back({"ro.fp.type", "fpc1020"});
  int i = 0;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    // An option without its value fails the `i + 1 < argc` test and falls through to the "-"
    // branch, which prints the usage.
    if (a == "--assets" && i + 1 < argc) {
      char real[PATH_MAX];
      struct stat st;
      if (realpath(argv[i + 1], real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(kOwnFailure, std::string("--assets ") + argv[i + 1] + ": not a directory");
      options.assets = real;
      ++i;
    } else if (a == "--property" && i + 1 < argc) {
      const std::string p = argv[++i];
      const size_t eq = p.find('=');
      // Splits at the first "=": "a=b=c" gives name "a" and value "b=c", and an empty value is
      // allowed. A newline would break the file, which holds one property per line.
      if (eq == 0 || eq == std::string::npos || p.find('\n') != std::string::npos)
        return fail(kOwnFailure, "--property " + p + ": not NAME=VALUE");
      options.properties.push_back({p.substr(0, eq), p.substr(eq + 1)});
    } else if (a.compare(0, 1, "-") == 0) {
      usage();
      return kOwnFailure;
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage();
    return kOwnFailure;
  }
  const std::string preload = find_preload();
  if (preload.empty()) return fail(kOwnFailure, std::string("cannot find ") + kPreloadName);

  // before any thread starts
  std::string why;
  if (!terminal::enter_device_sandbox(&why))
    return fail(kOwnFailure, "cannot make the device sandbox (" + why +
                                 "): it needs root or unprivileged user namespaces");
  // later properties win, each name once
  std::string props;
  // An entry is written only when no later one has its name: with --property ro.fp.type=x, the
  // default set above is left out and only "ro.fp.type=x" reaches the file.
  for (size_t k = 0; k < options.properties.size(); ++k) {
    bool later = false;
    for (size_t j = k + 1; j < options.properties.size(); ++j)
      later = later || options.properties[j].first == options.properties[k].first;
    if (!later) props += options.properties[k].first + "=" + options.properties[k].second + "\n";
  }
  // Stops at the first step that fails, yet both stop functions are called whichever it was, so
  // they must cope with a start that never ran.
  if (!terminal::place_file(terminal_host::kProperties, props, &why) ||
      !terminal_host::start_devices(options, &why) || !terminal_host::start_servers(&why)) {
    terminal_host::stop_servers();
    terminal_host::stop_devices();
    return fail(kOwnFailure, "cannot make the simulated terminal: " + why);
  }

  std::vector<std::string> env;
  std::string ld_preload = preload;
  // Inherited TESSARON_ values are dropped so that the command sees only this terminal's. An
  // inherited LD_PRELOAD is kept behind our library; 11 is the length of "LD_PRELOAD=".
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (name == "LD_PRELOAD") {
      if (v.size() > 11) ld_preload += ":" + v.substr(11);
    } else if (name != "TESSARON_TERMINAL" && name != "TESSARON_ASSETS" &&
               name != "TESSARON_SYSTEM_PROPERTIES") {
      env.push_back(v);
    }
  }
  env.push_back("LD_PRELOAD=" + ld_preload);
  env.push_back(std::string("TESSARON_TERMINAL=") + terminal_host::kControlSocket);
  env.push_back(std::string("TESSARON_SYSTEM_PROPERTIES=") + terminal_host::kProperties);
  if (!options.assets.empty()) env.push_back("TESSARON_ASSETS=" + options.assets);
  std::vector<char *> envp;
  // envp points into the strings of env, so env must not change from here until the exec.
  for (std::string &v : env) envp.push_back(&v[0]);
  envp.push_back(nullptr);

  // the child tells through this pipe why its exec failed
  int report[2];
  // Close-on-exec makes the pipe tell success too: a successful exec closes the child's end and
  // the parent reads end of file.
  if (pipe2(report, O_CLOEXEC) != 0) return fail(kOwnFailure, std::string("pipe: ") + strerror(errno));
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    execvpe(argv[i], argv + i, envp.data());
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    // _exit, not exit: the child must not run the exit handlers or flush the stdio buffers copied
    // from the parent.
    _exit(e == ENOENT ? kNotFound : kCannotRun);
  }
  // Must come before the read below, which would never see end of file while the parent still held
  // a write end.
  close(report[1]);
  int status = kOwnFailure;
  if (child < 0) {
    fail(kOwnFailure, std::string("fork: ") + strerror(errno));
  } else {
    // Set before the handlers that use it are installed. The signal changes come after the fork
    // because ignored signals stay ignored across exec, and the command would otherwise start deaf
    // to Ctrl-C.
    g_child = child;
    // a terminal's Ctrl-C reaches CMD itself; what is sent to us alone, we pass on
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = pass_on;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    int e = 0;
    ssize_t n;
    do {
      // Returns 0 bytes once the exec has succeeded, or a whole errno when it failed.
      n = read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    int ws = 0;
    while (waitpid(child, &ws, 0) < 0 && errno == EINTR) {
    }
    // A full errno means the command never ran. Otherwise its own end counts: exit 3 gives 3,
    // death by SIGTERM (15) gives 143.
    if (n == static_cast<ssize_t>(sizeof e))
      status = fail(e == ENOENT ? kNotFound : kCannotRun, std::string(argv[i]) + ": " + strerror(e));
    else
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  close(report[0]);
  // Only now, with the command ended; servers go before the devices they serve, the reverse of the
  // start.
  terminal_host::stop_servers();
  terminal_host::stop_devices();
  return status;
}

int ctl(int argc, char **argv) {
  if (argc < 1) {
    usage();
    return kCtlFailure;
  }
  signal(SIGPIPE, SIG_IGN);  // a terminal that hangs up is told as such, not by a signal
  const char *path = getenv("TESSARON_TERMINAL");
  if (path == nullptr || *path == '\0')
    return fail(kCtlFailure, "ctl: TESSARON_TERMINAL is not set (ctl works inside `tessaron-terminal run`)");
  std::string request;
  for (int k = 0; k < argc; ++k) {
    // Either character inside a word would change how the request line is split.
    if (strchr(argv[k], '\n') != nullptr || strchr(argv[k], terminal_host::kWordSeparator) != nullptr)
      return fail(kCtlFailure, "ctl: a word may not hold a newline or 0x1F");
    if (k > 0) request += terminal_host::kWordSeparator;
    request += argv[k];
  }
  request += '\n';
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
    return fail(kCtlFailure, std::string("ctl: cannot reach ") + path + ": " + strerror(errno));
  terminal::write_all(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  int status = -1;
  size_t lines = 0;
  for (;;) {
    const size_t head = reply.find('\n');
    // Parses the head once, when its newline has arrived; status stays -1 until then.
    if (head != std::string::npos && status < 0 && sscanf(reply.c_str(), "%d %zu", &status, &lines) != 2)
      return fail(kCtlFailure, "ctl: the terminal's answer cannot be read");
    if (status >= 0) {
      size_t count = 0;
      for (char c : reply) count += c == '\n';
      // The head line counts as well: "0 2" is complete at three newlines. Data may arrive in
      // pieces of any size, so the count is taken anew after each read.
      if (count >= lines + 1) break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kCtlFailure, "ctl: the terminal hung up");
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const std::string body = reply.substr(reply.find('\n') + 1);
  // A refusal's "error: why" line goes to stdout too; only the exit status tells it from success.
  fwrite(body.data(), 1, body.size(), stdout);
  return status == 0 ? 0 : kCtlRefused;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "run") == 0) return run(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "ctl") == 0) return ctl(argc - 2, argv + 2);
  usage();
  // Usage asked for with --help is a success; a missing or unknown subcommand is not.
  return argc >= 2 && strcmp(argv[1], "--help") == 0 ? 0 : kOwnFailure;
}
