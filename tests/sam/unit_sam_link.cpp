// sam_transceive on a pseudo-terminal set up as the reader's port, with this
// test thread or a small peer thread playing the reader; and the hex trace.
//
// A rule on the link's descriptor (sim/hooks) records what the link does on
// it and shapes its writes and reads; an allocation rule sees that a trace
// that is off obtains no memory.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hooks.h"
#include "sam/sam.h"
#include "detect_replies.h"
#include "sam_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The watched descriptor's calls in order: 'F' input flush, 'W' write, 'S'
// wait, 'R' read.
std::string letters(const std::vector<hooks::Call> &calls) {
  std::string s;
  for (const hooks::Call &c : calls) {
    if (c.kind == hooks::kWrite) s += 'W';
    if (c.kind == hooks::kRead) s += 'R';
    if (c.kind == hooks::kWait) s += 'S';
    if (c.kind == hooks::kIoctl && c.arg == static_cast<long>(TCFLSH) && c.value == TCIFLUSH) s += 'F';
  }
  return s;
}

}  // namespace

namespace {

// Reply frames as the reader sends them.
auto *const reply_frame = &sam_sim::frame;

// Commands as the reader takes them: detect on slot 1, open on slot 1.
const sam_sim::Bytes kDetect1Frame = sam_sim::frame(sam_sim::kCmdDetect, 1, {});
const uint8_t *const kDetect1 = kDetect1Frame.data();
const sam_sim::Bytes kOpen1 = sam_sim::frame(sam_sim::kCmdOpen, 1, {0x00, 0x00, 0x00, 0x00});

class SamLink : public ::testing::Test {
 protected:
  void SetUp() override {
    pty = th::open_pty();
    ASSERT_GE(pty.master, 0);
    port = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port, 1);
    ASSERT_TRUE(sam_configure_port(port));
    sam_fd = port;
    sam_flush_pending = false;
    sam_trace_on = false;
    watch(port);
  }
  void TearDown() override {
    if (peer.joinable()) peer.join();
    rule = 0;
    free(sam_rx_buf);
    sam_rx_buf = nullptr;
    sam_fd = 0;
    sam_flush_pending = false;
    sam_trace_on = false;
    if (port >= 0) close(port);
    th::close_pty(&pty);
  }
  // Watches fd afresh: its calls, and its writes and reads as they come.
  void watch(int fd) {
    rest_master = -1;
    rest.clear();
    rule = hooks::on_fd(fd, link_hooks());
    ASSERT_NE(rule.id(), 0);
  }
  hooks::Hooks link_hooks() {
    hooks::Hooks h;
    h.trace = hooks::kRead | hooks::kWrite | hooks::kWait | hooks::kIoctl;
    // The reply's rest, written to the master by the thread that reads the
    // watched descriptor, right after its first read: sent by the very thread
    // that is about to wait for it, so no other thread has to be scheduled in time.
    h.after_read = [this](int, int nth, ssize_t) {
      if (nth == 0 && rest_master >= 0) th::write_all(rest_master, rest);
    };
    return h;
  }
  // From now on: writes of at most write_max bytes, those after the first
  // write_pass failing (EIO); every read failing (EIO).
  void shape(size_t write_max, int write_pass = -1, bool reads_fail = false) {
    hooks::Hooks h = link_hooks();
    h.write_max = write_max;
    h.write_pass = write_pass;
    h.read_fail = reads_fail ? -1 : 0;
    hooks::change(rule.id(), h);
  }
  std::string events() { return letters(hooks::calls(rule.id())); }
  // The count asked for by each read.
  std::vector<size_t> read_asked() {
    std::vector<size_t> v;
    for (const hooks::Call &c : hooks::calls(rule.id()))
      if (c.kind == hooks::kRead) v.push_back(c.count);
    return v;
  }
  // A reply that is on the line before the command goes out (only where no
  // input flush is due): no thread has to answer within the wait.
  void queue(const Bytes &reply) {
    th::write_all(pty.master, reply);
    struct pollfd p = {port, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the queued reply did not reach the port";
  }
  // The reader's part: take the command frame, then answer. Only for waits
  // of a second: a short wait gets its reply queued before the call.
  void answer(size_t frame_len, std::vector<Bytes> pieces) {
    if (peer.joinable()) peer.join();
    peer = std::thread([this, frame_len, pieces] {
      command = th::read_exact(pty.master, frame_len, 2000);
      for (const Bytes &piece : pieces) th::write_all(pty.master, piece);
    });
  }
  // Forgets the commands that nobody answered.
  void drain() { (void)th::read_until_quiet(pty.master, 20, 500); }
  void set_up_reader() { sam_rx_buf = static_cast<uint8_t *>(malloc(SAM_FRAME_MAX)); }

  th::Pty pty;
  int port = -1;
  std::thread peer;
  Bytes command;
  hooks::Scoped rule;
  int rest_master = -1;
  Bytes rest;
};

TEST_F(SamLink, ReplyFillingTheBufferEndsWithoutAPause) {
  const Bytes reply = reply_frame(0x52, 0, {'F', 'H', '1', '9', 'C', 'R', '-', 'S', '2', 'X'});
  ASSERT_EQ(reply.size(), 16u);
  answer(6, {reply});
  uint8_t buf[16] = {};
  EXPECT_EQ(sam_transceive(SAM_MODEL_QUERY_A, 6, buf, 16, 1000), 16);
  peer.join();
  EXPECT_EQ(command, Bytes(SAM_MODEL_QUERY_A, SAM_MODEL_QUERY_A + 6));
  EXPECT_EQ(Bytes(buf, buf + 16), reply);
  // each read asks for the room left, and none is made once the buffer is full
  const std::vector<size_t> asked = read_asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 16u);
  for (size_t a : asked) EXPECT_GT(a, 0u);
  EXPECT_EQ(events().substr(0, 2), "WS");
}

