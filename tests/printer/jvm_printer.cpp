// Printer natives through a real JVM against the simulated printer on a
// pseudo-terminal; every frame on the wire is checked with its line speed.
//
// A rule on a line's ioctl calls (sim/hooks) makes its settings impossible to
// write (its TCSETS requests fail).
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "assets.h"
#include "harness.h"
#include "hooks.h"
#include "printer_jvm.h"
#include "printer_sim.h"
#include "watch.h"

namespace {

using Bytes = std::vector<uint8_t>;
using printer_sim::Frame;

// The frames as they must appear on the wire, from the printer's side.
using printer_sim::block_frame;
using printer_sim::kBegin;
using printer_sim::kEnd;
using printer_sim::kFast;
using printer_sim::kProbe;
using printer_sim::kModelQuery;
using printer_sim::kQuery;
using printer_sim::kSetSpeed;
using printer_sim::kSlow;
using printer_sim::kSwitch;

Frame F(int speed, const Bytes &b) { return Frame{speed, b}; }
// A conversation (protocol.h) as it arrives at one speed.
std::vector<Frame> F(int speed, const std::vector<Bytes> &conversation) {
  std::vector<Frame> out;
  for (const Bytes &b : conversation) out.push_back(F(speed, b));
  return out;
}

template <class Fn>
printer_sim::Config with(Fn set) {
  printer_sim::Config c;
  set(c);
  return c;
}

Bytes pattern(size_t n, unsigned seed = 1) {
  Bytes v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Compressible like firmware (16 byte values), so that deflate really shrinks
// it and an APK keeps it deflated.
Bytes firmware_like(size_t n, unsigned seed) {
  Bytes v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>((x >> 28) * 0x11);
  }
  return v;
}

// Runs a tool found on PATH; its output goes where the test's output goes.
int run_tool(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compression method of an entry, from the zip's central directory: 0 stored,
// 8 deflated, -1 when the entry is not there.
int zip_method(const std::string &zip, const std::string &entry) {
  const std::string z = th::read_file(zip);
  auto u16 = [&](size_t at) { return static_cast<unsigned>(uint8_t(z[at]) | uint8_t(z[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (z.size() < 22 || u32(z.size() - 22) != 0x06054b50u) return -1;  // no archive comment
  size_t at = u32(z.size() - 22 + 16);
  for (unsigned i = 0, n = u16(z.size() - 22 + 10); i < n && at + 46 <= z.size(); ++i) {
    if (u32(at) != 0x02014b50u) return -1;
    const size_t name = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32);
    if (z.compare(at + 46, name, entry) == 0 && name == entry.size()) return static_cast<int>(u16(at + 10));
    at += 46 + name + extra + comment;
  }
  return -1;
}

uint64_t fnv1a(const std::vector<Frame> &frames, size_t *bytes) {
  uint64_t h = 1469598103934665603ull;
  *bytes = 0;
  for (const Frame &f : frames) {
    for (uint8_t b : f.bytes) h = (h ^ b) * 1099511628211ull;
    *bytes += f.bytes.size();
  }
  return h;
}

// Whether a full block is sent twice on a pty with XON/XOFF: its
// acknowledgement byte (0xD3 ^ index) is 0x13 or 0x11 and never arrives.
bool swallowed_ack(size_t index) { return index % 256 == 192 || index % 256 == 194; }

// Blocks of a successful update on the wire, with the resends the line causes.
std::vector<Frame> block_frames(const Bytes &image, const std::vector<size_t> &resent = {}) {
  std::vector<Frame> out;
  const size_t count = (image.size() + 255) / 256;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(F(kFast, block_frame(image, i)));
    bool twice = swallowed_ack(i);
    for (size_t r : resent) twice = twice || r == i;
    if (twice) out.push_back(F(kFast, block_frame(image, i)));
  }
  return out;
}

std::vector<Frame> join(std::vector<Frame> a, const std::vector<Frame> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A successful update of the image on the wire at 115200, with the resends the line causes.
std::vector<Frame> update_traffic(const Bytes &image, const std::vector<size_t> &resent = {}) {
  return join(F(kFast, printer_sim::kUpdateOpening),
              join(block_frames(image, resent), F(kFast, printer_sim::kUpdateClosing)));
}

// Traffic compare that names the first frame that differs rather than
// printing hundreds of blocks.
::testing::AssertionResult same_frames(const std::vector<Frame> &got,
                                       const std::vector<Frame> &expect) {
  const size_t n = std::min(got.size(), expect.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(got[i] == expect[i]))
      return ::testing::AssertionFailure() << "frame " << i << " of " << got.size() << " is "
                                           << got[i] << ", expected " << expect[i];
  }
  if (got.size() != expect.size()) {
    auto r = ::testing::AssertionFailure();
    r << got.size() << " frames, expected " << expect.size() << "; ";
    if (got.size() > n)
      r << "extra " << got[n];
    else
      r << "missing " << expect[n];
    return r;
  }
  return ::testing::AssertionSuccess();
}

class Printer : public PrinterJvm {
 protected:
  void SetUp() override {
    PrinterJvm::SetUp();
    if (!set_up_done()) return;
    ASSERT_NE(th::asset_root()[0], '\0') << "no directory for the firmware images";
    root_ = th::asset_root();
  }
  void TearDown() override {
    if (!th::sandbox_active()) return;
    for (auto &p : printers_) p.get()->stop();
    th::remove_path("/dev/printer");
    th::remove_path("/dev/ttySAC0");
    th::clear_asset_dir(root_.c_str());
    th::JvmTest::TearDown();
    for (const std::string &line : report_) printf("%s\n", line.c_str());
  }

  printer_sim::Printer *printer(printer_sim::Config c = {}, const std::string &path = "/dev/printer") {
    c.path = path;
    printers_.push_back(std::make_unique<printer_sim::Printer>(c));
    return printers_.back().get();
  }
  // A manager of the asset directory, or (apk given) of that APK alone.
  jobject assets(int length_extra = 0, int read_chunk = 0, int read_fail_at = 0,
                 const std::string &apk = "") {
    return th::asset_manager(env, root_, length_extra, read_chunk, read_fail_at, apk);
  }
  // An APK built by aapt with assets/<name>, deflated or (stored) kept as it is.
  // Each gets a path of its own: the platform keeps an APK open once it has
  // been asked for it.
  std::string make_apk(const std::string &name, const Bytes &content, bool stored) {
    static int serial = 0;
    const std::string stage = root_ + "/stage";
    const std::string manifest = root_ + "/AndroidManifest.xml";
    const std::string apk = root_ + "/app-" + std::to_string(++serial) + ".apk";
    th::place_file(manifest,
                   "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\""
                   " package=\"com.quillmark.tessaron.fwtest\"/>\n");
    th::place_file(stage + "/" + name, std::string(content.begin(), content.end()));
    std::vector<std::string> args = {"aapt", "package", "-f", "-M", manifest, "-A", stage, "-F", apk};
    if (stored) args.insert(args.begin() + 2, {"-0", "bin"});
    EXPECT_EQ(run_tool(args), 0) << "aapt package";
    th::remove_path(stage + "/" + name);
    th::remove_path(stage);
    th::remove_path(manifest);
    return apk;
  }
  void put_asset(const std::string &name, const Bytes &b) {
    th::place_file(root_ + "/" + name, std::string(b.begin(), b.end()));
  }
  jint update(jobject manager, const char *name) {
    return call_int(nativePrinterFwUpdate, manager, name ? env->NewStringUTF(name) : nullptr);
  }
  // An update of image from a fresh asset; the open descriptors are the same after it.
  jint update_image(const Bytes &image, int length_extra = 0, int read_chunk = 0) {
    put_asset("fw.bin", image);
    jobject m = assets(length_extra, read_chunk);
    const int fds = th::count_open_fds();
    const jint r = update(m, "fw.bin");
    EXPECT_EQ(th::count_open_fds(), fds);
    return r;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto &l : log_so_far()) out.push_back(std::string(1, l.priority) + " " + l.text);
    return out;
  }

  std::string root_;
  std::vector<std::unique_ptr<printer_sim::Printer>> printers_;
  std::vector<std::string> report_;  // printed once the test is over
};

// ---- the line -------------------------------------------------------------

TEST_F(Printer, SecondDeviceWhenFirstIsMissingOrNoTerminal) {
  for (const bool regular_file : {false, true}) {
    SCOPED_TRACE(regular_file ? "/dev/printer is a plain file" : "/dev/printer missing");
    if (regular_file) th::place_file("/dev/printer", "");
    printer_sim::Printer *p = printer({}, "/dev/ttySAC0");
    EXPECT_EQ(probe(), 0);
    EXPECT_EQ(model(), 1);
    EXPECT_EQ(update_image(pattern(10)), 0);
    const Bytes image = pattern(10);
    EXPECT_TRUE(same_frames(
        p->received(), join(join({F(kFast, kProbe)}, F(kFast, kModelQuery)), update_traffic(image))));
    p->stop();
    th::remove_path("/dev/ttySAC0");
    th::remove_path("/dev/printer");
  }
}

TEST_F(Printer, FirstDeviceWinsWhenBothArePresent) {
  printer_sim::Printer *first = printer({}, "/dev/printer");
  printer_sim::Printer *second = printer({}, "/dev/ttySAC0");
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(model(), 1);
  EXPECT_TRUE(
      same_frames(first->received(), join({F(kFast, kProbe)}, F(kFast, kModelQuery))));
  EXPECT_TRUE(second->received().empty());
}

TEST_F(Printer, NoDeviceAtAll) {
  const int fds = th::count_open_fds();
  EXPECT_EQ(probe(), -1);
  EXPECT_EQ(model(), 0);
  put_asset("fw.bin", pattern(100));
  EXPECT_EQ(update(assets(), "fw.bin"), -1);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, LineIsRawXonXoffAtTheSpeedAsked) {
  printer_sim::Printer *p = printer(with([](printer_sim::Config &c) { c.speed = kSlow; }));
  EXPECT_EQ(probe(), 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(p->pty().slave_keep, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cc[VTIME], 1);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), static_cast<tcflag_t>(IXON | IXOFF | IXANY));
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_lflag & ICANON, 0u);
}

TEST_F(Printer, LineWhoseSettingsCannotBeWrittenIsNotUsed) {
  // Left as it was, the line is cooked: a read would wait for a newline that
  // never comes, and the call with it.
  struct Case {
    const char *what;
    bool first_unsettable, second_present;
    int probe, model, update;
  };
  const Case cases[] = {
      {"only /dev/printer, unsettable", true, false, -1, 0, -1},
      {"/dev/printer unsettable, /dev/ttySAC0 works", true, true, 0, 1, 0},
  };
  const Bytes image = pattern(300, 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    printer_sim::Printer *first = printer();
    printer_sim::Printer *second = c.second_present ? printer({}, "/dev/ttySAC0") : nullptr;
    {
      hooks::Hooks unsettable;
      unsettable.tcsets_fail = -1;
      hooks::Scoped first_line(hooks::on_path(first->pty().slave_path, unsettable));
      ASSERT_NE(first_line.id(), 0);
      const int fds = th::count_open_fds();
      EXPECT_EQ(probe(), c.probe);
      EXPECT_EQ(model(), c.model);
      EXPECT_EQ(update_image(image), c.update);
      EXPECT_EQ(th::count_open_fds(), fds);
    }
    EXPECT_TRUE(first->received().empty());
    if (second != nullptr) {
      EXPECT_TRUE(same_frames(second->received(),
                              join(join({F(kFast, kProbe)}, F(kFast, kModelQuery)),
                                   update_traffic(image))));
      second->stop();
    }
    first->stop();
    th::remove_path("/dev/ttySAC0");
  }
  EXPECT_TRUE(errors().empty());
}

// ---- probe ----------------------------------------------------------------

TEST_F(Printer, ProbeAt115200IsOneWrite) {
  printer_sim::Printer *p = printer();
  const int fds = th::count_open_fds();
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_TRUE(same_frames(p->received(), (std::vector<Frame>{F(kFast, kProbe)})));
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, ProbeMovesAPrinterAt9600) {
  printer_sim::Printer *p = printer(with([](printer_sim::Config &c) { c.speed = kSlow; }));
  const int fds = th::count_open_fds();
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_TRUE(
      same_frames(p->received(), (std::vector<Frame>{F(kFast, kProbe), F(kSlow, kProbe),
                                                       F(kSlow, kSwitch), F(kFast, kProbe)})));
  EXPECT_EQ(p->speed(), kFast);
  EXPECT_TRUE(errors().empty());
  // it stays there: the next probe needs one write
  p->clear_received();
  EXPECT_EQ(probe(), 0);
  EXPECT_TRUE(same_frames(p->received(), (std::vector<Frame>{F(kFast, kProbe)})));
}

TEST_F(Printer, ProbeOfASilentPrinter) {
  printer_sim::Printer *p = printer(with([](printer_sim::Config &c) { c.silent = true; }));
  const int fds = th::count_open_fds();
  EXPECT_EQ(probe(), -1);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_TRUE(
      same_frames(p->received(), (std::vector<Frame>{F(kFast, kProbe), F(kSlow, kProbe)})));
  EXPECT_EQ(errors(), (std::vector<std::string>{"E no printer"}));
}

TEST_F(Printer, ProbeSwitchesAtMostThreeTimes) {
  // answers "@" at 9600 after every switch but never comes to 115200
  printer_sim::Printer *p = printer(with([](printer_sim::Config &c) {
    c.speed = kSlow;
    c.switch_ignored = true;
  }));
  EXPECT_EQ(probe(), -1);
  std::vector<Frame> expect;
  for (int i = 0; i < 3; ++i)
    expect = join(expect, {F(kFast, kProbe), F(kSlow, kProbe), F(kSlow, kSwitch)});
  expect = join(expect, {F(kFast, kProbe), F(kSlow, kProbe)});
  EXPECT_TRUE(same_frames(p->received(), expect));
  EXPECT_EQ(errors(), (std::vector<std::string>{"E no printer"}));
}

TEST_F(Printer, ProbeFailsWhenTheLineDoesNotReopenAfterTheSwitch) {
  // The switch's answer is 4 bytes; that count must not come back as the result.
  printer_sim::Printer *p = printer(with([](printer_sim::Config &c) {
    c.speed = kSlow;
    c.vanish_path = "/dev/printer";
  }));
  const int fds = th::count_open_fds();
  EXPECT_EQ(probe(), -1);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_TRUE(same_frames(p->received(), (std::vector<Frame>{F(kFast, kProbe), F(kSlow, kProbe),
                                                               F(kSlow, kSwitch)})));
  EXPECT_TRUE(errors().empty());
}

// ---- model ----------------------------------------------------------------

TEST_F(Printer, ModelMatchAndEveryOneByteMismatch) {
  printer_sim::Printer *p = printer();
  const int fds = th::count_open_fds();
  EXPECT_EQ(model(), 1);
  EXPECT_TRUE(same_frames(p->received(), F(kFast, kModelQuery)));
  const std::string good = "PRN 2103";
  for (size_t i = 0; i < good.size(); ++i) {
    for (const char c : {'x', '\0'}) {
      std::string bad = good;
      bad[i] = c;
      SCOPED_TRACE(i);
      p->set_model(bad);
      EXPECT_EQ(model(), 0);
    }
  }
  p->set_model("PRN 2103");
  EXPECT_EQ(model(), 1);
  EXPECT_EQ(th::count_open_fds(), fds);
  EXPECT_TRUE(errors().empty());
}

// However the printer's UART cuts the answer, the supported model is known
// by it: the answer is gathered until its 20 bytes are there.
TEST_F(Printer, ModelAnswerInPieces) {
  struct Case {
    const char *what;
    int split_at;
  };
  const Case cases[] = {
      {"after 1 byte: all but the first still to come", 1},
      {"after 10 bytes: byte 10 not yet come", 10},
      {"after 11 bytes: past byte 10, the rest waited for briefly", 11},
      {"after 12 bytes: the model text still to come", 12},
      {"after 16 bytes", 16},
      {"after 19 bytes: one byte of the model left", 19},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    printer_sim::Printer *p = printer(with([&c](printer_sim::Config &k) { k.query_split_at = c.split_at; }));
    EXPECT_EQ(model(), 1);
    EXPECT_TRUE(same_frames(p->received(), F(kFast, kModelQuery)));
    p->stop();
  }
}

TEST_F(Printer, ModelAnswersThatFallShort) {
  struct Case {
    const char *what;
    printer_sim::Config config;
    int expect;
  };
  const Case cases[] = {
      {"cut to 19 bytes", with([](printer_sim::Config &c) { c.query_answer_len = 19; }), 0},
      {"cut to 12 bytes", with([](printer_sim::Config &c) { c.query_answer_len = 12; }), 0},
      {"silent", with([](printer_sim::Config &c) { c.silent = true; }), 0},
      {"still at 9600 (no fallback)", with([](printer_sim::Config &c) { c.speed = kSlow; }), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    printer_sim::Printer *p = printer(c.config);
    EXPECT_EQ(model(), c.expect);
    EXPECT_TRUE(same_frames(p->received(), F(kFast, kModelQuery)));
    p->stop();
  }
}

// ---- firmware update --------------------------------------------------------

TEST_F(Printer, UpdateSizes) {
  struct Case {
    size_t length;
    int blocks;
  };
  // 258 blocks: more than 194, and the index byte wraps at block 256
  const Case cases[] = {{1, 1}, {256, 1}, {300, 2}, {512, 2}, {258 * 256, 258}, {513, 3}};
  printer_sim::Printer *p = printer();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    p->clear_received();
    const Bytes image = pattern(c.length, static_cast<unsigned>(c.length));
    EXPECT_EQ(update_image(image), 0);
    const std::vector<Frame> got = p->received();
    EXPECT_TRUE(same_frames(got, update_traffic(image)));
    // what the printer took in is the image, padded with 0xFF
    const auto blocks = p->blocks();
    Bytes loaded;
    int last_sequence = -1;
    for (const auto &b : blocks) {
      if (b.sequence == last_sequence) continue;
      last_sequence = b.sequence;
      loaded.insert(loaded.end(), b.data.begin(), b.data.end());
    }
    ASSERT_EQ(loaded.size(), static_cast<size_t>(c.blocks) * 256);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), loaded.begin()));
    for (size_t i = image.size(); i < loaded.size(); ++i) ASSERT_EQ(loaded[i], 0xFF) << i;
    EXPECT_TRUE(p->update_ended());
    EXPECT_EQ(p->bad_checks(), 0);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, UpdateFrameBytes) {
  printer_sim::Printer *p = printer();
  // one byte b: block 0 is b and 255 bytes 0xFF, data check b ^ FF
  EXPECT_EQ(update_image({0x3C}), 0);
  auto got = p->received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].bytes, block_frame({0x3C}, 0));
  EXPECT_EQ(got[2].bytes.size(), 268u);
  EXPECT_EQ(got[2].bytes[11], 0x3C ^ 0xFF);

  // 300 bytes: block 1 holds 44 image bytes and 212 bytes 0xFF, checked
  p->clear_received();
  const Bytes image = pattern(300, 7);
  EXPECT_EQ(update_image(image), 0);
  got = p->received();
  ASSERT_EQ(got.size(), 5u);
  const Bytes &last = got[3].bytes;
  EXPECT_EQ(last, block_frame(image, 1));
  EXPECT_TRUE(std::equal(image.begin() + 256, image.end(), last.begin() + 12));
  EXPECT_EQ(Bytes(last.begin() + 12 + 44, last.end()), Bytes(212, 0xFF));
  uint8_t x = 0;
  for (size_t i = 256; i < 300; ++i) x ^= image[i];  // 212 bytes 0xFF cancel out
  EXPECT_EQ(last[11], x);

  // blocks 256 and 257 carry 0 and 1 in byte 5 again
  p->clear_received();
  const Bytes image258 = pattern(258 * 256, 3);
  EXPECT_EQ(update_image(image258), 0);
  int seen256 = 0;
  for (const auto &b : p->blocks()) {
    if (b.sequence == 256) {
      EXPECT_EQ(b.index, 0);
      ++seen256;
    }
    if (b.sequence == 257) {
      EXPECT_EQ(b.index, 1);
    }
  }
  EXPECT_EQ(seen256, 1);
  got = p->received();
  const Frame &b256 = got[got.size() - 3], &b257 = got[got.size() - 2];
  EXPECT_EQ(b256.bytes, block_frame(image258, 256));
  EXPECT_EQ(b257.bytes, block_frame(image258, 257));
}

