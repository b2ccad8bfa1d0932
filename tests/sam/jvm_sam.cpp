// The contact card reader natives through a real JVM, against the simulated
// reader and its neighbours on /dev/ttyS0../dev/ttyS9 in the sandbox.
//
// Rules on the C library's calls (sim/hooks) read back the reply wait (held
// until the simulated reader has answered: terminal::serve_line), count input
// flushes and fail a port's settings writes; allocation rules see that a
// trace that is off obtains no memory and fail a frame buffer.
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card_reader.h"  // sam_ports: the program's one set of card reader ports
#include "harness.h"
#include "hooks.h"
#include "reply_shapes.h"
#include "sam_sim.h"

namespace {

// A set-up reader keeps its port and the eventfd through which a deinit ends
// the waits of the calls in progress.
constexpr int kReaderFds = 2;

// 24643 is 3 x 8214 + 1: the trace writes each byte as two hex digits and a space, so this holds
// the dump of the longest frame and one character more. SetUp recognises the trace's allocations
// by this size alone.
constexpr size_t kTraceText = 24643;  // the trace's text buffer
// 5 header bytes, up to 8208 bytes of APDU or response, and the check byte make 8214.
constexpr size_t kFrameBuffer = 8214;

// Input flushes (TCFLSH with TCIFLUSH) among a rule's calls.
int input_flushes(int rule) {
  int n = 0;
  // For an ioctl the recorded arg is the request and value its argument. The flush made while a
  // port is set up uses TCIOFLUSH and is therefore not counted.
  for (const hooks::Call &c : hooks::calls(rule))
    if (c.kind == hooks::kIoctl && c.arg == static_cast<long>(TCFLSH) && c.value == TCIFLUSH) ++n;
  return n;
}

// Builds a rule that records calls and changes none of their results. kinds is a bit mask, so
// several kinds can be joined with |.
hooks::Hooks traced(unsigned kinds) {
  hooks::Hooks h;
  h.trace = kinds;
  return h;
}

using Bytes = std::vector<uint8_t>;
using sam_sim::Card;
using sam_sim::Fault;
using sam_sim::Kind;
using sam_sim::PortSetup;

// The results are spelled out as numbers instead of being taken from the library's header, so a
// renumbering there makes these tests fail.
constexpr int kNotFound = -1000, kBadArg = -1001, kNotOpen = -1002, kBadSlot = -1003,
              kRead = -1005, kReplyCmd = -1007, kChecksum = -1008, kNoCard = -1010,
              kOpenStatus = -1011, kLowLevel = -1012;

// The pauses that end a reply: SAM_GUARD_MS after one complete by its own
// length field and check byte, SAM_SILENCE_MS after any other. A time-out
// counted from a deadline on the library's clock of whole milliseconds may
// be a millisecond short.
constexpr long kGuardUs = 2000, kSilenceUs = 100000, kTickUs = 1000;

// The default model begins with the six characters the search looks for, so only tests about other
// devices need to pass one.
PortSetup port(Kind kind, const std::string &model = "FH19CR-S2") {
  PortSetup p;
  p.kind = kind;
  p.model = model;
  return p;
}

// Fills the list up to the simulator's port count with default PortSetup entries; a longer list
// would be cut. Tests name only the ports they care about, counted from /dev/ttyS0.
std::vector<PortSetup> ports(std::vector<PortSetup> first) {
  first.resize(sam_sim::kPorts);
  return first;
}

// A card that is present and has this ATR; all other fields keep their defaults until a test
// changes them.
Card card_with(const Bytes &atr) {
  Card c;
  c.present = true;
  c.atr = atr;
  return c;
}

// Fixture around the natives. A test starts the simulator and the search with init() or ready(),
// calls the natives through the short wrappers, then compares two records: the frames the
// simulator received (traffic) and the log lines since the last mark (logged). The library's state
// and the simulator are shared by the whole process, so TearDown has to undo both.
class Sam : public th::JvmTest {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    th::JvmTest::SetUp();
    // The watch is set before a test makes its first native call, so the count covers the search
    // too. With malloc left out, it counts calloc blocks of the trace's size.
    hooks::Alloc text;
    text.malloc = false;
    text.size = kTraceText;
    trace_text = hooks::watch_alloc(text);
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped the test for want of a sandbox, and then there is
    // nothing to undo.
    if (!th::sandbox_active()) return;
    // The reader is released while the simulator's ports still exist; the simulator is stopped
    // after that.
    call_void(nativeSamDeinit);
    // The trace switch survives a deinit, so left on it would add lines to the log that the next
    // test compares.
    if (trace_was_on) call_void(nativeSamDebubOn, JNI_FALSE);
    sam_ports.stop();
    th::JvmTest::TearDown();
  }

  // Starts the simulator and searches; fds_sim counts the descriptors with
  // the simulator's ports in place.
  jint init(const std::vector<PortSetup> &setup) {
    sam_ports.start(sam_sim::Config{setup});
    // Taken between the start of the simulator and the search, so whatever is open above this
    // count later is held by the library.
    fds_sim = th::count_open_fds();
    return call_int(nativeSamInit);
  }
  // The reader alone on /dev/ttyS0, cards present in both slots.
  void ready() {
    // A failed ASSERT here returns from ready() only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_EQ(init(ports({port(Kind::kReader)})), 0);
    // The simulator numbers cards by the slot byte in the frame: card 1 is slot 1, card 0 is slot
    // 2.
    sam_ports.set_card(0, card_with({0x3B, 0x00}));
    sam_ports.set_card(1, card_with({0x3B, 0x00}));
    // Drops the search's own query and, with mark() below, its log lines, so a test sees just what
    // it caused itself.
    sam_ports.clear_received();
    mark();
  }
  void deinit() { call_void(nativeSamDeinit); }
  void trace(bool on) {
    // Stays true after trace(false). TearDown may then switch the trace off a second time, which
    // costs nothing, but it cannot miss a test that failed halfway.
    trace_was_on = trace_was_on || on;
    call_void(nativeSamDebubOn, on ? JNI_TRUE : JNI_FALSE);
  }
  jint open(jint slot, jint param, jbyteArray atr) { return call_int(nativeSamCardOpen, slot, param, atr); }
  void close(jint slot) { call_void(nativeSamCardClose, slot); }
  jint detect(jint slot) { return call_int(nativeSamCardDetect, slot); }
  // Takes the length apart from the array, so tests can pass a null array or a length that does
  // not match it.
  jint exchange(jint slot, jbyteArray apdu, jint len, jbyteArray resp, jint size, jint timeout) {
    return call_int(nativeSamCardExchange, slot, apdu, len, resp, size, timeout);
  }
  jint exchange(jint slot, const Bytes &apdu, jbyteArray resp = nullptr, jint size = 0,
                jint timeout = 0) {
    // The local reference is released after the call, so tests that exchange in a loop do not pile
    // up references in the JVM's local table.
    jbyteArray a = th::new_byte_array(env, apdu);
    const jint r = exchange(slot, a, static_cast<jint>(apdu.size()), resp, size, timeout);
    env->DeleteLocalRef(a);
    return r;
  }

