// tessaron-terminal end to end, as an app team runs it: the built command
// makes its own sandbox; a JVM it starts loads the shipped library and drives
// each peripheral through DeviceNative while the test program in that JVM
// (java/.../TerminalCheck.java) steers the terminal through the Terminal
// class and `tessaron-terminal ctl`. Also: CMD's exit status and output
// passed through, its environment, refused commands, the hold of a wait while
// the host is stopped, exit 125 when the sandbox cannot be made, and the
// README's JUnit example.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fingerprint_sim.h"
#include "harness.h"
#include "sha256.h"

namespace {

using Strings = std::vector<std::string>;

#if defined(__x86_64__)
// The seccomp filter in run() compares this with the arch field of each system call, because a
// system call number only means something for one architecture. On an architecture not listed here
// the constant is undefined and the filter does not compile.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// What run() hands back. status is the exit status, or 128 plus the signal number for a child that
// a signal ended; out and err hold everything read from its two pipes.
struct Result {
  // Stays -1 when the pipes could not be made and no child was started, a value that no exit
  // status can equal.
  int status = -1;
  std::string out, err;
};

// Runs argv (stdin from /dev/null) with env_extra added to this environment
// and names in env_drop taken out; a child that runs longer than
// timeout_s is killed with its process group and fails the test. With
// deny_unshare, unshare() fails with EPERM in it (a seccomp filter).
Result run(const Strings &argv, const Strings &env_extra = {}, const Strings &env_drop = {},
           bool deny_unshare = false, int timeout_s = 240) {
  Result r;
  Strings env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    bool drop = false;
    // The compare takes in the '=' after the name, so dropping LD_PRELOAD removes "LD_PRELOAD=x"
    // but keeps "LD_PRELOAD_X=y".
    for (const std::string &d : env_drop) drop = drop || v.compare(0, d.size() + 1, d + "=") == 0;
    if (!drop) env.push_back(v);
  }
  // Added after the filter, so a name can be dropped and given a new value in one call. An
  // inherited name that is not in env_drop stays in the list as well.
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  // Both arrays point into the strings of argv and env, so neither vector may change from here on.
  // They are built before fork() so that the child has nothing left to allocate.
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &v : env) envp.push_back(const_cast<char *>(v.c_str()));
  envp.push_back(nullptr);
  int out[2], err[2];
  // With O_CLOEXEC the child's original pipe ends vanish at execve(), while the copies dup2()
  // makes on 1 and 2 stay open. A leaked write end would keep the parent from ever seeing end of
  // file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leads a group of its own, so the kill(-pid) at the time-out also reaches the
    // processes it started, such as a JVM, without hitting the test program.
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Comes last before execve(): the filter survives the exec and is inherited by every process
    // forked later, so the command meets it wherever it calls unshare().
    if (deny_unshare) {
      // Each jump gives how many instructions to skip when equal and when not. An arch match skips
      // one, past the first ALLOW, and goes on to load the call number; another arch falls into
      // that ALLOW. For SYS_unshare nothing is skipped and ERRNO with EPERM is returned; any other
      // number skips one and reaches the last ALLOW.
      struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      // Without no_new_privs the kernel takes a filter only from a process with CAP_SYS_ADMIN, so
      // this must come first for an ordinary user. A failure of either call shows up as status 99.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(99);
    }
    // There is no PATH search, so argv[0] has to be a path. Status 98 marks a failed exec, and
    // _exit() keeps the child from running the test program's exit handlers or flushing its copied
    // stdio buffers.
    execve(args[0], args.data(), envp.data());
    _exit(98);
  }
  // The parent gives up its own write ends; otherwise read() would never return 0 and the loop
  // below would run until the time-out.
  close(out[1]);
  close(err[1]);
  std::string *into[2] = {&r.out, &r.err};
  // Both pipes are watched together. Reading one to its end before the other could hang, with the
  // child blocked on a full pipe that nobody reads.
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const double end = th::now_ms() + timeout_s * 1000.0;
  int open_pipes = 2;
  // Ends when every holder of the write ends has closed them, so a background process that
  // inherited the output keeps run() waiting even after the command itself is gone.
  while (open_pipes > 0) {
    const double left = end - th::now_ms();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      ADD_FAILURE() << argv[0] << " ran longer than " << timeout_s << " s";
      break;
    }
    // Zero is a time-out and -1 may be an interrupted call; in both cases the loop goes round and
    // works out the time left anew, so the deadline never moves.
    if (poll(p, 2, static_cast<int>(left)) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read()
      // below then returns 0 and retires it.
      if (p[k].fd < 0 || p[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        into[k]->append(buf, static_cast<size_t>(n));
      } else {
        close(p[k].fd);
        // poll() skips negative descriptors, so the finished pipe no longer wakes the loop while
        // the other one is still open.
        p[k].fd = -1;
        --open_pipes;
      }
    }
  }
  // Only after a time-out is anything still open here.
  for (const struct pollfd &q : p)
    if (q.fd >= 0) close(q.fd);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // The shell's way of putting a signal into a status: SIGTERM is 15, so a child ended by it gives
  // 143.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// Named after the process id, so test programs running at the same time do not write over each
