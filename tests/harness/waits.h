// The kit of the wait tables (tests/<dir>/device_waits.cpp, jvm_waits.cpp):
// each table pins the waits of one subsystem as rows that name the constant
// of the library and hold its figure as a literal, so that changing the
// constant (or the formula of a cap) fails its row. Two kinds of row: the
// time-outs the library hands to its waits, read off the calls a hooks rule
// records (sim/hooks sees each select and poll with its time-out), and the
// total time a trickling, stalled or slow device keeps a call, with room
// for two loaded cores.
#pragma once

#include <limits.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fault_kit.h"
#include "harness.h"
#include "hooks.h"
#include "standin_jni.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace waits {

// The fixture as the rows name it (the test is a class derived from it, and
// is not deduced from the argument).
template <class T>
struct Named {
  using type = T;
};

// A time-out counted from a deadline on the library's millisecond clock may
// be this much below its figure: the clock may tick between the deadline
// and the wait.
constexpr long kGrainUs = static_cast<long>(kit::kClockGrain * 1000);
// A total may end this much before its figure: the call's start and its
// deadline are both read off the library's clock of whole milliseconds.
constexpr double kTotalGrainMs = 2 * kit::kClockGrain;
// A total row whose result is not the row's point.
constexpr jint kAnyResult = INT_MIN;

inline hooks::Hooks traced(unsigned kinds) {
  hooks::Hooks h;
  h.trace = kinds;
  return h;
}

// The time-out of every wait among the calls, in order.
inline std::vector<long> time_outs(const std::vector<hooks::Call> &calls) {
  std::vector<long> us;
  for (const hooks::Call &c : calls)
    if (c.kind == hooks::kWait) us.push_back(c.arg);
  return us;
}

// ---- time-outs the library hands to its waits --------------------------------------
template <class Fixture>
struct TimeOut {
  const char *constant;
  const char *what;
  std::vector<long> want_us;  // each wait's time-out, in order
  long tick;                  // allowed below each figure: kGrainUs, or 0 where it is passed as it stands
  std::vector<long> (*measure)(Fixture &);  // the waits' time-outs, the device set up
  // Instead of want_us (left empty): every wait's time-out is each_us, and
  // there are at least at_least of them, for a call whose conversation is
  // data (a frame more is a read more, not an edit here).
  long each_us = 0;
  size_t at_least = 0;
};

template <class Fixture, size_t N>
void check_time_outs(typename Named<Fixture>::type &t, const TimeOut<Fixture> (&rows)[N]) {
  for (const TimeOut<Fixture> &row : rows) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    const std::vector<long> got = row.measure(t);
    if (row.each_us != 0) {
      EXPECT_TRUE(row.want_us.empty()) << "a figure for each wait, or a list: not both";
      ASSERT_GE(got.size(), row.at_least);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(got[i], row.each_us) << "wait " << i;
        EXPECT_GE(got[i], row.each_us - row.tick) << "wait " << i;
      }
      continue;
    }
    ASSERT_EQ(got.size(), row.want_us.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(got[i], row.want_us[i]) << "wait " << i;
      EXPECT_GE(got[i], row.want_us[i] - row.tick) << "wait " << i;
    }
  }
}

// ---- totals: how long a device keeps a call ------------------------------------------
struct Timed {
  jint result;
  double took_ms;
};
template <class F>
Timed timed(F call) {
  const double start = th::now_ms();
  const jint r = call();
  return {r, th::now_ms() - start};
}

template <class Fixture>
struct Total {
  const char *constant;
  const char *what;
  double want_ms;   // the figure: the call returns no earlier
  double slack_ms;  // and no later than this after it (two loaded cores)
  jint result;      // or kAnyResult
  Timed (*call)(Fixture &);  // the call, the device set up
};

// Each row's line ("constant: took (figure)") is printed at once, or kept in
// *report where the test's output is captured until its end.
template <class Fixture, size_t N>
void check_totals(typename Named<Fixture>::type &t, const Total<Fixture> (&rows)[N],
                  std::vector<std::string> *report = nullptr) {
  for (const Total<Fixture> &row : rows) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    const Timed got = row.call(t);
    char line[200];
    snprintf(line, sizeof line, "%s: %.0f ms (figure %.0f ms)", row.constant, got.took_ms, row.want_ms);
    if (report != nullptr) {
      report->push_back(line);
    } else {
      printf("%s\n", line);
    }
    if (row.result != kAnyResult) {
      EXPECT_EQ(got.result, row.result);
    }
    EXPECT_GE(got.took_ms, row.want_ms - kTotalGrainMs);
    EXPECT_LE(got.took_ms, row.want_ms + row.slack_ms);
  }
}

// ---- the JVM-free tables' fixture --------------------------------------------------
// The shipped library in the stand-in VM, its natives called through the
// fault kit: kit::nativeSamInit(t.c).
class StandinTable : public ::testing::Test {
 public:  // the rows' measures use the caller
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(th::standin_load(JNI_OnLoad));
    c.backend = kit::kStandin;
    c.env = th::standin_env();
    for (size_t i = 0; i < kit::kNativeCount; ++i) c.fns[i] = th::standin_native_ptr(tessaron::kNatives[i].name);
  }
  void TearDown() override {
    EXPECT_EQ(c.raised, "") << "exceptions raised by the natives";
    th::standin_free_arrays();
  }
  kit::Caller c;
};

}  // namespace waits
