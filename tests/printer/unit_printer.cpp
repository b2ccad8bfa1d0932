// Firmware block building (index byte, the two checks, padding of the last
// block) and the update's exchange with a printer.
#include <string.h>

#include <vector>

#include "harness.h"
#include "printer/printer.h"
#include "printer_sim.h"
#include "tessaron.h"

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
  // the frame as the printer takes it: header, then the data
  std::vector<uint8_t> frame(header, header + 12);
  frame.insert(frame.end(), data, data + 256);
  EXPECT_EQ(frame, printer_sim::block_frame({0x5C}, 0));
  EXPECT_EQ(header[11], 0x5C ^ 0xFF);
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
    std::vector<uint8_t> frame(header, header + 12);
    frame.insert(frame.end(), data, data + 256);
    EXPECT_EQ(frame, printer_sim::block_frame(image, static_cast<size_t>(c.index)));
  }
}

}  // namespace

// ---- the update's exchange with a printer on a pseudo-terminal -------------

namespace {

struct Outcome {
  int result;
  bool ended;
  std::vector<int> copies;  // frames sent per block
};

Outcome send_image(const std::vector<uint8_t> &image, const printer_sim::Config &config) {
  printer_sim::Printer printer;
  printer.start_on(th::open_pty(), config);
  Outcome out{-2, false, {}};
  const int fd = uart_open(printer.pty().slave_path.c_str(), 115200, 8, 1, 'N', 'S');
  EXPECT_GE(fd, 1);
  if (fd >= 1) {
    out.result = printer_send_image(fd, image.data(), static_cast<int>(image.size()));
    uart_close(fd);
  }
  // the library has read the answer to the end-update frame, if it sent one
  out.ended = printer.update_ended();
  for (const printer_sim::Block &b : printer.blocks()) {
    if (static_cast<size_t>(b.sequence) >= out.copies.size())
      out.copies.resize(static_cast<size_t>(b.sequence) + 1, 0);
    ++out.copies[static_cast<size_t>(b.sequence)];
  }
  EXPECT_EQ(printer.bad_checks(), 0);
  printer.stop();
  return out;
}

TEST(PrinterExchange, BlocksAcknowledgementsAndResends) {
  struct Case {
    const char *what;
    int length;
    int begin_answer;
    int fault_block;
    printer_sim::AckFault fault;
    int result;
    std::vector<int> twice;  // blocks sent two times
    int blocks;              // blocks that reached the printer
  };
  const Case cases[] = {
      {"one byte", 1, printer_sim::kBeginAccepted, -1, printer_sim::AckFault::none, 0, {}, 1},
      {"0xD2 opens update mode too", 300, 0xD2, -1, printer_sim::AckFault::none, 0, {}, 2},
      {"0x00 does not", 300, 0x00, -1, printer_sim::AckFault::none, -1, {}, 0},
      // 0x13 and 0x11 are taken out by the line's XON/XOFF
      {"200 blocks", 200 * 256, printer_sim::kBeginAccepted, -1, printer_sim::AckFault::none, 0, {192, 194}, 200},
      {"wrong answer for a full block", 4 * 256, printer_sim::kBeginAccepted, 1, printer_sim::AckFault::wrong, 0, {1}, 4},
      {"wrong answer for the last block", 4 * 256 + 1, printer_sim::kBeginAccepted, 4, printer_sim::AckFault::wrong, -1, {}, 5},
      {"no answer for full block 211",
       212 * 256,
       printer_sim::kBeginAccepted,
       211,
       printer_sim::AckFault::silent,
       0,
       {192, 194, 211},
       212},
      {"no answer for last block 211",
       211 * 256 + 9,
       printer_sim::kBeginAccepted,
       211,
       printer_sim::AckFault::silent,
       -1,
       {192, 194},
       212},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    printer_sim::Config config;
    config.begin_answer = c.begin_answer;
    config.fault_block = c.fault_block;
    config.fault = c.fault;
    const Outcome o = send_image(pattern(c.length), config);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.ended, c.result == 0);
    ASSERT_EQ(o.copies.size(), static_cast<size_t>(c.blocks));
    for (int i = 0; i < c.blocks; ++i) {
      bool twice = false;
      for (int t : c.twice) twice = twice || t == i;
      EXPECT_EQ(o.copies[static_cast<size_t>(i)], twice ? 2 : 1) << "block " << i;
    }
  }
}

TEST(PrinterExchange, AnswersInPieces) {
  // Every answer as 8 bytes and, 5 ms later, 12: judged whole, so each block
  // goes out once (192 and 194 twice, their acknowledgements being XOFF and
  // XON) and a partial last block is confirmed.
  struct Case {
    int length;
    std::vector<int> twice;
    int blocks;
  };
  const Case cases[] = {{778, {}, 4}, {200 * 256, {192, 194}, 200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    printer_sim::Config config;
    config.split_at = 8;
    config.split_gap_ms = 5;
    const Outcome o = send_image(pattern(c.length), config);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(o.ended);
    ASSERT_EQ(o.copies.size(), static_cast<size_t>(c.blocks));
    for (int i = 0; i < c.blocks; ++i) {
      bool twice = false;
      for (int t : c.twice) twice = twice || t == i;
      EXPECT_EQ(o.copies[static_cast<size_t>(i)], twice ? 2 : 1) << "block " << i;
    }
  }
}

}  // namespace