// other's files.
std::string out_dir() {
  static const std::string dir = std::string(TERMINAL_TEST_OUT) + "/" + std::to_string(getpid());
  return dir;
}

// The path needs a slash, since the part before the last one is created as its directory. A failed
// ASSERT leaves only this function; the caller carries on.
void write_file(const std::string &path, const std::string &bytes) {
  th::mkdirs(path.substr(0, path.rfind('/')));
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  // Checked because buffered bytes may reach the disk only here, so a full disk can show up as
  // late as fclose().
  ASSERT_EQ(fclose(f), 0);
}

// For 192 x 192 the header is "P5\n192 192\n255\n", 15 bytes, followed by 36864 bytes of raster.
// Exactly one whitespace byte stands before the raster, as parse_pgm() in devices.cpp demands.
std::string pgm(int width, int height, uint32_t seed) {
  const std::vector<uint8_t> px = fingerprint_sim::ridge_image(width, height, seed);
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
         std::string(px.begin(), px.end());
}

// `tessaron-terminal run [options] -- cmd...`
Strings terminal_run(const Strings &options, const Strings &cmd) {
  Strings a = {TERMINAL_BIN, "run"};
  a.insert(a.end(), options.begin(), options.end());
  a.push_back("--");
  a.insert(a.end(), cmd.begin(), cmd.end());
  return a;
}

// Whether the terminal can be made here at all; its reason when not.
const std::string &cannot_make_terminal() {
  static const std::string why = [] {
    const Result r = run(terminal_run({}, {"/bin/true"}));
    return r.status == 0 ? std::string() : "tessaron-terminal run exits " + std::to_string(r.status) + ": " + r.err;
  }();
  return why;
}

#define REQUIRE_TERMINAL()                                                \
  do {                                                                    \
    if (!cannot_make_terminal().empty()) TH_CANNOT_RUN() << cannot_make_terminal(); \
  } while (0)

#define REQUIRE_DEMO()                                                                    \
  do {                                                                                    \
    if (std::string(TERMINAL_DEMO).empty()) TH_CANNOT_RUN() << "built without the demo (TESSARON_DEMO=OFF)"; \
  } while (0)

// The test data: fingers for both models, a firmware image, files that are
// no finger.
class Terminal : public ::testing::Test {
 protected:
  // The suites below are aliases of this class, and googletest runs this once for each suite name,
  // so the files are written again under the same names.
  static void SetUpTestSuite() {
    // The sizes have to match kModelWidth and kModelHeight in devices.cpp: 192 x 192 for model 1,
    // 152 x 200 for model 0. The seeds differ so that each image has its own.
    write_file(out_dir() + "/finger1a.pgm", pgm(192, 192, 1));
    write_file(out_dir() + "/finger1b.pgm", pgm(192, 192, 2));
    write_file(out_dir() + "/finger0a.pgm", pgm(152, 200, 3));
    write_file(out_dir() + "/finger0b.pgm", pgm(152, 200, 4));
    // A well-formed text PGM, refused on its first two bytes alone because they are not "P5".
    write_file(out_dir() + "/not-a-pgm.txt", "P2\n2 2\n255\n0 0 0 0\n");
    std::string image(5000, '\0');
    // A linear congruential generator with a fixed start gives the same image on every run. Bits
    // 16 to 23 are taken because the lowest bits of such a generator repeat after a few steps. The
    // first step makes x 3554416254, so the first byte is 0xDC.
    uint32_t x = 12345;
    for (char &c : image) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    write_file(out_dir() + "/assets/fw.bin", image);
  }