TEST_F(SamLink, LongerReplyIsCutAtTheCapacityAndCheckedAsCut) {
  // the first 16 bytes end in the XOR of the 15 before them
  Bytes good(20);
  for (size_t i = 0; i < 20; ++i) good[i] = static_cast<uint8_t>(0x30 + i);
  good[1] = 0x72;
  uint8_t x = 0;
  for (size_t i = 0; i < 15; ++i) x ^= good[i];
  good[15] = x;
  Bytes bad = good;
  bad[15] ^= 0x80;
  const struct {
    const char *what;
    Bytes sent;
    int expect;
  } cases[] = {{"check of the cut reply holds", good, 16}, {"check fails", bad, SAM_ERR_CHECKSUM}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    answer(6, {c.sent});
    uint8_t buf[17] = {};
    buf[16] = 0xA5;
    EXPECT_EQ(sam_transceive(SAM_MODEL_QUERY_B, 6, buf, 16, 1000), c.expect);
    peer.join();
    EXPECT_EQ(buf[16], 0xA5) << "read past the capacity";
    ASSERT_FALSE(read_asked().empty());
    EXPECT_LE(read_asked().front(), 16u);
    // the rest stays on the line
    uint8_t rest[8];
    EXPECT_EQ(::read(port, rest, sizeof rest), 4);
    EXPECT_EQ(Bytes(rest, rest + 4), Bytes(c.sent.begin() + 16, c.sent.end()));
    watch(port);
  }
}

TEST_F(SamLink, ShortReplies) {
  for (const auto &c : sam_test::detect_replies()) {
    if (!c.on_line) continue;
    SCOPED_TRACE(c.what);
    answer(6, {c.reply});
    uint8_t buf[64] = {};
    EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 1000), c.expect);
    peer.join();
    EXPECT_EQ(Bytes(buf, buf + c.reply.size()), c.reply);
  }
}

