// Track bit decoder: magnetic stripe characters (odd parity, sentinels, LRC)
// out of the raw bit stream, in either swipe direction. No state, no
// allocation: it works only on its arguments.
#include <string.h>

#include "mcr/mcr.h"

namespace {

// Seven rows, one column per track; track t uses column t - 1.
enum : int {
  kRowWidth,    // character width W, parity bit included
  kRowShift,    // 8 - W: takes a character out of the top of an 8-bit register
  kRowStart,    // start sentinel with its parity bit
  kRowData,     // data bit mask
  kRowOffset,   // added to the data bits to give the text character
  kRowBits,     // number of data bits
  kRowParity,   // parity bit mask
};
constexpr uint8_t mcr_track_params[7 * 3] = {
    7,    5,    5,     //
    1,    3,    3,     //
    0x45, 0x0B, 0x0B,  //
    0x3F, 0x0F, 0x0F,  //
    0x20, 0x30, 0x30,  //
    6,    4,    4,     //
    0x40, 0x10, 0x10,  //
};
constexpr uint8_t kEndSentinel = 0x1F;

constexpr uint8_t param(int row, int column) { return mcr_track_params[row * 3 + column]; }

// Bit 0 becomes bit 7 and so on.
uint8_t reverse_byte(uint8_t b) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
  return static_cast<uint8_t>(r);
}

int ones(unsigned v) { return __builtin_popcount(v); }

}  // namespace

uint8_t mcr_decode_bits(int track, const uint8_t *raw, int raw_len, uint8_t *out,
                        uint8_t *count) {
  const int col = track - 1;
  const unsigned width = param(kRowWidth, col);
  const unsigned shift = param(kRowShift, col);
  const unsigned start = param(kRowStart, col);
  const unsigned data_mask = param(kRowData, col);
  const unsigned offset = param(kRowOffset, col);
  const unsigned data_bits_mask = (1u << param(kRowBits, col)) - 1u;
  const unsigned parity_bit = param(kRowParity, col);
  const unsigned length = static_cast<unsigned>(raw_len) & 0xFFu;

  unsigned bit = 0;        // current stream bit
  unsigned reg = 0;        // last bits read, newest in bit 7
  unsigned collected = 0;  // bits of the current character so far
  unsigned parity = 0;     // XOR of the collected bits
  bool reading = false;
  bool end_seen = false;
  bool start_seen = false;
  unsigned lrc = 0;
  unsigned stored = 0;  // characters stored (sentinels included)
  unsigned pos = 0;     // output position
  unsigned resume = 0;  // bit after the first bit of the current start sentinel

  for (;;) {
    const unsigned b = (raw[bit >> 3] >> (bit & 7u)) & 1u;
    reg = ((reg >> 1) | (b << 7)) & 0xFFu;
    parity ^= b;
    ++collected;
    if (collected >= width) {
      const unsigned v = reg >> shift;
      bool store = false;
      if (!reading) {
        if (v == start) {
          resume = bit + 1 - (width - 1);
          start_seen = true;
          reading = true;
          store = true;
        } else {
          collected = width - 1;  // slide the window by one bit
        }
      } else if (parity == 0) {
        // Even parity: the sentinel that began this attempt was noise. Search
        // again from the bit after its first bit.
        stored = 0;
        pos = 0;
        lrc = 0;
        reg = 0;
        collected = 0;
        parity = 0;
        end_seen = false;
        reading = false;
        bit = resume;
        continue;
      } else if (!end_seen) {
        if (v == kEndSentinel) end_seen = true;
        store = true;
      } else {
        // The LRC character.
        unsigned expected = lrc;
        if ((ones(lrc & data_bits_mask) & 1) == 0) expected |= parity_bit;
        if (v != expected) return MCR_ERR_LRC;
        if (pos >= MCR_TRACK_SIZE) return MCR_ERR_NO_END;
        out[pos] = static_cast<uint8_t>((v & data_mask) + offset);
        *count = static_cast<uint8_t>(stored - 2);
        return 0;
      }
      if (store) {
        // A track longer than the output area has no end within it.
        if (pos >= MCR_TRACK_SIZE) return MCR_ERR_NO_END;
        out[pos++] = static_cast<uint8_t>((v & data_mask) + offset);
        lrc ^= v & data_mask;
        ++stored;
        collected = 0;
        parity = 0;
      }
    }
    if ((bit & 7u) == 7u && (bit >> 3) + 1 >= length) {
      if (!reading) return start_seen ? MCR_ERR_PARITY : MCR_ERR_NO_START;
      if (!end_seen) return MCR_ERR_NO_END;
      // Reading the LRC character: it may be finished from the byte after.
    }
    ++bit;
  }
}

void mcr_reverse_bits(uint8_t *raw, int raw_len) {
  const unsigned half = (static_cast<unsigned>(raw_len) & 0xFFu) / 2;
  for (unsigned k = 0; k < half; ++k) {
    const uint8_t a = raw[k];
    raw[k] = reverse_byte(raw[2 * half - 1 - k]);
    raw[2 * half - 1 - k] = reverse_byte(a);
  }
}

uint8_t mcr_decode_track(int track, uint8_t *raw, int raw_len, uint8_t *out, uint8_t *count) {
  uint8_t result = mcr_decode_bits(track, raw, raw_len, out, count);
  const uint8_t first = *count;
  if (result != 0 || first == 0) {
    // Swiped the other way round, perhaps.
    mcr_reverse_bits(raw, raw_len);
    unsigned clear = static_cast<unsigned>(raw_len) & 0xFFu;
    if (clear > MCR_TRACK_SIZE) clear = MCR_TRACK_SIZE;
    memset(out, 0, clear);
    result = mcr_decode_bits(track, raw, raw_len, out, count);
    if (result != 0) {
      *count = 0;
      out[0] = 0;
      return first == 0 ? 0 : result;
    }
    if (*count == 0) {
      out[0] = 0;
      return 0;
    }
  }
  const unsigned n = *count;
  memmove(out, out + 1, n);  // drop the start sentinel
  out[n] = 0;
  return 0;
}
