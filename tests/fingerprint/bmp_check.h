// The 8-bit gray BMP file the fingerprint natives write, checked field by
// field against fixed values: header, 256-entry gray palette, the pixels,
// and nothing written past what the writer may touch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "harness.h"

namespace fp_test {

inline uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | p[1] << 8; }

// b holds n bytes that were all `fill` before the call. The first `written`
// bytes (1078 for a header alone, 1078 + w * h for a whole file) are the
// file; with pixels given, they follow the palette.
inline void expect_bmp(const uint8_t *b, size_t n, uint32_t w, uint32_t h, size_t written,
                       const std::vector<uint8_t> *pixels = nullptr, uint8_t fill = 0xCD) {
  ASSERT_GE(n, written);
  ASSERT_GE(written, 1078u);
  const uint32_t image = w * h;
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(le32(b + 2), 1078 + image) << "file size";
  EXPECT_EQ(le16(b + 6), 0u);
  EXPECT_EQ(le16(b + 8), 0u);
  EXPECT_EQ(le32(b + 10), 1078u) << "pixel offset";
  EXPECT_EQ(le32(b + 14), 40u) << "info header size";
  EXPECT_EQ(le32(b + 18), w);
  EXPECT_EQ(le32(b + 22), h);
  EXPECT_EQ(le16(b + 26), 1u) << "planes";
  EXPECT_EQ(le16(b + 28), 8u) << "bits per pixel";
  EXPECT_EQ(le32(b + 30), 0u) << "compression";
  EXPECT_EQ(le32(b + 34), image) << "image size";
  for (int off = 38; off < 54; off += 4) EXPECT_EQ(le32(b + off), 0u) << "offset " << off;
  for (int i = 0; i < 256; ++i) {
    const uint8_t *e = b + 54 + 4 * i;
    ASSERT_TRUE(e[0] == i && e[1] == i && e[2] == i && e[3] == 0) << "palette entry " << i;
  }
  if (pixels != nullptr) {
    ASSERT_EQ(pixels->size(), image);
    ASSERT_EQ(written, 1078u + image);
    EXPECT_TRUE(std::equal(pixels->begin(), pixels->end(), b + 1078)) << "pixels differ";
  }
  for (size_t i = written; i < n; ++i) ASSERT_EQ(b[i], fill) << "wrote byte " << i;
}

}  // namespace fp_test