TEST_F(SamLink, ReplySplitIsCollectedWhole) {
  // the first read finds 9 bytes; the rest arrives as the wait for more begins
  const Bytes reply = reply_frame(0x04, 1, Bytes(40, 0x5A));
  ASSERT_NO_FATAL_FAILURE(queue(Bytes(reply.begin(), reply.begin() + 9)));
  rest.assign(reply.begin() + 9, reply.end());
  rest_master = pty.master;
  uint8_t buf[64] = {};
  const Bytes cmd = sam_sim::frame(sam_sim::kCmdExchange, 1, {});
  EXPECT_EQ(sam_transceive(cmd.data(), 6, buf, sizeof buf, 1000), 46);
  EXPECT_EQ(Bytes(buf, buf + 46), reply);
  const std::vector<size_t> asked = read_asked();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], 64u);
  EXPECT_EQ(asked[1], 64u - 9u);
}

TEST_F(SamLink, WaitTimesAreSplitIntoSecondsAndMicroseconds) {
  const struct {
    uint32_t ms;
    long sec, usec;
  } cases[] = {{5, 0, 5000}, {3000, 3, 0}, {1234, 1, 234000}, {999, 0, 999000}, {0, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ms);
    uint8_t buf[64] = {};
    // the reply waits on the line: even a zero wait finds it
    ASSERT_NO_FATAL_FAILURE(queue({0x03, 0x03}));
    watch(port);
    EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, c.ms), 2);
    EXPECT_EQ(th::read_exact(pty.master, 6, 2000), Bytes(kDetect1, kDetect1 + 6));
    // the wait for the reply: the first one after the command went out (the
    // waits for the rest follow it)
    long reply_wait = -2;
    bool written = false;
    for (const hooks::Call &call : hooks::calls(rule.id())) {
      if (call.kind == hooks::kWrite) written = true;
      if (call.kind == hooks::kWait && written) {
        reply_wait = call.arg;
        break;
      }
    }
    ASSERT_GE(reply_wait, 0);
    EXPECT_EQ(reply_wait / 1000000, c.sec);
    EXPECT_EQ(reply_wait % 1000000, c.usec);
    watch(port);
  }
}

TEST_F(SamLink, TimeOutsDuringTheSearchAreSilent) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    sam_flush_pending = flag;
    th::Capture cap;
    uint8_t buf[16] = {};
    EXPECT_EQ(sam_transceive(SAM_MODEL_QUERY_A, 6, buf, 16, 5), SAM_ERR_READ);
    cap.stop();
    EXPECT_TRUE(cap.log().empty()) << cap.text();
    EXPECT_EQ(sam_flush_pending, flag);
  }
}

TEST_F(SamLink, TimeOutOfASetUpReaderIsLoggedAndFlushesTheNextCommand) {
  set_up_reader();
  uint8_t buf[64] = {};
  {
    th::Capture cap;
    EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 5), SAM_ERR_READ);
    cap.stop();
    const auto log = cap.log();
    ASSERT_EQ(log.size(), 1u) << cap.text();
    EXPECT_EQ(log[0].priority, 'E');
    EXPECT_EQ(log[0].text, "read timeout");
  }
  EXPECT_TRUE(sam_flush_pending);
  EXPECT_EQ(events(), "WS");
  // the late answer to that command arrives now
  th::write_all(pty.master, reply_frame(0x03, 1, {0x07}));
  usleep(30000);

  // a second time-out leaves the flag set; its command begins with the flush
  watch(port);
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 5), SAM_ERR_READ);
  EXPECT_EQ(events(), "FWS");
  EXPECT_TRUE(sam_flush_pending);

  th::write_all(pty.master, reply_frame(0x03, 1, {0x07}));
  usleep(30000);
  drain();
  watch(port);
  answer(6, {reply_frame(0x03, 1, {0x02})});
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 1000), 7);
  peer.join();
  EXPECT_EQ(buf[5], 0x02) << "the stale reply was taken";
  EXPECT_EQ(events().substr(0, 3), "FWS");
  EXPECT_FALSE(sam_flush_pending);

  // cleared: no flush any more
  watch(port);
  answer(6, {reply_frame(0x03, 1, {0x02})});
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 1000), 7);
  EXPECT_EQ(events().find('F'), std::string::npos);
}