  // Log lines since the last mark().
  void mark() { mark_ = log_so_far().size(); }
  // mark_ is a count of lines, so this returns the entries from that index on. Each becomes its
  // priority letter, a space and the text, as in "E read timeout".
  std::vector<std::string> logged() {
    const auto all = log_so_far();
    std::vector<std::string> out;
    for (size_t i = mark_; i < all.size(); ++i)
      out.push_back(std::string(1, all[i].priority) + " " + all[i].text);
    return out;
  }
  // Frames received as "port:hex".
  static std::vector<std::string> traffic() {
    std::vector<std::string> out;
    // A frame 1D 03 received on port 0 becomes "0:1D03". Entries keep the simulator's order, so
    // comparing the whole list checks the order of the commands too.
    for (const auto &r : sam_ports.received()) {
      std::string s = std::to_string(r.port) + ":";
      char h[4];
      for (uint8_t b : r.frame) {
        snprintf(h, sizeof h, "%02X", b);
        s += h;
      }
      out.push_back(s);
    }
    return out;
  }

  // The trace's text buffers obtained so far.
  int trace_callocs() { return hooks::alloc_counts(trace_text.id()).matched; }

  int fds_sim = 0;
  size_t mark_ = 0;
  bool trace_was_on = false;
  // Kept as a member so that the rule lasts for the whole test. Tests compare two readings of its
  // count instead of expecting zero.
  hooks::Scoped trace_text;
};

// The last byte is the XOR of the others: 1F ^ 52 = 4D here, and 1D ^ 72 = 6F for query B.
const char kQueryA[] = "1F520000004D";
const char kQueryB[] = "1D720000006F";

// ---- the search ----------------------------------------------------------------

TEST_F(Sam, NoReaderTriesAllTenPortsInOrderAndLeavesNoneOpen) {
  std::vector<PortSetup> silent(sam_sim::kPorts, port(Kind::kSilent));
  mark();
  EXPECT_EQ(init(silent), kNotFound);
  std::vector<std::string> expect;
  // A silent port gets both queries before the next one is tried, which makes 20 frames for the
  // ten ports.
  for (int u = 0; u < sam_sim::kPorts; ++u) {
    expect.push_back(std::to_string(u) + ":" + kQueryA);
    expect.push_back(std::to_string(u) + ":" + kQueryB);
  }
  EXPECT_EQ(traffic(), expect);
  // the probes' time-outs are silent
  EXPECT_EQ(logged(), std::vector<std::string>{"I reader no found"});
  EXPECT_EQ(th::count_open_fds(), fds_sim);
  // sam_fd is 0 again: the card operations refuse
  EXPECT_EQ(detect(1), kNotOpen);

  mark();
  EXPECT_EQ(init(ports({})), kNotFound);
  EXPECT_EQ(logged(), std::vector<std::string>{"I reader no found"});
}

TEST_F(Sam, ReaderFoundBehindOtherDevices) {
  mark();
  ASSERT_EQ(init(ports({port(Kind::kAbsent), port(Kind::kSilent),
                        port(Kind::kOtherModel, "PX80-RCPT"), port(Kind::kSilent),
                        port(Kind::kReader), port(Kind::kReader)})),
            0);
  // Port 0 is absent and is passed over without a frame. Port 5 holds a reader as well but is not
  // queried, because the search stops at the first match on port 4.
  EXPECT_EQ(traffic(), (std::vector<std::string>{
                           std::string("1:") + kQueryA, std::string("1:") + kQueryB,
                           std::string("2:") + kQueryA,  // another model: no query B
                           std::string("3:") + kQueryA, std::string("3:") + kQueryB,
                           std::string("4:") + kQueryA}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"I model:PX80-RCPT", "I not card reader",
                                                "I model:FH19CR-S2"}));
  // Two descriptors remain for the reader on port 4, so the ports that were probed and rejected
  // before it have been closed.
  EXPECT_EQ(th::count_open_fds(), fds_sim + kReaderFds);
  deinit();
  EXPECT_EQ(th::count_open_fds(), fds_sim);
}

