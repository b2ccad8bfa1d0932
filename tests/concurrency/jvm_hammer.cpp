// Many Java threads calling one subsystem's natives at once (init and deinit
// racing the operations, valid and invalid arguments), in a child JVM so that
// a crash is counted instead of ending this test. The simulated devices run
// here; the child inherits the device sandbox. Every round must end with no
// crash, no call hanging, every result one the native documents, and the
// child's descriptors back to where they were.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "mcr_sim.h"
#include "printer_sim.h"
#include "card_reader.h"
#include "sam_sim.h"
#include "watch.h"


namespace {

struct Outcome {
  int rounds = 0;
  int crashes = 0;  // rounds that ended without their summary
  long calls = 0;   // completed calls, crashed rounds included
  int bad = 0;      // results outside the documented ones
  int fd_rounds_off = 0;
  long longest_ms = 0;  // the longest one call took, its wait included
  std::string notes;  // the lines worth showing, of the first failing round
};

// Rounds per case; raise it (TH_HAMMER_ROUNDS) to measure crash rates.
int rounds_wanted() {
  const char *v = getenv("TH_HAMMER_ROUNDS");
  const int n = v != nullptr ? atoi(v) : 0;
  return n > 0 ? n : 1;
}

// The subsystem's natives, comma-separated, from the table of natives.
std::string natives_of(const char *subsystem) {
  std::string names;
  for (const tessaron::NativeRow &n : tessaron::kNatives)
    if (strcmp(n.subsystem, subsystem) == 0) names += (names.empty() ? "" : ",") + std::string(n.name);
  return names;
}

long last_progress(const std::string &out) {
  long n = 0;
  for (size_t at = out.find("progress "); at != std::string::npos;
       at = out.find("progress ", at + 1))
    n = atol(out.c_str() + at + 9);
  return n;
}

// A call in the child that waits longer than this behind the others hangs:
// the child names it and ends (see expect_clean for the wait allowed).
long call_bound_ms(int threads, long slowest_ms) { return threads * slowest_ms + 2000 + 10000; }

// Set once a child named a hung call: the rounds after it would only hang
// the same way, each for its bound.
bool g_hung = false;

void run_rounds(const char *subsystem, int threads, int calls, long slowest_ms,
                const std::vector<std::string> &extra, std::vector<std::string> env, Outcome *o) {
  env.push_back("TH_HAMMER_CALL_BOUND_MS=" + std::to_string(call_bound_ms(threads, slowest_ms)));
  const int rounds = rounds_wanted();
  for (int i = 0; i < rounds && !g_hung; ++i) {
    // A crash report goes to the output only, not to a file in the working directory.
    std::vector<std::string> args = {"-XX:ErrorFile=/dev/null",
                                     "com.quillmark.tessaron.test.Hammer", th::library_path(),
                                     subsystem, natives_of(subsystem), std::to_string(threads), std::to_string(calls),
                                     std::to_string(1000 * threads + i)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    const int status = th::run_java(th::test_classes_dir(), args, &out, env);
    ++o->rounds;
    int done = 0, bad = 0, before = -1, after = -2;
    long longest = 0;
    const size_t at = out.find("summary ");
    const bool finished =
        status == 0 && at != std::string::npos &&
        sscanf(out.c_str() + at, "summary calls=%d bad=%d fds_before=%d fds_after=%d longest_ms=%ld",
               &done, &bad, &before, &after, &longest) == 5;
    if (longest > o->longest_ms) o->longest_ms = longest;
    g_hung = g_hung || out.find("hang: ") != std::string::npos;
    if (!finished) {
      ++o->crashes;
      o->calls += last_progress(out);
    } else {
      o->calls += done;
      o->bad += bad;
      if (before != after) ++o->fd_rounds_off;
    }
    const bool failed = !finished || bad != 0 || before != after;
    if (failed && o->notes.empty()) {
      // The child's own lines and the start of a crash report.
      std::string keep;
      size_t pos = 0;
      int lines = 0;
      while (pos < out.size() && lines < 60) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        if (line.rfind("progress ", 0) != 0 && line.find("tessaron_jni") == std::string::npos) {
          keep += line + "\n";
          ++lines;
        }
        pos = nl + 1;
      }
      o->notes = "exit status " + std::to_string(status) + "\n" + keep;
    }
  }
}

// A call waits for at most the calls of the other threads that came before
// it (the gates serve in order of arrival), each at most `slowest_ms`; a
// call that waited longer was passed over.
void expect_clean(const char *subsystem, int threads, const Outcome &o, long slowest_ms) {
  const double per_1000 = o.calls > 0 ? 1000.0 * o.crashes / static_cast<double>(o.calls) : 0.0;
  printf("hammer %s, %d threads: %d rounds, %ld calls, %d crashes (%.2f per 1,000 calls), "
         "%d wrong results, %d rounds with descriptors changed, longest call %ld ms\n",
         subsystem, threads, o.rounds, o.calls, o.crashes, per_1000, o.bad, o.fd_rounds_off,
         o.longest_ms);
  fflush(stdout);
  EXPECT_LE(o.longest_ms, threads * slowest_ms + 2000) << "a call waited behind more than the calls before it";
  EXPECT_EQ(o.crashes, 0) << o.notes;
  EXPECT_EQ(o.bad, 0) << o.notes;
  EXPECT_EQ(o.fd_rounds_off, 0) << o.notes;
  EXPECT_GT(o.calls, 0);
}

// Calls per thread: a device call is about SAM_SILENCE_MS on the card reader's line.
constexpr struct {
  int threads;
  int calls;
} kLoads[] = {{8, 30}, {16, 15}};

TEST(Hammer, ContactCardReader) {
  TH_REQUIRE_SANDBOX();
  th::start_card_reader(true, {0x6A, 0x82});
  for (const auto &load : kLoads) {
    Outcome o;
    run_rounds("sam", load.threads, load.calls, 700, {}, {}, &o);
    expect_clean("sam", load.threads, o, 700);  // an exchange that times out: 0.5 s
  }
  sam_ports.stop();
}

TEST(Hammer, Printer) {
  TH_REQUIRE_SANDBOX();
  char dir[] = "/tmp/hammer_assets.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string image(600, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
  th::place_file(std::string(dir) + "/fw.bin", image);
  printer_sim::Printer printer;
  printer.start(printer_sim::Config{"/dev/printer"});
  for (const auto &load : kLoads) {
    Outcome o;
    run_rounds("printer", load.threads, load.calls, 1500, {dir}, {}, &o);
    expect_clean("printer", load.threads, o, 1500);  // an update of three blocks
  }
  printer.stop();
  th::remove_path(std::string(dir) + "/fw.bin");
  rmdir(dir);
}

TEST(Hammer, MagneticStripeReader) {
  TH_REQUIRE_SANDBOX();
  // The reader decodes the tracks itself (a mode reply with a zero sixth
  // byte), so a swipe cut by an Init's setup reads cannot leave raw bits that
  // the library decodes differently.
  mcr_sim::Config decoded;
  decoded.mode_reply = mcr_sim::mode_reply_13(0);
  decoded.path = "/dev/ttyMCR0";
  mcr_sim::SerialReader reader(decoded);
  mcr_sim::Swiper swiper(
      &reader,
      mcr_sim::text_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3), 150);
  for (const auto &load : kLoads) {
    Outcome o;
    run_rounds("mcr", load.threads, load.calls, 1400,
               {mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3}, {}, &o);
    expect_clean("mcr", load.threads, o, 1400);  // a query: silence and a capped record
  }
  // Its swipes fill the line while nobody reads it (a child that hung): a
  // swiper held in a write is named instead of holding the program.
  const th::CallWatch watch("the swiper's stop", 5000);
  swiper.stop();
}

TEST(Hammer, FingerprintSensor) {
  TH_REQUIRE_SANDBOX();
  // The 192 x 192 sensor, read whole from its node: an endless source of
  // all-zero images.
  const char props[] = "/dev/hammer.properties";
  th::place_file(props, "ro.fp.type=fpc1020\n");
  th::place_symlink("/dev/fingerprint", "/dev/zero");
  for (const auto &load : kLoads) {
    Outcome o;
    run_rounds("fingerprint", load.threads, load.calls, 200, {},
               {std::string("TESSARON_SYSTEM_PROPERTIES=") + props}, &o);
    expect_clean("fingerprint", load.threads, o, 200);  // five reads 20 ms apart
  }
  th::remove_path("/dev/fingerprint");
  th::remove_path(props);
}

}  // namespace