TEST_F(SamLink, WaitThatFindsDataClearsTheFlagEvenWithoutRoom) {
  set_up_reader();
  sam_flush_pending = true;
  answer(6, {{0x03, 0x03}});
  uint8_t buf[1];
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, 0, 1000), SAM_ERR_READ);
  EXPECT_FALSE(sam_flush_pending);
  EXPECT_EQ(events().find('R'), std::string::npos) << events();
}

TEST_F(SamLink, WriteFailures) {
  set_up_reader();
  // the frame goes out in pieces of 4 until the second write call fails
  shape(4, 1);
  sam_flush_pending = true;
  th::Capture cap;
  uint8_t buf[64] = {};
  EXPECT_EQ(sam_transceive(kOpen1.data(), 10, buf, sizeof buf, 1000), SAM_ERR_WRITE);
  cap.stop();
  const auto log = cap.log();
  ASSERT_EQ(log.size(), 1u) << cap.text();
  EXPECT_EQ(log[0].priority, 'E');
  EXPECT_EQ(log[0].text, "write err,write 4 total 10");
  EXPECT_TRUE(sam_flush_pending);
  EXPECT_EQ(events(), "FWW");
  EXPECT_EQ(th::read_exact(pty.master, 4, 200), Bytes(kOpen1.begin(), kOpen1.begin() + 4));
}

TEST_F(SamLink, PendingCancelSendsNothing) {
  set_up_reader();
  sam_flush_pending = true;
  cancel_raise(&sam_cancel);
  uint8_t buf[64] = {};
  // the link, and the bounded write beneath it, both look before writing
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 1000), SAM_ERR_READ);
  int sent = -1;
  EXPECT_EQ(uart_write_bounded(port, kDetect1, 6, SAM_WRITE_STALL_MS, sam_write_cap_ms(6), &sam_cancel, &sent),
            UART_CANCELLED);
  cancel_lower(&sam_cancel);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(events(), "") << "no flush, write or wait";
  EXPECT_TRUE(sam_flush_pending);
  EXPECT_TRUE(th::read_exact(pty.master, 1, 50).empty()) << "a byte reached the reader";
}

TEST_F(SamLink, PartialWritesContinueWithTheRest) {
  shape(3);
  answer(10, {reply_frame(0x01, 1, {0x3B, 0x00})});
  uint8_t buf[64] = {};
  EXPECT_EQ(sam_transceive(kOpen1.data(), 10, buf, sizeof buf, 1000), 8);
  peer.join();
  EXPECT_EQ(command, kOpen1);
  EXPECT_EQ(events().substr(0, 5), "WWWWS");
}

TEST_F(SamLink, ReadFailureIsLoggedAndClearsTheFlag) {
  set_up_reader();
  sam_flush_pending = true;
  shape(0, -1, true);
  answer(6, {reply_frame(0x03, 1, {0x01})});
  th::Capture cap;
  uint8_t buf[64] = {};
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 1000), SAM_ERR_READ);
  cap.stop();
  const auto log = cap.log();
  ASSERT_EQ(log.size(), 1u) << cap.text();
  EXPECT_EQ(log[0].text, "read err,read 0 total 64");
  EXPECT_FALSE(sam_flush_pending);
}

TEST_F(SamLink, DescriptorBeyondTheSelectSet) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const int high = FD_SETSIZE + 476;
  // Many machines start with a soft limit of 1024: raise it within the hard one.
  if (lim.rlim_cur <= static_cast<rlim_t>(high) && lim.rlim_max > static_cast<rlim_t>(high)) {
    lim.rlim_cur = high + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  if (lim.rlim_cur <= static_cast<rlim_t>(high)) TH_CANNOT_RUN() << "descriptor limit too low";
  ASSERT_EQ(dup2(port, high), high);
  sam_fd = high;
  watch(high);
  set_up_reader();
  answer(6, {reply_frame(0x03, 1, {0x01})});
  uint8_t buf[64] = {};
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 1000), 7);
  peer.join();
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 5), SAM_ERR_READ);
  EXPECT_TRUE(sam_flush_pending);
  close(high);
}

// ---- trace -------------------------------------------------------------------

std::vector<th::LogLine> trace(const char *label, const Bytes &data) {
  th::Capture cap;
  sam_hex_trace(label, data.data(), static_cast<uint32_t>(data.size()));
  cap.stop();
  return cap.log();
}