TEST_F(Sam, PortAttributesChangeOnlyWhatTheReaderNeeds) {
  sam_ports.start(sam_sim::Config{ports({port(Kind::kReader)})});
  struct termios before;
  ASSERT_TRUE(sam_ports.port_termios(0, &before));
  // flags that must go, and flags that must stay, whatever the line had
  before.c_iflag |= IXON | IXOFF | ICRNL | INLCR | ISTRIP | IMAXBEL;
  before.c_oflag |= OPOST | ONLCR;
  before.c_cflag |= HUPCL | CLOCAL | CREAD | PARODD;
  before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHOK | NOFLSH;
  before.c_cc[VINTR] = 0x07;
  ASSERT_TRUE(sam_ports.set_port_termios(0, before));
  ASSERT_TRUE(sam_ports.port_termios(0, &before));  // as the line keeps them
  std::vector<hooks::Call> calls;
  {
    // The rule ends with this block, so its calls are copied out before the closing brace. It
    // watches one thread, which keeps the simulator's own terminal calls out unless they run on
    // this thread.
    hooks::Scoped watch(hooks::on_thread(traced(hooks::kIoctl)));
    ASSERT_EQ(call_int(nativeSamInit), 0);
    calls = hooks::calls(watch.id());
  }
  // its terminal requests: TCGETS, TCSETS, then TCFLSH with TCIOFLUSH
  std::string requests;
  struct termios r {};
  for (const hooks::Call &c : calls) {
    if (c.arg == static_cast<long>(TCGETS)) requests += 'G';
    if (c.arg == static_cast<long>(TCSETS)) {
      requests += 'S';
      r = c.termios;
    }
    if (c.arg == static_cast<long>(TCFLSH) && c.value == TCIOFLUSH) requests += 'F';
  }
  // The attributes are read, changed and written once, and the flush comes last, so bytes that
  // arrived under the old settings are dropped too.
  EXPECT_EQ(requests, "GSF");
  // The mask clears break, parity-marking and strip handling, the CR/NL translations and software
  // flow control. IGNPAR, IUCLC, IMAXBEL and the bits above are kept.
  EXPECT_EQ(r.c_iflag, before.c_iflag & 0xFFFFE204u);
  // Clearing OPOST alone turns output processing off, so ONLCR may stay set without effect.
  EXPECT_EQ(r.c_oflag, before.c_oflag & 0xFFFFFFFEu);
  // The mask clears the speed, character size, second stop bit, PARENB and CRTSCTS; 0x1032 then
  // sets B115200 (0x1002) and CS8 (0x30). PARODD survives but means nothing while PARENB is off.
  EXPECT_EQ(r.c_cflag, (before.c_cflag & 0x7FFFEE80u) | 0x1032u);
  // 0x805B is ISIG, ICANON, ECHO, ECHOE, ECHONL and IEXTEN.
  EXPECT_EQ(r.c_lflag, before.c_lflag & ~0x805Bu);
  // With VMIN 0 and VTIME 1 a read returns after at most a tenth of a second even if no byte
  // arrives.
  EXPECT_EQ(r.c_cc[VTIME], 1);
  EXPECT_EQ(r.c_cc[VMIN], 0);
  // ICANON and ISIG are off, so the other control characters do not matter. This one shows they
  // are carried over and not zeroed.
  EXPECT_EQ(r.c_cc[VINTR], 0x07);
  // kept: the modem and receiver flags, odd parity, the other local flags
  EXPECT_EQ(r.c_cflag & (HUPCL | CLOCAL | CREAD | PARODD), HUPCL | CLOCAL | CREAD | PARODD);
  EXPECT_EQ(r.c_iflag & IMAXBEL, static_cast<tcflag_t>(IMAXBEL));
  EXPECT_EQ(r.c_lflag & (ECHOK | NOFLSH), static_cast<tcflag_t>(ECHOK | NOFLSH));
  EXPECT_EQ(r.c_oflag & ONLCR, static_cast<tcflag_t>(ONLCR));
}

TEST_F(Sam, ReaderAnsweringOnlyQueryB) {
  // Query A runs into its time-out on this port, and query B must then go to the same port before
  // the search moves on.
  PortSetup b_only = port(Kind::kReader);
  b_only.answers_a = false;
  EXPECT_EQ(init(ports({b_only})), 0);
  EXPECT_EQ(traffic(), (std::vector<std::string>{std::string("0:") + kQueryA,
                                                std::string("0:") + kQueryB}));
}

TEST_F(Sam, ModelMustBeginWithTheSixCharacters) {
  // The rejected models are one character short, have one of the six characters replaced by X,
  // each position in turn, or are in lower case. Text after the six characters does not matter.
  const struct {
    const char *model;
    bool accepted;
  } cases[] = {{"FH19CR", true},  {"FH19CR-S2X", true}, {"FH19C", false}, {"XH19CR", false},
               {"FX19CR", false}, {"FHX9CR", false},    {"FH1XCR", false}, {"FH19XR", false},
               {"FH19CX", false}, {"fh19cr", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.model);
    mark();
    EXPECT_EQ(init(ports({port(Kind::kReader, c.model)})), c.accepted ? 0 : kNotFound);
    const auto log = logged();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0], std::string("I model:") + c.model);
    if (!c.accepted) {
      EXPECT_EQ(log, (std::vector<std::string>{std::string("I model:") + c.model,
                                               "I not card reader", "I reader no found"}));
    }
    EXPECT_EQ(th::count_open_fds(), fds_sim + (c.accepted ? kReaderFds : 0));
    // Also called after a failed search, where it has to leave the descriptor count as it is.
    deinit();
    EXPECT_EQ(th::count_open_fds(), fds_sim);
  }
}

TEST_F(Sam, PortWithoutTerminalAttributesEndsTheSearch) {
  mark();
  // A port that opens but has no terminal attributes stops the search, so the reader behind it is
  // not found. An absent port, in contrast, is merely skipped.
  EXPECT_EQ(init(ports({port(Kind::kSilent), port(Kind::kNotTerminal), port(Kind::kReader)})),
            kNotFound);
  EXPECT_EQ(traffic(), (std::vector<std::string>{std::string("0:") + kQueryA,
                                                std::string("0:") + kQueryB}));
  EXPECT_EQ(logged(), std::vector<std::string>{"I reader no found"});
  EXPECT_EQ(th::count_open_fds(), fds_sim);
}

TEST_F(Sam, PortWhoseSettingsCannotBeWrittenEndsTheSearch) {
  // Left as it was, the port is cooked: the reply read would wait for a newline.
  sam_ports.start(sam_sim::Config{ports({port(Kind::kSilent), port(Kind::kReader), port(Kind::kReader)})});
  fds_sim = th::count_open_fds();
  mark();
  hooks::Hooks unsettable;
  unsettable.tcsets_fail = -1;
  jint r = 0;
  {
    // The rule covers the second port only and ends with the block, so the search further down
    // runs on the same ports without it.
    hooks::Scoped second(hooks::on_path("/dev/ttyS1", unsettable));
    ASSERT_NE(second.id(), 0);
    r = call_int(nativeSamInit);
  }
  EXPECT_EQ(r, kNotFound);
  EXPECT_EQ(traffic(), (std::vector<std::string>{std::string("0:") + kQueryA,
                                                std::string("0:") + kQueryB}));
  EXPECT_EQ(logged(), std::vector<std::string>{"I reader no found"});
  EXPECT_EQ(th::count_open_fds(), fds_sim);
  // the same ports with settings that can be written: the reader on the second
  sam_ports.clear_received();
  // The simulator was not restarted, so finding the reader now shows that the refused settings
  // write alone ended the first search.
  EXPECT_EQ(call_int(nativeSamInit), 0);
  EXPECT_EQ(traffic(), (std::vector<std::string>{
                           std::string("0:") + kQueryA, std::string("0:") + kQueryB,
                           std::string("1:") + kQueryA}));
}