  static std::string file(const char *name) { return out_dir() + "/" + name; }

  // The Java check's case in a JVM started by the terminal.
  static Result java_check(const char *name, const Strings &options, const Strings &files,
                           bool preloaded = true) {
    Strings cmd;
    if (!preloaded) cmd = {"/usr/bin/env", "-u", "LD_PRELOAD"};
    const std::string cp = std::string(TERMINAL_CHECK_CLASSES) + ":" + TERMINAL_CLASSES + ":" + TERMINAL_JAR;
    for (const std::string &a : Strings{TERMINAL_JAVA, "-Xcheck:jni", "-cp", cp,
                                        "com.quillmark.tessaron.test.TerminalCheck", TERMINAL_LIBRARY,
                                        TERMINAL_BIN, name})
      cmd.push_back(a);
    cmd.insert(cmd.end(), files.begin(), files.end());
    Strings opts = {"--assets", out_dir() + "/assets"};
    opts.insert(opts.end(), options.begin(), options.end());
    const Result r = run(terminal_run(opts, cmd));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("PASSED ") + name), std::string::npos) << r.out << r.err;
    // -Xcheck:jni tells of misuse on the JVM's output
    for (const char *bad : {"WARNING in native method", "FATAL ERROR in native method"}) {
      EXPECT_EQ(r.out.find(bad), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(bad), std::string::npos) << r.err;
    }
    return r;
  }
};

// ---- the command ---------------------------------------------------------------

using TerminalRun = Terminal;

