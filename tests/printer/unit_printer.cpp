// Firmware block building: index byte, the two checks, padding of the last block.
#include <string.h>

#include <vector>

#include "harness.h"
#include "printer/printer.h"

namespace {

std::vector<uint8_t> pattern(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(PrinterBlock, OneByteImage) {
  const uint8_t image[1] = {0x5C};
  uint8_t header[12], data[256];
  printer_fill_block(header, data, image, 1, 0);
  const uint8_t expect[12] = {0x03, 0xFF, 0x2E, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x01, 0xD3, 0x5C ^ 0xFF};
  EXPECT_EQ(memcmp(header, expect, 12), 0);
  EXPECT_EQ(data[0], 0x5C);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(data[i], 0xFF) << i;
}

TEST(PrinterBlock, IndexByteAndChecks) {
  // 260 blocks and a 44-byte tail: the index byte wraps at 256, the header
  // check is 0xD3 ^ index byte (0 for 211), the tail is padded with 0xFF.
  const int length = 260 * 256 + 44;
  const std::vector<uint8_t> image = pattern(length);
  struct Case {
    int index;
    uint8_t index_byte, header_check;
    int image_bytes;
  };
  const Case cases[] = {
      {0, 0, 0xD3, 256},     {1, 1, 0xD2, 256},     {192, 192, 0x13, 256},
      {194, 194, 0x11, 256}, {211, 211, 0x00, 256}, {255, 255, 0x2C, 256},
      {256, 0, 0xD3, 256},   {257, 1, 0xD2, 256},   {260, 4, 0xD7, 44},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    uint8_t header[12], data[256];
    memset(data, 0xAA, sizeof data);
    printer_fill_block(header, data, image.data(), length, c.index);
    EXPECT_EQ(header[4], 0);
    EXPECT_EQ(header[5], c.index_byte);
    EXPECT_EQ(header[6], 0);
    EXPECT_EQ(header[7], 0);
    EXPECT_EQ(header[8], 0x00);
    EXPECT_EQ(header[9], 0x01);
    EXPECT_EQ(header[10], c.header_check);
    uint8_t x = 0;
    for (int i = 0; i < 256; ++i) {
      const uint8_t want = i < c.image_bytes ? image[static_cast<size_t>(c.index * 256 + i)] : 0xFF;
      ASSERT_EQ(data[i], want) << i;
      x ^= data[i];
    }
    EXPECT_EQ(header[11], x);
  }
}

}  // namespace
