// The GPIO sysfs simulator: what each write to its files does, as the
// kernel's interface would, and the files it leaves; the ADC nodes.
#include <errno.h>

#include "gpio_sim.h"
#include "harness.h"
#include "sim_line.h"

namespace {

TEST(GpioSim, WritesActAsTheKernelsAndLeaveItsFiles) {
  TH_REQUIRE_SANDBOX();
  gpio_sim::Sysfs sysfs{gpio_sim::Config()};
  const std::string root = "/sys/class/gpio", line = root + "/gpio5";
  EXPECT_EQ(th::read_file(root + "/export"), "");
  struct Row {
    std::string file, text;
    ssize_t result;
    int error;
    const char *direction, *value;  // the files after it (null: no line directory)
  };
  const Row rows[] = {
      {"export", "5", 1, 0, "in\n", "0\n"},
      {"export", "5\n", -1, EBUSY, "in\n", "0\n"},
      {"export", "five", -1, EINVAL, "in\n", "0\n"},
      {"export", "512", -1, EINVAL, "in\n", "0\n"},
      {"export", "-1", -1, EINVAL, "in\n", "0\n"},
      {"gpio5/value", "1", -1, EPERM, "in\n", "0\n"},
      {"gpio5/direction", "sideways", -1, EINVAL, "in\n", "0\n"},
      {"gpio5/direction", "out", 3, 0, "out\n", "0\n"},
      {"gpio5/value", "1", 1, 0, "out\n", "1\n"},
      {"gpio5/value", "0x0", 3, 0, "out\n", "0\n"},
      {"gpio5/value", "100", 3, 0, "out\n", "1\n"},
      {"gpio5/value", "x", -1, EINVAL, "out\n", "1\n"},
      {"gpio5/direction", "low", 3, 0, "out\n", "0\n"},
      {"gpio5/direction", "high\n", 5, 0, "out\n", "1\n"},
      {"gpio5/direction", "in", 2, 0, "in\n", "0\n"},
      {"unexport", "5", 1, 0, nullptr, nullptr},
      {"unexport", "5", -1, EINVAL, nullptr, nullptr},
      {"export", "0x5", 3, 0, "in\n", "0\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file + " <- " + r.text);
    ssize_t result = 0;
    int error = 0;
    ASSERT_TRUE(sysfs.take_write(root + "/" + r.file, reinterpret_cast<const uint8_t *>(r.text.data()),
                                 r.text.size(), &result, &error));
    // An accepted write counts the bytes as given, newline included: "high\n" gives 5.
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(error, r.error);
    struct stat st;
    if (r.direction == nullptr) {
      EXPECT_NE(stat(line.c_str(), &st), 0) << "the line is still there";
      continue;
    }
    EXPECT_EQ(th::read_file(line + "/direction"), r.direction);
    EXPECT_EQ(th::read_file(line + "/value"), r.value);
  }
  // an input's level, set from outside
  ASSERT_TRUE(sysfs.set_input(5, 1));
  EXPECT_EQ(th::read_file(line + "/value"), "1\n");
  gpio_sim::Line l;
  ASSERT_TRUE(sysfs.line(5, &l));
  EXPECT_TRUE(l.exported && l.ever_exported && !l.output);
  // This 1 dates from "high"; turning the line to input did not clear it.
  EXPECT_EQ(l.written, 1) << "the last value written";
  EXPECT_EQ(l.input, 1);
  EXPECT_FALSE(sysfs.set_input(512, 1));
  // not its files: a line not exported, another class
  ssize_t result;
  int error;
  const uint8_t one = '1';
  EXPECT_FALSE(sysfs.take_write(root + "/gpio6/value", &one, 1, &result, &error));
  EXPECT_FALSE(sysfs.take_write("/sys/class/leds/x/brightness", &one, 1, &result, &error));
  // A directory whose name merely begins with the root's must not match.
  EXPECT_FALSE(sysfs.take_write(root + "x/export", &one, 1, &result, &error));

  gpio_sim::set_adc(2, "77\n");
  EXPECT_EQ(th::read_file("/dev/adc2"), "77\n");
  // The node belongs to no Sysfs object, so the destructor would leave it behind.
  th::remove_path("/dev/adc2");
}

TEST(GpioSim, RemovesItsFilesWhenItEnds) {
  TH_REQUIRE_SANDBOX();
  {
    gpio_sim::Sysfs sysfs{gpio_sim::Config()};
    ssize_t result;
    int error;
    // One digit with no terminator: the count alone ends the text.
    const uint8_t n[] = {'9'};
    ASSERT_TRUE(sysfs.take_write("/sys/class/gpio/export", n, 1, &result, &error));
  }
  struct stat st;
  for (const char *p : {"/sys/class/gpio/export", "/sys/class/gpio/unexport", "/sys/class/gpio/gpio9"})
    EXPECT_NE(stat(p, &st), 0) << p;
}

}  // namespace