TEST_F(TerminalRun, PassesOnCmdsStatusAndOutput) {
  REQUIRE_TERMINAL();
  struct Row {
    const char *script;
    int status;
    const char *out, *err;
  };
  // In the last row the shell signals itself, and the status expected is the one a shell would
  // report for it, 143.
  const Row rows[] = {
      {"echo out; echo err >&2; exit 7", 7, "out\n", "err\n"},
      {"exit 0", 0, "", ""},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.script);
    const Result r = run(terminal_run({}, {"/bin/sh", "-c", row.script}));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(TerminalRun, OwnFailuresExitWithTheirStatusAndSayWhy) {
  REQUIRE_TERMINAL();
  struct Row {
    Strings args;
    int status;
    const char *err_start;
  };
  // The statuses keep the causes apart: 127 for a command that does not exist, 126 for one that
  // exists but cannot be executed, 125 for a fault of the terminal or its arguments, and 2 for ctl
  // used outside a terminal.
  const Row rows[] = {
      {terminal_run({}, {"/nonexistent/cmd"}), 127, "tessaron-terminal: /nonexistent/cmd: No such file"},
      {terminal_run({}, {TERMINAL_README}), 126, "tessaron-terminal: "},
      {terminal_run({"--assets", "/nonexistent"}, {"/bin/true"}), 125,
       "tessaron-terminal: --assets /nonexistent: not a directory"},
      {terminal_run({"--property", "=1"}, {"/bin/true"}), 125, "tessaron-terminal: --property =1: not NAME=VALUE"},
      {{TERMINAL_BIN, "run"}, 125, "usage: tessaron-terminal run"},
      {{TERMINAL_BIN, "jump"}, 125, "usage: tessaron-terminal run"},
      {{TERMINAL_BIN, "ctl", "sam", "apdus", "1"}, 2, "tessaron-terminal: ctl: TESSARON_TERMINAL is not set"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args.back());
    // TESSARON_TERMINAL is dropped for the ctl row, which would otherwise not fail as expected
    // when the tests themselves run inside a terminal.
    const Result r = run(row.args, {}, {"TESSARON_TERMINAL"});
    EXPECT_EQ(r.status, row.status) << r.err;
    // Only the start is compared, because what follows it can be the system's own wording or the
    // rest of a long usage text.
    EXPECT_EQ(r.err.compare(0, strlen(row.err_start), row.err_start), 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TerminalRun, ExitsWith125WhenTheSandboxCannotBeMade) {
  // No REQUIRE_TERMINAL() here, since the failure is the subject: the last argument makes
  // unshare() fail even for root.
  const Result r = run(terminal_run({}, {"/bin/sh", "-c", "echo ran"}), {}, {}, true);
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "") << "CMD ran";
  EXPECT_EQ(r.err,
            "tessaron-terminal: cannot make the device sandbox (unshare: Operation not permitted): "
            "it needs root or unprivileged user namespaces\n");
}

TEST_F(TerminalRun, GivesCmdItsEnvironment) {
  REQUIRE_TERMINAL();
  const std::string assets = out_dir() + "/assets";
  // ${TESSARON_ASSETS-unset} without a colon prints "unset" only when the variable does not exist;
  // one that is set but empty would give an empty line.
  const char *script =
      "echo \"$TESSARON_TERMINAL\"; echo \"${TESSARON_ASSETS-unset}\"; cat \"$TESSARON_SYSTEM_PROPERTIES\"; "
      "echo \"$LD_PRELOAD\"";
  // An empty value is allowed and replaces the default fpc1020. A value runs from the first '=' to
  // the end and the last of two equal names wins, so a.b ends up as "d=e".
  Result r = run(terminal_run({"--assets", assets, "--property", "ro.fp.type=", "--property", "a.b=c",
                               "--property", "a.b=d=e"},
                              {"/bin/sh", "-c", script}),
                 {"LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The terminal's own library comes first in LD_PRELOAD, with the caller's kept after a colon.
  EXPECT_EQ(r.out, "/dev/tessaron-terminal/control\n" + assets + "\nro.fp.type=\na.b=d=e\n" + TERMINAL_PRELOAD +
                       ":/lib/x86_64-linux-gnu/libm.so.6\n");
  // by default model 1's property; an outer TESSARON_ASSETS does not come in
  r = run(terminal_run({}, {"/bin/sh", "-c", script}), {"TESSARON_ASSETS=/tmp"}, {"LD_PRELOAD"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/dev/tessaron-terminal/control\nunset\nro.fp.type=fpc1020\n" + std::string(TERMINAL_PRELOAD) + "\n");
}

TEST_F(TerminalRun, DevicesAreInTheSandboxOnly) {
  REQUIRE_TERMINAL();
  const char *paths[] = {"/dev/printer", "/dev/ttyMCR0", "/dev/ttyS1", "/dev/fingerprint", "/dev/adc0",
                         "/dev/ttyS3", "/dev/ttyS4", "/sys/class/gpio/export", "/dev/tessaron-terminal/control"};
  std::string script;
  // A path that is there prints nothing, so empty output means that all exist. test -e follows
  // links, so a link to nothing counts as missing.
  for (const char *p : paths) script += std::string("test -e ") + p + " || echo missing " + p + "; ";
  const Result r = run(terminal_run({}, {"/bin/sh", "-c", script}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  struct stat st;
  // Looked up by the test process itself, outside the sandbox, where the directory must not
  // appear.
  EXPECT_NE(stat("/dev/tessaron-terminal", &st), 0) << "the host's /dev was changed";
}

// ---- refused commands ---------------------------------------------------------------

using TerminalCtl = Terminal;

TEST_F(TerminalCtl, RefusesWhatItCannotDoWithItsReason) {
  REQUIRE_TERMINAL();
  write_file(out_dir() + "/wrong-size.pgm", pgm(10, 12, 5));
  struct Row {
    Strings words;
    std::string answer;
  };
  const Row rows[] = {
      {{"frobnicate"}, "error: no device frobnicate (mcr, sam, fp, printer, gpio, adc, serial)"},
      {{"mcr", "swipe", "A"}, "error: usage: mcr swipe T1 T2 T3"},
      {{"mcr", "swipe", "-", "12A4", "-"}, "error: track 2 cannot hold 'A'"},
      {{"mcr", "swipe", "-", "-", std::string(105, '1')}, "error: track 3 holds at most 104 characters"},
      {{"sam", "insert", "3", "3B00"}, "error: no slot 3 (slots 1 and 2)"},
      {{"sam", "insert", "0", "3B00"}, "error: no slot 0 (slots 1 and 2)"},
      {{"sam", "insert", "1", "3B0"}, "error: an ATR is 2 to 33 bytes in hex, not 3B0"},
      {{"sam", "insert", "1", "3BXY"}, "error: an ATR is 2 to 33 bytes in hex, not 3BXY"},
      {{"sam", "respond", "2", "9000"}, "error: no card in slot 2"},
      {{"sam", "respond", "1"}, "error: usage: sam respond SLOT HEX..."},
      {{"sam", "apdus", "9"}, "error: no slot 9 (slots 1 and 2)"},
      {{"sam", "open", "1"},
       "error: usage: sam insert SLOT ATR-HEX [--program CMD [ARG]... | --socket PATH]; sam remove SLOT; "
       "sam respond SLOT HEX...; sam apdus SLOT; sam replay FILE|off; sam replayed"},
      {{"sam", "insert", "1", "3B00", "--program"},
       "error: usage: sam insert SLOT ATR-HEX [--program CMD [ARG]... | --socket PATH]"},
      {{"sam", "insert", "1", "3B00", "--socket", "a", "b"},
       "error: usage: sam insert SLOT ATR-HEX [--program CMD [ARG]... | --socket PATH]"},
      {{"sam", "insert", "1", "3B00", "--program", "/nonexistent/card"},
       "error: cannot run /nonexistent/card: No such file or directory"},
      {{"sam", "insert", "1", "3B00", "--socket", "/nonexistent.sock"},
       "error: cannot connect to /nonexistent.sock: No such file or directory"},
      {{"sam", "replay", "/nonexistent.log"}, "error: no file /nonexistent.log"},
      {{"sam", "replay", file("not-a-pgm.txt")},
       "error: " + file("not-a-pgm.txt") + ": no card reader frames (cmd[N] and ack[N] of the library's trace)"},
      {{"sam", "replayed"}, "error: no replay (sam replay FILE)"},
      {{"sam", "replayed", "now"}, "error: usage: sam replayed"},
      {{"fp", "place", "/nonexistent.pgm"}, "error: no file /nonexistent.pgm"},
      {{"fp", "place", file("not-a-pgm.txt")}, "error: " + file("not-a-pgm.txt") + " is not an 8-bit binary PGM (P5)"},
      {{"fp", "place", file("wrong-size.pgm")},
       "error: " + file("wrong-size.pgm") + " is 10 x 12; the model 1 sensor takes 192 x 192"},
      {{"fp", "lift", "now"}, "error: usage: fp lift"},
      {{"printer", "set", "broken"}, "error: no printer state broken (ready, absent, silent, xoff)"},
      {{"gpio", "set", "68", "2"}, "error: a gpio level is 0 or 1, not 2"},
      {{"gpio", "set", "-1", "0"}, "error: no gpio line -1 (0 to 511)"},
      {{"gpio", "get", "512"}, "error: no gpio line 512 (0 to 511)"},
      {{"gpio", "get", "5"}, "error: gpio line 5 was never exported"},
      {{"adc", "set", "8", "1"}, "error: no ADC channel 8 (0 to 7)"},
      {{"adc", "set", "0", "65536"}, "error: an ADC value is 0 to 65535, not 65536"},
      {{"serial", "/dev/ttyS5", "send", "00"}, "error: no serial port /dev/ttyS5 (/dev/ttyS3, /dev/ttyS4)"},
      {{"serial", "/dev/ttyS3", "send", "0"}, "error: not bytes in hex: 0"},
      {{"serial", "/dev/ttyS3", "take"}, "error: usage: serial PATH send HEX; serial PATH received"},
  };
  // every row in one terminal: the answer, then the exit status
  std::string script;
  for (const Row &row : rows) {
    script += std::string("'") + TERMINAL_BIN + "' ctl";
    for (const std::string &w : row.words) script += " '" + w + "'";
    script += "; echo \"status $?\"; ";
  }
  const Result r = run(terminal_run({}, {"/bin/sh", "-c", script}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want;
  for (const Row &row : rows) want += row.answer + "\nstatus 1\n";
  EXPECT_EQ(r.out, want);
}

// ---- a JVM in the terminal: every peripheral through DeviceNative -----------------

using TerminalJvm = Terminal;

TEST_F(TerminalJvm, SwipeReadBackTrackByTrack) {
  REQUIRE_TERMINAL();
  java_check("mcr", {}, {});
}

TEST_F(TerminalJvm, InsertedCardsAtrExchangeAndApduLog) {
  REQUIRE_TERMINAL();
  java_check("sam", {}, {});
}

TEST_F(TerminalJvm, FingerPlacedAndLiftedOnModel1) {
  REQUIRE_TERMINAL();
  // No property is given, so the sensor is model 1. The third file has the size of the other
  // model.
  java_check("fp1", {}, {file("finger1a.pgm"), file("finger1b.pgm"), file("finger0a.pgm")});
}

TEST_F(TerminalJvm, FingerPlacedOnModel0AndAWaitingCapture) {
  REQUIRE_TERMINAL();
  // An empty ro.fp.type does not begin with fpc1020, so start_devices() picks model 0.
  java_check("fp0", {"--property", "ro.fp.type="}, {file("finger0a.pgm"), file("finger0b.pgm")});
}

TEST_F(TerminalJvm, PrinterFirmwareUpdateAndStates) {
  REQUIRE_TERMINAL();
  // A bare name, unlike the full paths of the fingers: the image lies in the directory that
  // java_check() passes with --assets.
  java_check("printer", {}, {"fw.bin"});
}

TEST_F(TerminalJvm, PrinterHoldingXoff) {
  REQUIRE_TERMINAL();
  java_check("printer_xoff", {}, {});
}

TEST_F(TerminalJvm, GpioExportedByTheLibraryAndAdcSet) {
  REQUIRE_TERMINAL();
  java_check("gpio", {}, {});
}

TEST_F(TerminalJvm, SerialPortsBothWays) {
  REQUIRE_TERMINAL();
  java_check("serial", {}, {});
}

// The card reader's model wait (SAM_MODEL_TIMEOUT_MS), with the host (and so every simulator)
// stopped for the whole search: held, the reader is found once the host
// runs again; without the preloaded library the same search finds none.
TEST_F(TerminalJvm, ShortWaitsHoldWhileTheHostIsStopped) {
  REQUIRE_TERMINAL();
  java_check("held", {}, {});
  // The counterpart of the case above: it shows that it is the preloaded library that makes the
  // difference. Each case gets a terminal of its own.
  java_check("unheld", {}, {}, false);
}

// ---- cards that answer by the command ------------------------------------------------

using TerminalCards = Terminal;

// The same small payment card as a program and as a Java lambda, each driven
// through a flow in order and in another order (records before the
// processing options, a cryptogram asked too early).
TEST_F(TerminalCards, ProgramAndLambdaCardsAnswerByTheCommandInEitherOrder) {
  REQUIRE_TERMINAL();
  java_check("cards", {}, {TERMINAL_CARDS "/payment_card.sh"});
}

// A program that dies, answers garbage or answers after 5 s (and lambdas that
// answer null, too short or late): the exchange gives the mute card's -1012,
// the terminal says why, and the next card works.
TEST_F(TerminalCards, FailingCardsAreMuteAndTheNextCardWorks) {
  REQUIRE_TERMINAL();
  const Result r = java_check("faulty_cards", {}, {});
  for (const char *told :
       {"tessaron-terminal: card /bin/sh has ended; the card is out\n",
        "tessaron-terminal: card /bin/sh answered \"9O00\", neither a response APDU in hex (2 bytes or more) "
        "nor mute; the card is mute\n",
        "tessaron-terminal: card /bin/sh did not answer within 2000 ms; the card is mute\n"})
    EXPECT_NE(r.err.find(told), std::string::npos) << told << r.err;
}

// ---- a recorded conversation replayed ------------------------------------------------

// The demo's card reader part with the trace on (tessaron-demo --sam-trace):
// its result lines and its log (the host's liblog lines on standard error).
struct DemoTrace {
  std::string results, log;
};

// The lines of out that report results: "nativeSamInit: ..." and "slot N: ...".
std::string result_lines(const std::string &out) {
  std::string lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(at, nl - at);
    if (line.compare(0, 14, "nativeSamInit:") == 0 || line.compare(0, 5, "slot ") == 0) lines += line + "\n";
    at = nl + 1;
  }
  return lines;
}

const DemoTrace &demo_trace() {
  static const DemoTrace trace = [] {
    const Result r = run({TERMINAL_DEMO, "--sam-trace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return DemoTrace{result_lines(r.out), r.err};
  }();
  return trace;
}

// The host's line "tessaron_jni I 01-04 05:54:06  3565  3565 text" as logcat
// prints it: threadtime "01-04 05:54:06.000  3565  3565 I tessaron_jni: text",
// brief "I/tessaron_jni( 3565): text". Other lines stay as they are, and
// lines of another tag come between.
std::string as_logcat(const std::string &log, bool threadtime) {
  std::string out = "--------- beginning of main\n";
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(at, nl - at);
    at = nl + 1;
    char prio = 0, date[16], time[16];
    int pid = 0, tid = 0, used = 0;
    if (line.compare(0, 13, "tessaron_jni ") != 0 ||
        sscanf(line.c_str() + 13, "%c %15s %15s %d %d %n", &prio, date, time, &pid, &tid, &used) < 5) {
      out += line + "\n";
      continue;
    }
    const std::string text = line.substr(13 + static_cast<size_t>(used));
    char head[96];
    if (threadtime)
      snprintf(head, sizeof head, "%s %s.000 %5d %5d %c tessaron_jni: ", date, time, pid, tid, prio);
    else
      snprintf(head, sizeof head, "%c/tessaron_jni(%5d): ", prio, pid);
    out += head + text + "\n";
    out += threadtime ? "01-04 05:54:06.001  1000  1001 D OtherTag: 1D 03 01 00 00 1F\n"
                      : "D/OtherTag( 1000): cmd[6]\n";
  }
  return out;
}

// Frames the reader answered in the trace, from the search's query to the
// reader (whose answer names FH19CR, 46 48 31 39 43 52) to the line at `until`.
size_t reader_frames(const std::string &log, size_t until = std::string::npos) {
  const size_t named = log.find("46 48 31 39 43 52");
  size_t at = log.rfind("cmd[", named);
  if (named == std::string::npos || at == std::string::npos) return 0;
  size_t n = 0;
  for (; at != std::string::npos && at < until; at = log.find("cmd[", at + 1)) ++n;
  return n;
}

using TerminalReplay = Terminal;

// Replayed through the same natives in the terminal, whose reader is on
// another port behind none: the same results, every frame played, in each
// log format.
TEST_F(TerminalReplay, TheDemosTraceGivesTheDemosResults) {
  REQUIRE_TERMINAL();
  REQUIRE_DEMO();
  const DemoTrace &trace = demo_trace();
  ASSERT_NE(trace.results.find("slot 2: SELECT"), std::string::npos) << trace.results;
  const size_t frames = reader_frames(trace.log);
  ASSERT_GT(frames, 4u) << trace.log;
  struct Row {
    const char *format;
    std::string log;
  };
  const Row rows[] = {{"host", trace.log}, {"threadtime", as_logcat(trace.log, true)},
                      {"brief", as_logcat(trace.log, false)}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.format);
    const std::string path = out_dir() + "/trace-" + row.format + ".log";
    write_file(path, row.log);
    const Result r = java_check("demo_sam", {}, {path});
    EXPECT_EQ(result_lines(r.out), trace.results);
    EXPECT_NE(r.out.find("replayed: frames " + std::to_string(frames) + " of " + std::to_string(frames) + "\n"),
              std::string::npos)
        << r.out;
  }
}

// One recorded command changed (slot 2's SELECT, to another application): the
// reader stops answering there and says where and what differs.
TEST_F(TerminalReplay, AChangedFrameIsReportedWhereItDiffers) {
  REQUIRE_TERMINAL();
  REQUIRE_DEMO();
  const DemoTrace &trace = demo_trace();
  const std::string frame = "1D 04 00 00 0D 00 A4 04 00 07 A0 00 00 09 99 01 01 00 83";
  const size_t at = trace.log.rfind(frame);
  ASSERT_NE(at, std::string::npos) << trace.log;
  std::string changed = trace.log;
  changed.replace(at, frame.size(), "1D 04 00 00 0D 00 A4 04 00 07 A0 00 00 09 99 02 02 00 83");
  const std::string path = out_dir() + "/trace-changed.log";
  write_file(path, changed);
  const Result r = java_check("demo_sam", {}, {path});
  const size_t k = reader_frames(trace.log, at);
  EXPECT_NE(r.out.find("replayed: differs at frame " + std::to_string(k) +
                       ": want 1D0400000D00A4040007A00000099902020083 got 1D0400000D00A4040007A00000099901010083\n"),
            std::string::npos)
      << r.out;
  // up to there the demo's results; then no answer (-1005)
  const std::string want = trace.results.substr(0, trace.results.find("slot 2: SELECT")) +
                           "slot 2: SELECT 00 A4 04 00 07 A0 00 00 09 99 01 01 00 -> -1005 bytes: \n";
  EXPECT_EQ(result_lines(r.out), want);
}

// ---- the README's example for app teams -------------------------------------------

using TerminalJunit = Terminal;

TEST_F(TerminalJunit, ReadmeExampleRunsFromThePackage) {
  REQUIRE_TERMINAL();
  // the README shows the example file as it is, indented by four spaces
  const std::string example = th::read_file(TERMINAL_EXAMPLE);
  ASSERT_FALSE(example.empty());
  std::string indented;
  size_t at = 0;
  while (at < example.size()) {
    const size_t nl = example.find('\n', at);
    const std::string line = example.substr(at, nl - at);
    indented += line.empty() ? "\n" : "    " + line + "\n";
    at = nl == std::string::npos ? example.size() : nl + 1;
  }
  EXPECT_NE(th::read_file(TERMINAL_README).find(indented), std::string::npos)
      << "README.md does not show " << TERMINAL_EXAMPLE << " as it is";

  struct stat st;
  for (const char *jar : {TERMINAL_JUNIT, TERMINAL_HAMCREST})
    if (stat(jar, &st) != 0) TH_CANNOT_RUN() << "no " << jar << " (scripts/install-deps.sh installs JUnit 4)";
  // from the package alone, as an app team has it: DeviceNative compiled from
  // its installed source, the terminal's and the stand-ins' jars
  const std::string prefix = out_dir() + "/prefix";
  Result r = run({TERMINAL_CMAKE, "--install", TERMINAL_BUILD, "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string jars = prefix + "/java/tessaron-terminal-" TERMINAL_VERSION ".jar:" + prefix +
                           "/java/tessaron-host-android-" TERMINAL_VERSION ".jar";
  const std::string classes = out_dir() + "/example";
  const std::string cp = std::string(TERMINAL_JUNIT) + ":" + TERMINAL_HAMCREST + ":" + jars;
  r = run({TERMINAL_JAVAC, "-d", classes, "-cp", cp,
           prefix + "/java/com/quillmark/tessaron/sdk/DeviceNative.java", TERMINAL_EXAMPLE});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string assets = out_dir() + "/example-assets";
  write_file(assets + "/printer.bin", th::read_file(out_dir() + "/assets/fw.bin"));
  r = run({prefix + "/bin/tessaron-terminal", "run", "--assets", assets, "--", TERMINAL_JAVA, "-Xcheck:jni",
           "-Djava.library.path=" + prefix + "/lib/" TERMINAL_ABI, "-cp", cp + ":" + classes,
           "org.junit.runner.JUnitCore", "CardPaymentTest"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nOK (6 tests)\n"), std::string::npos) << r.out << r.err;
  for (const char *bad : {"WARNING in native method", "FATAL ERROR in native method"})
    EXPECT_EQ((r.out + r.err).find(bad), std::string::npos) << r.out << r.err;
}

// ---- the firmware digest `printer firmware` shows ----------------------------------

TEST(TerminalSha256, KnownDigests) {
  struct Row {
    std::string text;
    const char *digest;
  };
  // The rows cover the padding: the empty text is padding alone, "abc" fits in one block with it,
  // 56 + 1 + 8 bytes pass the 64 of a block, and 1000000 is exactly 15625 blocks, which leaves the
  // padding a block of its own.
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first padding block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(terminal_host::sha256_hex(std::vector<uint8_t>(row.text.begin(), row.text.end())), row.digest)
        << row.text.size() << " bytes";
}

}  // namespace