TEST_F(Printer, AcknowledgementsLostToXonXoffAreResent) {
  // 0xD3 ^ 192 = 0x13 and 0xD3 ^ 194 = 0x11: the line discipline takes them
  // out of the answer, the library sees byte 11 in their place and resends.
  printer_sim::Printer *p = printer();
  const Bytes image = pattern(200 * 256, 11);
  EXPECT_EQ(update_image(image), 0);
  std::vector<int> copies(200, 0);
  for (const auto &b : p->blocks()) ++copies[static_cast<size_t>(b.sequence)];
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(copies[static_cast<size_t>(i)], i == 192 || i == 194 ? 2 : 1) << i;
  EXPECT_EQ(p->blocks_seen(), 202);
  EXPECT_TRUE(p->update_ended());

  // As a last block, 192 is never resent, so its update cannot succeed on this line.
  p->clear_received();
  p->reset_update();
  const Bytes tail192 = pattern(192 * 256 + 10, 12);
  EXPECT_EQ(update_image(tail192), -1);
  EXPECT_FALSE(p->update_ended());
  const auto got = p->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), F(kFast, block_frame(tail192, 192)));
}

TEST_F(Printer, AnswersInPiecesAreJudgedWhole) {
  // The printer's UART hands each 20-byte answer over as 8 bytes and, 5 ms
  // later, 12: the wire carries exactly what it carries for a printer that
  // answers in one piece, every block once (192 and 194 twice, as always on
  // this line), and a partial last block is confirmed.
  const size_t lengths[] = {778, 200 * 256};
  printer_sim::Printer *p = printer(with([](printer_sim::Config &c) {
    c.split_at = 8;
    c.split_gap_ms = 5;
  }));
  for (const size_t length : lengths) {
    SCOPED_TRACE(length);
    p->clear_received();
    p->reset_update();
    const Bytes image = pattern(length, static_cast<unsigned>(length));
    EXPECT_EQ(update_image(image), 0);
    EXPECT_TRUE(same_frames(p->received(), update_traffic(image)));
    EXPECT_TRUE(p->update_ended());
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, BeginUpdateAnswers) {
  struct Case {
    int answer;
    int begin_silent;
    int expect;
    int begins_on_wire;
  };
  const Case cases[] = {
      {0x52, 0, 0, 1},  {0xD2, 0, 0, 1}, {0x00, 0, -1, 1},
      {0x53, 0, -1, 1}, {0x52, 1, 0, 2},  // no answer to the first: sent once more
      {0x52, 2, -1, 2},                   // and no third time
  };
  const Bytes image = pattern(300, 5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    SCOPED_TRACE(c.begin_silent);
    printer_sim::Printer *p = printer(with([&](printer_sim::Config &k) {
      k.begin_answer = c.answer;
      k.begin_silent = c.begin_silent;
    }));
    EXPECT_EQ(update_image(image), c.expect);
    std::vector<Frame> expect = {F(kFast, kQuery)};
    for (int i = 0; i < c.begins_on_wire; ++i) expect.push_back(F(kFast, kBegin));
    // after a refusal nothing follows, not even the end-update frame
    if (c.expect == 0) expect = join(join(expect, block_frames(image)), {F(kFast, kEnd)});
    EXPECT_TRUE(same_frames(p->received(), expect));
    p->stop();
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, UpdateOfAPrinterAt9600) {
  printer_sim::Printer *p = printer(with([](printer_sim::Config &c) { c.speed = kSlow; }));
  const Bytes image = pattern(600, 9);
  EXPECT_EQ(update_image(image), 0);
  // no device query at 115200 after the speed change
  EXPECT_TRUE(
      same_frames(p->received(), join({F(kFast, kQuery), F(kFast, kQuery), F(kSlow, kQuery),
                                         F(kSlow, kSetSpeed), F(kFast, kBegin)},
                                        join(block_frames(image), {F(kFast, kEnd)}))));
  EXPECT_EQ(p->speed(), kFast);
}

TEST_F(Printer, HandshakeFaults) {
  const Bytes image = pattern(256, 2);
  const std::vector<Frame> tail =
      join({F(kFast, kBegin)}, join(block_frames(image), {F(kFast, kEnd)}));
  {
    SCOPED_TRACE("first query unanswered: second try");
    printer_sim::Printer *p = printer(with([](printer_sim::Config &c) { c.query_silent = 1; }));
    EXPECT_EQ(update_image(image), 0);
    EXPECT_TRUE(same_frames(p->received(), join({F(kFast, kQuery), F(kFast, kQuery)}, tail)));
    p->stop();
  }
  {
    SCOPED_TRACE("silent at both speeds");
    printer_sim::Printer *p = printer(with([](printer_sim::Config &c) { c.silent = true; }));
    EXPECT_EQ(update_image(image), -1);
    EXPECT_TRUE(
        same_frames(p->received(), (std::vector<Frame>{F(kFast, kQuery), F(kFast, kQuery),
                                                         F(kSlow, kQuery), F(kSlow, kQuery)})));
    p->stop();
  }
  {
    SCOPED_TRACE("line gone after the speed change");
    printer_sim::Printer *p = printer(with([](printer_sim::Config &c) {
      c.speed = kSlow;
      c.vanish_path = "/dev/printer";
    }));
    EXPECT_EQ(update_image(image), -1);
    EXPECT_TRUE(
        same_frames(p->received(), (std::vector<Frame>{F(kFast, kQuery), F(kFast, kQuery),
                                                         F(kSlow, kQuery), F(kSlow, kSetSpeed)})));
    p->stop();
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, EveryFormOfAssetPutsTheSameBytesOnTheWire) {
  // The platform reads an app's assets from its APK: stored entries straight,
  // deflated ones through an inflater, which may hand a large one over in
  // pieces. Whatever the form, the printer must receive the same frames.
  enum Source { kDirectory, kApkStored, kApkDeflated };
  struct Form {
    const char *what;
    Source source;
    int read_chunk;
  };
  const Form forms[] = {
      {"directory", kDirectory, 0},
      {"APK, stored", kApkStored, 0},
      {"APK, deflated", kApkDeflated, 0},
      {"APK, deflated, read in pieces of at most 1021 bytes", kApkDeflated, 1021},
      {"APK, stored, read in pieces of at most 1021 bytes", kApkStored, 1021},
  };
  // The larger one is over 1 MiB; neither ends in a partial block 192 or 194.
  const Bytes images[] = {firmware_like(5000, 1), firmware_like(1200000, 2)};
  printer_sim::Printer *p = printer();
  for (const Bytes &image : images) {
    SCOPED_TRACE(image.size());
    const std::vector<Frame> expect = update_traffic(image);
    // An update's time grows with its image: beside the default, each block
    // may take its wire time at 115200 baud, as on the terminal (a reply cut
    // into pieces costs about a fifth of that here).
    const th::CallBound bound(th::kCallBoundMs +
                              25.0 * static_cast<double>((image.size() + 255) / 256));
    for (const Form &form : forms) {
      SCOPED_TRACE(form.what);
      p->clear_received();
      p->reset_update();
      jobject m;
      std::string apk;
      if (form.source == kDirectory) {
        put_asset("fw.bin", image);
        m = assets(0, form.read_chunk);
      } else {
        th::remove_path(root_ + "/fw.bin");  // nothing to fall back on
        apk = make_apk("fw.bin", image, form.source == kApkStored);
        EXPECT_EQ(zip_method(apk, "assets/fw.bin"), form.source == kApkStored ? 0 : 8);
        m = assets(0, form.read_chunk, 0, apk);
      }
      const int fds = th::count_open_fds();
      EXPECT_EQ(update(m, "fw.bin"), 0);
      // the platform keeps an APK open once it has read from it
      EXPECT_EQ(th::count_open_fds(), fds + (apk.empty() ? 0 : 1));
      const std::vector<Frame> got = p->received();
      EXPECT_TRUE(same_frames(got, expect));
      EXPECT_TRUE(p->update_ended());
      EXPECT_EQ(p->bad_checks(), 0);
      size_t wire = 0;
      const uint64_t hash = fnv1a(got, &wire);
      char line[200];
      snprintf(line, sizeof line, "%8zu-byte image, %-52s %zu frames, %zu bytes on the wire, FNV-1a %016llx",
               image.size(), form.what, got.size(), wire, static_cast<unsigned long long>(hash));
      report_.push_back(line);
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, AssetProblemsFailAfterTheHandshakeAndBeforeUpdateMode) {
  enum Apk { kNoApk, kApkMissing, kNotAnApk, kApk };
  struct Case {
    const char *what;
    const char *name;
    size_t size;
    int length_extra, read_chunk, read_fail_at;
    bool null_manager;
    Apk apk;
  };
  const Case cases[] = {
      {"missing asset", "nothere.bin", 300, 0, 0, 0, false, kNoApk},
      {"empty asset", "fw.bin", 0, 0, 0, 0, false, kNoApk},
      {"null asset manager", "fw.bin", 300, 0, 0, 0, true, kNoApk},
      {"asset yields fewer bytes than its length", "fw.bin", 300, 5, 0, 0, false, kNoApk},
      {"fewer bytes than its length, in pieces", "fw.bin", 300, 5, 100, 0, false, kNoApk},
      {"a read fails part way", "fw.bin", 300, 0, 100, 200, false, kNoApk},
      {"length past 32 bits", "fw.bin", 2, INT_MAX, 0, 0, false, kNoApk},
      {"APK that is not there", "fw.bin", 300, 0, 0, 0, false, kApkMissing},
      {"file that is not an APK", "fw.bin", 300, 0, 0, 0, false, kNotAnApk},
      {"asset not in the APK", "nothere.bin", 300, 0, 0, 0, false, kApk},
      {"deflated asset in the APK yields fewer bytes than its length", "fw.bin", 300000, 5, 4096, 0,
       false, kApk},
      {"a read from the APK fails part way", "fw.bin", 300000, 0, 4096, 100000, false, kApk},
  };
  for (const bool slow : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(slow ? "printer at 9600" : "printer at 115200");
      printer_sim::Printer *p = printer(with([&](printer_sim::Config &k) { k.speed = slow ? kSlow : kFast; }));
      const Bytes image = firmware_like(c.size, 3);
      put_asset("fw.bin", image);
      std::string apk;
      if (c.apk == kApkMissing) apk = root_ + "/none.apk";
      if (c.apk == kNotAnApk) apk = root_ + "/fw.bin";
      if (c.apk == kApk) {
        apk = make_apk("fw.bin", image, false);
        ASSERT_EQ(zip_method(apk, "assets/fw.bin"), 8);
      }
      jobject m = c.null_manager ? nullptr
                                 : assets(c.length_extra, c.read_chunk, c.read_fail_at, apk);
      const int fds = th::count_open_fds();
      EXPECT_EQ(update(m, c.name), -1);
      EXPECT_EQ(th::count_open_fds(), fds + (c.apk == kApk ? 1 : 0));
      const std::vector<Frame> expect =
          slow ? std::vector<Frame>{F(kFast, kQuery), F(kFast, kQuery), F(kSlow, kQuery),
                                    F(kSlow, kSetSpeed)}
               : std::vector<Frame>{F(kFast, kQuery)};
      EXPECT_TRUE(same_frames(p->received(), expect));
      p->stop();
      th::remove_path("/dev/printer");
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(Printer, NullNameSendsNothing) {
  printer_sim::Printer *p = printer();
  put_asset("fw.bin", pattern(300));
  const int fds = th::count_open_fds();
  EXPECT_EQ(update(assets(), nullptr), -1);
  EXPECT_EQ(th::count_open_fds(), fds);
  ASSERT_TRUE(th::lines_settle());  // anything sent has been taken in
  EXPECT_TRUE(p->received_bytes() == 0);
  EXPECT_TRUE(p->received().empty());
}

TEST_F(Printer, BlockAcknowledgementFaults) {
  struct Case {
    const char *what;
    size_t length;
    int block;
    printer_sim::AckFault fault;
    bool always;
    int expect;
    std::vector<size_t> resent;  // beyond 192/194
    bool ends_at_fault;          // the update stops right after the faulty last block
  };
  const Case cases[] = {
      {"wrong once on a full block", 1024, 2, printer_sim::AckFault::wrong, false, 0, {2}, false},
      {"wrong always on a full block: second answer not judged",
       1024,
       2,
       printer_sim::AckFault::wrong,
       true,
       0,
       {2},
       false},
      {"silent once on a full block", 1024, 1, printer_sim::AckFault::silent, false, 0, {1}, false},
      {"wrong on the last block: never resent",
       1000,
       3,
       printer_sim::AckFault::wrong,
       false,
       -1,
       {},
       true},
      {"silent on the last block", 1000, 3, printer_sim::AckFault::silent, false, -1, {}, true},
      // header check 0: a missing answer is no acknowledgement
      {"silent on full block 211", 213 * 256, 211, printer_sim::AckFault::silent, false, 0, {211}, false},
      {"silent on last block 211", 211 * 256 + 1, 211, printer_sim::AckFault::silent, false, -1, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    printer_sim::Printer *p = printer(with([&](printer_sim::Config &k) {
      k.fault_block = c.block;
      k.fault = c.fault;
      k.fault_always = c.always;
    }));
    const Bytes image = pattern(c.length, 21);
    EXPECT_EQ(update_image(image), c.expect);
    std::vector<Frame> expect =
        join(F(kFast, printer_sim::kUpdateOpening), block_frames(image, c.resent));
    if (c.ends_at_fault) {
      while (!(expect.back() == F(kFast, block_frame(image, static_cast<size_t>(c.block)))))
        expect.pop_back();
    } else {
      expect = join(expect, F(kFast, printer_sim::kUpdateClosing));
    }
    EXPECT_TRUE(same_frames(p->received(), expect));
    EXPECT_EQ(p->update_ended(), c.expect == 0);
    p->stop();
  }
}

}  // namespace