TEST_F(Sam, ModelLengthAbove16IsTracedNotTaken) {
  trace(true);
  // 1D 52 00 00 20 and ten characters: the length field claims 32
  Bytes reply = {0x1D, 0x52, 0x00, 0x00, 0x20, 'F', 'H', '1', '9', 'C', 'R', '-', 'S', '2', 'X'};
  uint8_t x = 0;
  // The reply gets a correct check byte so that it passes verification and its length field is
  // what gets judged.
  for (uint8_t b : reply) x ^= b;
  reply.push_back(x);
  sam_ports.start(sam_sim::Config{ports({port(Kind::kReader)})});
  sam_ports.set_raw_reply(reply);
  mark();
  EXPECT_EQ(call_int(nativeSamInit), kNotFound);
  const auto log = logged();
  const std::vector<std::string> model_trace = {"I model:[10]",
                                                "I 46 48 31 39 43 52 2D 53 32 58 "};
  // The trace also logs the query and the whole reply, so the two model lines are looked for as
  // neighbours anywhere in the log. The count 10 comes from the 16 bytes received less 6, not from
  // the 32 claimed.
  EXPECT_NE(std::search(log.begin(), log.end(), model_trace.begin(), model_trace.end()),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "I not card reader"), log.end());
  for (const auto &l : log) EXPECT_EQ(l.find("I model:F"), std::string::npos) << l;
  // The reply to query A was verified, so query B is not sent although the model was unusable.
  EXPECT_EQ(traffic(), std::vector<std::string>{std::string("0:") + kQueryA});
}

TEST_F(Sam, MissingFrameBufferMeansNotFound) {
  // Fails the first matching allocation, then the second. The second pass also checks that the
  // send buffer's failure was not what ended the search.
  for (int which : {1, 2}) {
    SCOPED_TRACE(which == 1 ? "send buffer" : "receive buffer");
    mark();
    sam_ports.start(sam_sim::Config{ports({port(Kind::kReader)})});
    fds_sim = th::count_open_fds();
    hooks::Alloc frame;
    frame.calloc = false;
    frame.size = kFrameBuffer;
    frame.this_thread = true;
    frame.fail = which;
    hooks::Scoped frames(hooks::watch_alloc(frame));
    ASSERT_NE(frames.id(), 0) << "the allocator is not the program's to watch";
    EXPECT_EQ(call_int(nativeSamInit), kNotFound);
    // The count equals the number of the failed allocation: nothing more is requested once one has
    // failed.
    EXPECT_EQ(hooks::alloc_counts(frames.id()).matched, which);
    // The model line comes first because the frame buffers are obtained after a reader has been
    // recognised. The port must still be closed and the search reported as failed.
    EXPECT_EQ(logged(), (std::vector<std::string>{"I model:FH19CR-S2", "I reader no found"}));
    EXPECT_EQ(th::count_open_fds(), fds_sim);
    EXPECT_EQ(detect(1), kNotOpen);
  }
  // and the next search obtains both again
  ASSERT_EQ(call_int(nativeSamInit), 0);
  sam_ports.set_card(1, card_with({0x3B, 0x00}));
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}), 2);
}

TEST_F(Sam, SecondInitReleasesTheFirstPort) {
  const auto setup = ports({port(Kind::kSilent), port(Kind::kReader)});
  ASSERT_EQ(init(setup), 0);
  const int fds = th::count_open_fds();
  EXPECT_EQ(fds, fds_sim + kReaderFds);
  mark();
  // No deinit comes before this. An unchanged descriptor count means that the first port and its
  // eventfd were closed before or while the new ones were opened.
  ASSERT_EQ(call_int(nativeSamInit), 0);
  EXPECT_EQ(th::count_open_fds(), fds);
  // searching again, the probe of the silent port still times out silently
  EXPECT_EQ(logged(), std::vector<std::string>{"I model:FH19CR-S2"});
  sam_ports.set_card(1, card_with({0x3B, 0x00}));
  EXPECT_EQ(detect(1), 1);
}

TEST_F(Sam, WithoutReaderNothingIsSent) {
  jbyteArray atr = env->NewByteArray(64);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "never set up" : "after deinit");
    if (pass == 1) {
      ASSERT_EQ(init(ports({port(Kind::kReader)})), 0);
      deinit();
      sam_ports.clear_received();
    }
    mark();
    EXPECT_EQ(open(1, 0, atr), kNotOpen);
    // Slot 3 is invalid, yet the answer is kNotOpen: the check for a set-up reader comes before
    // the slot check. The exchange with time-out -1 below shows the same for the arguments.
    EXPECT_EQ(open(3, 0, atr), kNotOpen);
    close(1);
    EXPECT_EQ(detect(2), kNotOpen);
    EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}), kNotOpen);
    EXPECT_EQ(exchange(1, nullptr, 0, nullptr, 0, -1), kNotOpen);
    EXPECT_TRUE(logged().empty());
    // Gives the simulator time to take in whatever was sent; without it an empty list could just
    // mean that a frame had not been read yet.
    ASSERT_TRUE(sam_ports.settle());
    EXPECT_TRUE(traffic().empty());
    // fds_sim is set by init(), so it has no meaning in the first pass.
    if (pass == 1) {
      EXPECT_EQ(th::count_open_fds(), fds_sim);
    }
  }
}

// ---- card operations -------------------------------------------------------

