// Driver tables, the BMP header, and the model guards (through internals).
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "bmp_check.h"
#include "fingerprint/fingerprint.h"
#include "harness.h"
#include "tessaron.h"

namespace {

// Exercises the driver without a sensor: the constant tables and header writer are compared with
// literal values, then a pipe and /dev/null stand in for the device. The later tests turn on
// fp_sensor_model, a global that size queries and reads consult and a successful fp_init sets.
// Each of them changes it under a ModelGuard, so no selection leaks into the next test.
TEST(FingerprintTables, SensorRowsAndPalette) {
  EXPECT_EQ(fp_sensor_table[0].model, 0u);
  EXPECT_EQ(fp_sensor_table[0].width, 152u);
  EXPECT_EQ(fp_sensor_table[0].height, 200u);
  EXPECT_EQ(fp_sensor_table[1].model, 1u);
  EXPECT_EQ(fp_sensor_table[1].width, 192u);
  EXPECT_EQ(fp_sensor_table[1].height, 192u);
  EXPECT_EQ(sizeof fp_gray_palette, 1024u);
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    // BMP palette entries are blue, green, red and a reserved zero, so equal colours map pixel i
    // to gray i.
    EXPECT_EQ(fp_gray_palette[i][0], i);
    EXPECT_EQ(fp_gray_palette[i][1], i);
    EXPECT_EQ(fp_gray_palette[i][2], i);
    EXPECT_EQ(fp_gray_palette[i][3], 0);
  }
}

TEST(FingerprintTables, BmpHeaderFieldByField) {
  const struct { uint32_t w, h, file, image; } cases[] = {
      {152, 200, 31478, 30400},
      {192, 192, 37942, 36864},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.w);
    std::vector<unsigned char> b(1078 + 8, 0xCD);
    fp_write_bmp_header(b.data(), c.w, c.h);
    // The file size at offset 2 includes the 1078 bytes before the pixels, the image size at
    // offset 34 does not: 30400 + 1078 = 31478.
    EXPECT_EQ(fp_test::le32(&b[2]), c.file);
    EXPECT_EQ(fp_test::le32(&b[34]), c.image);
    fp_test::expect_bmp(b.data(), b.size(), c.w, c.h, 1078);
  }
}

// Restores the model after a test that sets it.
struct ModelGuard {
  // This initialiser runs before the constructor body, so it captures the old model.
  int saved = fp_sensor_model;
  explicit ModelGuard(int model) { fp_sensor_model = model; }
  ~ModelGuard() { fp_sensor_model = saved; }
};

TEST(FingerprintModel, NoRowMeansNoSizeAndNoCapture) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<unsigned char> image(36864, 0x42);
  // Nobody reads yet, so the image must fit the pipe's buffer or this write would block.
  ASSERT_EQ(write(p[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
  std::vector<unsigned char> out(1078 + 36864, 0xCD);
  for (int model : {-1, 2, 3, 7, -100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(model);
    ModelGuard guard(model);
    EXPECT_EQ(fp_get_width(), 0);
    EXPECT_EQ(fp_get_height(), 0);
    EXPECT_EQ(fp_read(p[0], out.data()), 9);
    // The pipe is filled once for all models, so each refusal must leave all 36864 bytes queued.
    int left = 0;
    ASSERT_EQ(ioctl(p[0], FIONREAD, &left), 0);
    EXPECT_EQ(left, 36864) << "read from the device";
    EXPECT_EQ(out[0], 0xCD) << "wrote a header";
  }
  close(p[0]);
  close(p[1]);
  for (int model : {0, 1}) {
    ModelGuard guard(model);
    EXPECT_EQ(fp_get_width(), model == 1 ? 192 : 152);
    EXPECT_EQ(fp_get_height(), model == 1 ? 192 : 200);
  }
}

TEST(FingerprintModel, InitRefusesOtherModelsAndKeepsTheSelection) {
  ModelGuard guard(1);
  const int fds = th::count_open_fds();
  for (int model : {2, -1, 9, INT_MIN}) {
    SCOPED_TRACE(model);
    // /dev/null opens without trouble, so the -1 comes from the model number.
    EXPECT_EQ(fp_init("/dev/null", model), -1);
    EXPECT_EQ(fp_sensor_model, 1);
    EXPECT_EQ(th::count_open_fds(), fds);
  }
  EXPECT_EQ(fp_init(nullptr, 1), -1);
  // Model 0 differs from the guarded 1, so a selection made despite the failed open would show.
  EXPECT_EQ(fp_init("/nonexistent/fingerprint", 0), -1);
  EXPECT_EQ(fp_sensor_model, 1);
  // a model-1 open selects it and hands back the descriptor
  fp_sensor_model = -1;
  const int fd = fp_init("/dev/null", 1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fp_sensor_model, 1);
  // F_GETFL may report further flags, so only access mode and O_NONBLOCK are compared.
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
  EXPECT_EQ(fp_deinit(fd), 0);
  EXPECT_EQ(fp_sensor_model, 1);
  EXPECT_EQ(fp_deinit(fd), -1);
}

}  // namespace
