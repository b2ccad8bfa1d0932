// The method ids, call wrappers and table runner of jvm_natives.h.
#include <stdio.h>

#include "jvm_natives.h"

#include "fault_kit.h"

namespace quality {

int &native_calls() {
  static int n = 0;
  return n;
}

int &fault_scenarios() {
  static int n = 0;
  return n;
}

int &hostile_rows() {
  static int n = 0;
  return n;
}

int &hostile_calls() {
  static int n = 0;
  return n;
}

namespace {

// Prints the totals once every test has run, for the closing report.
class Totals : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("[quality] hostile rows: %d with %d native calls; device fault scenarios: %d; "
           "native calls in all: %d\n",
           hostile_rows(), hostile_calls(), fault_scenarios(), native_calls());
  }
};
const auto *g_totals = ::testing::AddGlobalTestEnvironment(new Totals);

}  // namespace

void Natives::SetUp() {
  th::JvmTest::SetUp();
  allow_exceptions = true;
  log_seen_ = log_so_far().size();
}

void Natives::TearDown() {
  // Every exception was collected by the wrappers; none may be left over.
  th::JvmTest::TearDown();
}

void Natives::note() {
  ++native_calls();
  if (!thrown.empty()) {
    if (!raised.empty()) raised += ",";
    raised += thrown;
  }
}

jbyteArray Natives::bytes(int n, uint8_t fill) {
  return th::new_byte_array(env, std::vector<uint8_t>(static_cast<size_t>(n), fill));
}

jobject Natives::file_descriptor(int fd) {
  jclass c = env->FindClass("java/io/FileDescriptor");
  jmethodID ctor = env->GetMethodID(c, "<init>", "()V");
  jobject o = env->NewObject(c, ctor);
  // Set even for -1: both platforms' constructors leave -1 in their own field,
  // but the field added to the patched class starts at 0.
  jfieldID f = env->GetFieldID(c, th::descriptor_field(), "I");
  env->SetIntField(o, f, fd);
  env->DeleteLocalRef(c);
  return o;
}

int Natives::descriptor_of(jobject o) {
  jclass c = env->FindClass("java/io/FileDescriptor");
  jfieldID f = env->GetFieldID(c, th::descriptor_field(), "I");
  env->DeleteLocalRef(c);
  return env->GetIntField(o, f);
}

jobject Natives::asset_manager(const std::string &root, int length_extra, int read_chunk) {
  return th::asset_manager(env, root, length_extra, read_chunk);
}

std::vector<std::string> Natives::new_log() {
  const auto all = log_so_far();
  std::vector<std::string> out;
  for (size_t i = log_seen_; i < all.size(); ++i) out.push_back(all[i].text);
  log_seen_ = all.size();
  return out;
}

void run_cases(Natives &n, const std::vector<Case> &cases) {
  n.new_log();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    n.raised.clear();
    const int fds = th::count_open_fds();
    const int calls = native_calls();
    const jint got = c.run(n);
    ++hostile_rows();
    hostile_calls() += native_calls() - calls;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(n.raised, c.throws ? c.throws : "");
    EXPECT_EQ(th::count_open_fds(), fds + c.fds) << "descriptors left open";
    const auto log = n.new_log();
    if (c.log != nullptr) {
      bool seen = false;
      for (const auto &l : log) seen = seen || l == c.log;
      EXPECT_TRUE(seen) << "no log line \"" << c.log << "\"";
    }
  }
}

}  // namespace quality