TEST_F(Sam, CommandFramesForEachSlot) {
  ASSERT_NO_FATAL_FAILURE(ready());
  close(1);
  close(2);
  EXPECT_EQ(detect(1), 1);
  EXPECT_EQ(detect(2), 1);
  jbyteArray atr = env->NewByteArray(64);
  EXPECT_EQ(open(1, 0x01020304, atr), 0);
  EXPECT_EQ(open(2, -2, atr), 0);
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}), 2);
  // Slot 1 is sent as 01 and slot 2 as 00. The open parameter follows the length 0004, high byte
  // first, so -2 goes out as FFFFFFFE and the check byte is 1D ^ 01 ^ 00 ^ 00 ^ 04 ^ FF ^ FF ^ FF
  // ^ FE = 19.
  EXPECT_EQ(traffic(), (std::vector<std::string>{
                           "0:1D020100001E", "0:1D020000001F", "0:1D030100001F", "0:1D030000001E",
                           "0:1D0101000401020304" "1D", "0:1D01000004FFFFFFFE" "19",
                           "0:1D0401000400A40400BC"}));
}

TEST_F(Sam, BadSlotsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(ready());
  jbyteArray atr = env->NewByteArray(64);
  // 0x10001 has the low 16 bits of slot 1, so it would be accepted if the slot were narrowed
  // before the check.
  for (jint slot : {0, 3, -1, 0x10001}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(open(slot, 0, atr), kBadSlot);
    close(slot);
    EXPECT_EQ(detect(slot), kBadSlot);
    EXPECT_EQ(exchange(slot, Bytes{0x00, 0xA4, 0x04, 0x00}), kBadSlot);
    // the slot is checked before the time-out and the APDU
    EXPECT_EQ(exchange(slot, nullptr, 0, nullptr, 0, -1), kBadSlot);
  }
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(detect(1), 1);
  // Only the detect's frame is there; a frame sent for a bad slot would stand before it.
  EXPECT_EQ(traffic(), std::vector<std::string>{"0:1D030100001F"});
}

TEST_F(Sam, OpenGivesTheProtocolAndCopiesLengthAndAtr) {
  ASSERT_NO_FATAL_FAILURE(ready());
  const Bytes atr12 = {0x3B, 0x8A, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03, 0x00};
  // The result is the protocol in the low half of the ATR's first TD byte, 0 when there is none.
  // In 3B 90 11 81, T0 = 90 announces TA1 (11) and TD1 (81), which gives 1. The 12-byte ATR has
  // TD1 = 80, so the 01 after it does not count.
  const struct {
    const char *what;
    Bytes atr;
    int expect;
  } cases[] = {
      {"3B 00", {0x3B, 0x00}, 0},
      {"3B 80 01", {0x3B, 0x80, 0x01}, 1},
      {"3B 90 11 81", {0x3B, 0x90, 0x11, 0x81}, 1},
      {"3B 90 11 80", {0x3B, 0x90, 0x11, 0x80}, 0},
      {"12 bytes", atr12, 0},
  };
  for (const auto &c : cases) {
    for (int slot : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + " slot " + std::to_string(slot));
      sam_ports.set_card(slot == 1 ? 1 : 0, card_with(c.atr));
      jbyteArray atr = th::new_byte_array(env, Bytes(32, 0xEE));
      EXPECT_EQ(open(slot, 0, atr), c.expect);
      // The array receives the length as two bytes, high byte first, then the ATR. For 3B 00 that
      // is 00 02 3B 00, and the remaining 28 bytes must keep their EE.
      Bytes expect(32, 0xEE);
      expect[0] = 0;
      expect[1] = static_cast<uint8_t>(c.atr.size());
      std::copy(c.atr.begin(), c.atr.end(), expect.begin() + 2);
      EXPECT_EQ(th::byte_array(env, atr), expect);
      env->DeleteLocalRef(atr);
    }
  }
  // no array: the result alone
  sam_ports.set_card(1, card_with({0x3B, 0x80, 0x01}));
  EXPECT_EQ(open(1, 0, nullptr), 1);
}

TEST_F(Sam, OpenStatusErrorsLeaveTheArray) {
  ASSERT_NO_FATAL_FAILURE(ready());
  Card refusing = card_with({0x3B, 0x00});
  refusing.open_status = 0xE5;
  sam_ports.set_card(1, refusing);
  sam_ports.set_card(0, Card());  // slot 2 empty: the reader answers E1
  for (int slot : {1, 2}) {
    SCOPED_TRACE(slot);
    jbyteArray atr = th::new_byte_array(env, Bytes(16, 0xEE));
    EXPECT_EQ(open(slot, 0, atr), kOpenStatus);
    // The EE filling must be intact: on an error not even the length bytes are written.
    EXPECT_EQ(th::byte_array(env, atr), Bytes(16, 0xEE));
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(Sam, AtrArrayTooShortLeavesThePlatformException) {
  ASSERT_NO_FATAL_FAILURE(ready());
  allow_exceptions = true;
  sam_ports.set_card(1, card_with({0x3B, 0x80, 0x01}));
  // Three bytes have room for the two length bytes but not for the three ATR bytes after them.
  jbyteArray atr = env->NewByteArray(3);
  // (with an exception pending, Java never sees the native's result)
  open(1, 0, atr);
  EXPECT_EQ(thrown, "java.lang.ArrayIndexOutOfBoundsException");
}

TEST_F(Sam, DetectResults) {
  ASSERT_NO_FATAL_FAILURE(ready());
  Card powered = card_with({0x3B, 0x00});
  powered.presence_status = 0x03;
  sam_ports.set_card(1, powered);
  sam_ports.set_card(0, Card());
  // The status byte of the reply is itself the result, so a present card can give values other
  // than 1.
  EXPECT_EQ(detect(1), 3);
  EXPECT_EQ(detect(2), kNoCard);
  Card faulty = powered;
  faulty.lowlevel = 0xE2;
  sam_ports.set_card(1, faulty);
  EXPECT_EQ(detect(1), kNoCard);
  // E3 in a reply of another length is a status like any other
  sam_ports.set_raw_reply(sam_sim::frame(0x03, 1, {0xE3, 0x00}));
  EXPECT_EQ(detect(1), 0xE3);
  EXPECT_TRUE(logged().empty());
}

TEST_F(Sam, LinkFaultsReachJava) {
  ASSERT_NO_FATAL_FAILURE(ready());
  // Both splits stay below the 100 ms of silence that ends a reply, so the two parts are read as
  // one.
  const struct {
    const char *what;
    Fault fault;
    int ms;
    int expect;
  } cases[] = {
      {"wrong command code", Fault::kWrongCmd, 0, kReplyCmd},
      {"wrong check byte", Fault::kWrongCheck, 0, kChecksum},
      {"one byte", Fault::kOneByte, 0, kReplyCmd},
      {"split by 40 ms", Fault::kSplit, 40, 1},
      {"split by 60 ms", Fault::kSplit, 60, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sam_ports.set_fault(c.fault, c.ms);
    EXPECT_EQ(detect(1), c.expect);
  }
  EXPECT_TRUE(logged().empty());
  // A fault is used up by one command: the detect at the end of the test is answered without the
  // fault being reset.
  sam_ports.set_fault(Fault::kNoReply);
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, nullptr, 0, 20), kRead);
  EXPECT_EQ(logged(), std::vector<std::string>{"E read timeout"});
  // a failed operation leaves the reader set up
  EXPECT_EQ(detect(1), 1);
}

TEST_F(Sam, LateReplyIsDiscardedBeforeTheNextCommand) {
  ASSERT_NO_FATAL_FAILURE(ready());
  sam_ports.set_fault(Fault::kLate);
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, nullptr, 0, 30), kRead);
  EXPECT_EQ(logged(), std::vector<std::string>{"E read timeout"});
  ASSERT_TRUE(sam_ports.settle());  // the late reply is on the line now
  // Watching starts after the time-out, so the count holds just the flushes made for the commands
  // below.
  hooks::Scoped reader(hooks::on_path("/dev/ttyS0", traced(hooks::kIoctl)));
  // Without the flush this detect would read the late exchange reply, whose command code is 04,
  // and fail with kReplyCmd.
  EXPECT_EQ(detect(1), 1);
  EXPECT_EQ(input_flushes(reader.id()), 1);
  // the reply cleared the flag: no more discarding
  EXPECT_EQ(detect(2), 1);
  close(1);
  EXPECT_EQ(input_flushes(reader.id()), 1);
}