std::string hex_of(const Bytes &data, size_t from, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = from; i < from + count; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
    s += ' ';
  }
  return s;
}

TEST(SamTrace, LinesOf1023Characters) {
  sam_trace_on = true;
  Bytes data(SAM_FRAME_MAX);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);

  const auto l341 = trace("cmd", Bytes(data.begin(), data.begin() + 341));
  ASSERT_EQ(l341.size(), 2u);
  EXPECT_EQ(l341[0].text, "cmd[341]");
  EXPECT_EQ(l341[0].priority, 'I');
  EXPECT_EQ(l341[1].text, hex_of(data, 0, 341));
  EXPECT_EQ(l341[1].text.size(), 1023u);

  const auto l342 = trace("ack", Bytes(data.begin(), data.begin() + 342));
  ASSERT_EQ(l342.size(), 3u);
  EXPECT_EQ(l342[0].text, "ack[342]");
  EXPECT_EQ(l342[1].text, hex_of(data, 0, 341));
  EXPECT_EQ(l342[2].text, hex_of(data, 341, 1));
  EXPECT_EQ(l342[2].text.size(), 3u);

  const auto l0 = trace("cmd", Bytes());
  ASSERT_EQ(l0.size(), 1u);
  EXPECT_EQ(l0[0].text, "cmd[0]");

  const auto unlabelled = trace(nullptr, {0x00, 0xAB, 0xFF});
  ASSERT_EQ(unlabelled.size(), 1u);
  EXPECT_EQ(unlabelled[0].text, "00 AB FF ");

  // the largest frame: 24,641 characters (the last blank does not fit)
  const auto big = trace("cmd", data);
  ASSERT_EQ(big.size(), 1u + 24 + 1);
  EXPECT_EQ(big[0].text, "cmd[8214]");
  std::string all;
  for (size_t i = 1; i < big.size(); ++i) {
    if (i < big.size() - 1) {
      EXPECT_EQ(big[i].text.size(), 1023u) << i;
    }
    all += big[i].text;
  }
  EXPECT_EQ(all.size(), 24641u);
  EXPECT_EQ(all, hex_of(data, 0, data.size()).substr(0, 24641));
  sam_trace_on = false;
}

TEST(SamTrace, OffLogsNothingAndObtainsNothing) {
  sam_trace_on = false;
  hooks::Alloc text;
  text.malloc = false;
  text.size = SAM_TRACE_TEXT_SIZE;
  hooks::Scoped callocs(hooks::watch_alloc(text));
  const Bytes data(SAM_FRAME_MAX, 0x42);
  for (uint32_t len : {0u, 7u, 341u, SAM_FRAME_MAX}) {
    th::Capture cap;
    sam_hex_trace("cmd", data.data(), len);
    sam_hex_trace(nullptr, data.data(), len);
    cap.stop();
    EXPECT_TRUE(cap.log().empty()) << len;
  }
  EXPECT_EQ(hooks::alloc_counts(callocs.id()).matched, 0);
  if (!hooks::allocations_hooked()) return;  // a sanitizer's allocator: nothing to count
  // and the counter does see the buffer when the trace is on
  sam_trace_on = true;
  th::Capture cap;
  sam_hex_trace("cmd", data.data(), 1);
  cap.stop();
  sam_trace_on = false;
  EXPECT_EQ(hooks::alloc_counts(callocs.id()).matched, 1);
}

TEST_F(SamLink, TransceiveTracesCommandAndReply) {
  sam_trace_on = true;
  const Bytes reply = reply_frame(0x03, 1, {0x01});
  answer(6, {reply});
  th::Capture cap;
  uint8_t buf[64] = {};
  EXPECT_EQ(sam_transceive(kDetect1, 6, buf, sizeof buf, 1000), 7);
  cap.stop();
  std::vector<std::string> texts;
  for (const auto &l : cap.log()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"cmd[6]", "1D 03 01 00 00 1F ", "ack[7]",
                                             hex_of(reply, 0, 7)}));
}

}  // namespace