TEST_F(Sam, CardOpenDiscardsNothingAfterATimeOut) {
  ASSERT_NO_FATAL_FAILURE(ready());
  sam_ports.set_fault(Fault::kLate);
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, nullptr, 0, 30), kRead);
  ASSERT_TRUE(sam_ports.settle());
  hooks::Scoped reader(hooks::on_path("/dev/ttyS0", traced(hooks::kIoctl)));
  // the late exchange reply is taken for the open's answer
  EXPECT_EQ(open(1, 0, nullptr), kReplyCmd);
  EXPECT_EQ(input_flushes(reader.id()), 0);
}

TEST_F(Sam, ExchangeArgumentChecks) {
  ASSERT_NO_FATAL_FAILURE(ready());
  jbyteArray apdu = th::new_byte_array(env, Bytes(16, 0x00));
  // Longer than the 8209 bytes asked for, so it is the length limit that refuses the call and not
  // the array's bounds.
  jbyteArray big = env->NewByteArray(8300);
  // A null log means that nothing may be logged. The last row is wrong in three ways, and its
  // silence shows that the time-out is checked before the APDU and its length.
  const struct {
    const char *what;
    jbyteArray apdu;
    jint len;
    jint timeout;
    const char *log;
  } cases[] = {
      {"time-out -1", apdu, 4, -1, nullptr},
      {"time-out -3000", apdu, 4, -3000, nullptr},
      {"no APDU", nullptr, 4, 0, "E apdu is NULL"},
      {"3 bytes", apdu, 3, 0, "E apdu too short"},
      {"0 bytes", apdu, 0, 0, "E apdu too short"},
      {"negative", apdu, -8, 0, "E apdu too short"},
      {"8,209 bytes", big, 8209, 0, "E apdu too long"},
      {"time-out checked first", nullptr, 3, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mark();
    EXPECT_EQ(exchange(1, c.apdu, c.len, nullptr, 0, c.timeout), kBadArg);
    if (c.log)
      EXPECT_EQ(logged(), std::vector<std::string>{c.log});
    else
      EXPECT_TRUE(logged().empty());
  }
  ASSERT_TRUE(sam_ports.settle());
  EXPECT_TRUE(traffic().empty());
}

TEST_F(Sam, ApduArrayShorterThanItsLengthSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(ready());
  allow_exceptions = true;
  jbyteArray apdu = th::new_byte_array(env, {0x00, 0xA4, 0x04, 0x00, 0x00});
  // Ten bytes are asked of a five-byte array. The copy raises the exception, and no part of a
  // frame may go out after that.
  exchange(1, apdu, 10, nullptr, 0, 0);
  EXPECT_EQ(thrown, "java.lang.ArrayIndexOutOfBoundsException");
  ASSERT_TRUE(sam_ports.settle());
  EXPECT_TRUE(traffic().empty());
}

TEST_F(Sam, ShortestAndLongestApdu) {
  ASSERT_NO_FATAL_FAILURE(ready());
  jbyteArray resp = env->NewByteArray(8208);
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, resp, 8208, 0), 2);
  EXPECT_EQ(traffic(), std::vector<std::string>{"0:1D0401000400A40400BC"});

  // The APDU's pattern mixes in the high byte of the index, so its 256-byte blocks differ and a
  // block lost or repeated on the way would show.
  Bytes apdu(8208), answer(8208);
  for (size_t i = 0; i < apdu.size(); ++i) {
    apdu[i] = static_cast<uint8_t>(i ^ (i >> 8));
    answer[i] = static_cast<uint8_t>(0xFF - (i & 0xFF));
  }
  Card c = card_with({0x3B, 0x00});
  c.responses = {answer};
  // Card 0 is slot 2, the slot of the exchange below.
  sam_ports.set_card(0, c);
  sam_ports.clear_received();
  // 8,214 reply bytes fill the receive buffer exactly
  EXPECT_EQ(exchange(2, apdu, resp, 8208, 0), 8208);
  EXPECT_EQ(th::byte_array(env, resp), answer);
  const auto got = sam_ports.received();
  ASSERT_EQ(got.size(), 1u);
  // length 0x2010 (8,208)
  EXPECT_EQ(got[0].frame, sam_sim::frame(sam_sim::kCmdExchange, 0, apdu));
  EXPECT_TRUE(logged().empty());
}

TEST_F(Sam, ReplyWaitFollowsTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(ready());
  // The time-out is given in milliseconds and traced in microseconds; 0 stands for the default of
  // 3000 ms.
  const struct {
    jint timeout;
    long wait_us;
  } cases[] = {{0, 3000000}, {250, 250000}, {1500, 1500000}};
  // the time-outs of this thread's reply waits while fn runs: each the first
  // wait after a command went out (the waits for a reply's rest follow it)
  auto waits_of = [](auto fn) {
    hooks::Scoped watch(hooks::on_thread(traced(hooks::kWait | hooks::kWrite)));
    fn();
    std::vector<long> us;
    bool after_write = false;
    for (const hooks::Call &c : hooks::calls(watch.id())) {
      // A write, a wait of 3000000 and a wait of 100000 give just 3000000, because the flag falls
      // after the first wait. Negative arguments are left out.
      if (c.kind == hooks::kWait && after_write && c.arg >= 0) us.push_back(c.arg);
      after_write = c.kind == hooks::kWrite;
    }
    return us;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.timeout);
    const auto waits = waits_of(
        [&] { EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, nullptr, 0, c.timeout), 2); });
    EXPECT_EQ(waits, std::vector<long>{c.wait_us});
  }
  // open, close and detect wait 3000 ms
  const auto waits = waits_of([&] {
    EXPECT_EQ(open(1, 0, nullptr), 0);
    close(1);
    EXPECT_EQ(detect(1), 1);
  });
  EXPECT_EQ(waits, (std::vector<long>{3000000, 3000000, 3000000}));
}

TEST_F(Sam, ExchangeResponses) {
  ASSERT_NO_FATAL_FAILURE(ready());
  Card c = card_with({0x3B, 0x00});
  // The responses are used up in this order, one for each exchange, so the calls below must keep
  // the same order and number.
  c.responses = {{0x6A}, Bytes(300, 0x61), {0x90, 0x00}, {}};
  sam_ports.set_card(1, c);

  jbyteArray resp = th::new_byte_array(env, Bytes(256, 0xEE));
  // a 7-byte reply with 6A: a one-byte response, not an error
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xB0, 0x00, 0x00}, resp, 256, 0), 1);
  Bytes expect(256, 0xEE);
  expect[0] = 0x6A;
  EXPECT_EQ(th::byte_array(env, resp), expect);

  // 300 bytes do not fit 256: logged, nothing copied, the length returned
  mark();
  jbyteArray fresh = th::new_byte_array(env, Bytes(256, 0xEE));
  // The full length is returned even though nothing was copied, so a result above the size passed
  // in tells the caller that the array was too small.
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xB0, 0x00, 0x00, 0x00}, fresh, 256, 0), 300);
  EXPECT_EQ(th::byte_array(env, fresh), Bytes(256, 0xEE));
  EXPECT_EQ(logged(), std::vector<std::string>{"E resp buffer size 256 < card response size 300"});

  // no array: the length alone
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xB0, 0x00, 0x00}), 2);
  // an empty response
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xB0, 0x00, 0x00}, fresh, 256, 0), 0);

  // a negative size compares as a huge one: the response fits
  c.responses = {{0x90, 0x00}};
  sam_ports.set_card(1, c);
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xB0, 0x00, 0x00}, fresh, -1, 0), 2);
  EXPECT_EQ(th::byte_array(env, fresh)[0], 0x90);
}

TEST_F(Sam, ExchangeStatusReplies) {
  ASSERT_NO_FATAL_FAILURE(ready());
  Card c = card_with({0x3B, 0x00});
  c.lowlevel = 0xE7;
  sam_ports.set_card(1, c);
  jbyteArray resp = th::new_byte_array(env, Bytes(8, 0xEE));
  EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, resp, 8, 0), kLowLevel);
  EXPECT_EQ(logged(), std::vector<std::string>{"I lowlevel code:E7"});
  // On an error status the response array is left alone, and the code appears in the log only.
  EXPECT_EQ(th::byte_array(env, resp), Bytes(8, 0xEE));

  // verified replies too short to hold a response: a read error, not a length
  const Bytes shorts[] = {{0x04, 0x04}, {0x1D, 0x04, 0x01, 0x18}, {0x1D, 0x04, 0x01, 0x00, 0x18}};
  for (const Bytes &r : shorts) {
    SCOPED_TRACE(r.size());
    sam_ports.set_raw_reply(r);
    EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, resp, 8, 0), kRead);
    EXPECT_EQ(th::byte_array(env, resp), Bytes(8, 0xEE));
  }
}

TEST_F(Sam, TraceSwitch) {
  ASSERT_NO_FATAL_FAILURE(ready());
  trace(true);
  EXPECT_EQ(detect(1), 1);
  trace(false);
  // A traced command logs four lines, a count and a dump for the frame and the same for the reply.
  // Each dump ends in a space.
  EXPECT_EQ(logged(), (std::vector<std::string>{"I debug:on", "I cmd[6]", "I 1D 03 01 00 00 1F ",
                                                "I ack[7]", "I 1D 03 01 00 01 01 1F ",
                                                "I debug:off"}));
  mark();
  // Read after the trace was used, so the count is not zero; what matters is that the calls below
  // do not raise it.
  const int callocs = trace_callocs();
  EXPECT_EQ(detect(1), 1);
  EXPECT_EQ(exchange(1, Bytes(8208, 0x00)), 2);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(trace_callocs(), callocs);

  // the switch outlasts the reader
  trace(true);
  deinit();
  ASSERT_EQ(init(ports({port(Kind::kReader)})), 0);
  // Set after the search, whose own queries are traced too and would add to the count of lines
  // below.
  mark();
  // init() started the simulator anew, so the card is put in again.
  sam_ports.set_card(1, card_with({0x3B, 0x00}));
  EXPECT_EQ(detect(1), 1);
  // These are the four lines of one traced command; there is no "debug:on" among them because the
  // switch was not touched again.
  EXPECT_EQ(logged().size(), 4u);
  EXPECT_GT(trace_callocs(), callocs);
}

// ---- where a reply ends ----------------------------------------------------

uint8_t sam_xor_of(const Bytes &b) {
  uint8_t x = 0;
  for (uint8_t v : b) x ^= v;
  return x;
}

Bytes with(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reply delivered whole, cut in two at `cut` (5 ms apart), or a byte at a
// time (1 ms apart); the waits hold through each pause within it.
enum class Delivery { kWhole, kCut, kTrickled };

std::vector<Bytes> pieces_of(const Bytes &reply, Delivery d, size_t cut) {
  if (d == Delivery::kWhole) return {reply};
  if (d == Delivery::kCut) return {Bytes(reply.begin(), reply.begin() + cut), Bytes(reply.begin() + cut, reply.end())};
  std::vector<Bytes> bytes;
  for (uint8_t b : reply) bytes.push_back({b});
  return bytes;
}

TEST_F(Sam, RepliesEndAtTheGuardOnlyWhenCompleteAndGiveTodaysResults) {
  ASSERT_NO_FATAL_FAILURE(ready());
  enum Op { kExchange, kDetect, kOpen };
  // too short, its check byte matching by chance: 1D 04 01 00 01 61 and their
  // XOR 78 look complete at 7 bytes; the rest, 90 00 and a check over all,
  // follows
  const Bytes false_end = with(sam_test::claiming(0x04, 1, {0x61}), {0x90, 0x00});
  const Bytes status = sam_sim::frame(0x04, 1, {0x90, 0x00});
  Bytes off = status;
  off.back() ^= 0x01;
  const struct {
    const char *what;
    Op op;
    Bytes reply;
    size_t cut;  // where the cut delivery splits it: where its rule turns
    jint expect;
    Bytes response;  // the exchange's response, the open's length bytes and ATR
    bool complete;
  } cases[] = {
      {"complete status", kExchange, status, 4, 2, {0x90, 0x00}, true},
      {"complete 256-byte response", kExchange, sam_sim::frame(0x04, 1, Bytes(256, 0x61)), 200, 256,
       Bytes(256, 0x61), true},
      {"complete detect", kDetect, sam_sim::frame(0x03, 1, {0x01}), 5, 1, {}, true},
      {"complete open", kOpen, sam_sim::frame(0x01, 1, {0x3B, 0x00}), 7, 0, {0x00, 0x02, 0x3B, 0x00}, true},
      {"length field too long", kExchange, sam_test::claiming(0x04, 3, {0x90, 0x00}), 7, 2, {0x90, 0x00}, false},
      {"length field too short", kExchange, sam_test::claiming(0x04, 1, {0x90, 0x00}), 7, 2, {0x90, 0x00}, false},
      {"too short, a check byte that matches, the true rest following", kExchange,
       with(false_end, {sam_xor_of(false_end)}), 7, 4, {0x61, 0x78, 0x90, 0x00}, false},
      {"check byte off", kExchange, off, 7, kChecksum, {}, false},
      {"a byte inside the guard", kExchange, with(status, {0x55}), 8, kChecksum, {}, false},
      // the frame's XOR is 0: a 00 after it passes the check of the whole
      {"a 00 inside the guard", kExchange, with(status, {0x00}), 8, 3, {0x90, 0x00, status.back()}, false},
  };
  for (const auto &c : cases) {
    for (Delivery d : {Delivery::kWhole, Delivery::kCut, Delivery::kTrickled}) {
      SCOPED_TRACE(std::string(c.what) +
                   (d == Delivery::kWhole ? ", whole" : d == Delivery::kCut ? ", cut" : ", trickled"));
      sam_ports.set_raw_pieces(pieces_of(c.reply, d, c.cut), d == Delivery::kCut ? 5 : 1);
      jbyteArray out = th::new_byte_array(env, Bytes(300, 0xEE));
      jint r = 0;
      std::vector<long> ends;
      {
        hooks::Scoped watch(hooks::on_path("/dev/ttyS0", traced(hooks::kWait | hooks::kRead | hooks::kWrite)));
        if (c.op == kExchange) r = exchange(1, Bytes{0x00, 0xB0, 0x00, 0x00}, out, 300, 0);
        if (c.op == kDetect) r = detect(1);
        if (c.op == kOpen) r = open(1, 0, out);
        ends = sam_test::reply_ends(hooks::calls(watch.id()));
      }
      EXPECT_EQ(r, c.expect);
      Bytes want(300, 0xEE);
      std::copy(c.response.begin(), c.response.end(), want.begin());
      EXPECT_EQ(th::byte_array(env, out), want);
      env->DeleteLocalRef(out);
      // the pause that ended the reply
      ASSERT_EQ(ends.size(), 1u);
      const long figure = c.complete ? kGuardUs : kSilenceUs;
      EXPECT_LE(ends[0], figure);
      EXPECT_GE(ends[0], figure - kTickUs);
      // nothing is left for the next command
      EXPECT_EQ(detect(1), 1);
    }
  }
}

TEST_F(Sam, BytesAfterACompleteReplyNeverJoinASuccessfulResponse) {
  ASSERT_NO_FATAL_FAILURE(ready());
  const struct {
    const char *what;
    Bytes stray;
    jint next;  // the detect that follows
  } cases[] = {
      {"a 00", {0x00}, kReplyCmd},
      {"start and the detect's code", {0x1D, 0x03}, kChecksum},
      {"noise", {0x55, 0x55, 0x55}, kReplyCmd},
      {"a whole duplicate of the exchange's reply", sam_sim::frame(0x04, 1, {0x90, 0x00}), kReplyCmd},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    jbyteArray resp = th::new_byte_array(env, Bytes(8, 0xEE));
    EXPECT_EQ(exchange(1, Bytes{0x00, 0xA4, 0x04, 0x00}, resp, 8, 0), 2);
    EXPECT_EQ(th::byte_array(env, resp), (Bytes{0x90, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    env->DeleteLocalRef(resp);
    // the reader sends more once the reply has ended: read with the next reply
    ASSERT_TRUE(sam_ports.send_unasked(0, c.stray));
    EXPECT_EQ(detect(1), c.next);
    // and gone with it
    EXPECT_EQ(detect(1), 1);
  }
}

}  // namespace

