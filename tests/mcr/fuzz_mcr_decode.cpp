// libFuzzer target: the track bit decoder on arbitrary bits.
// Input: byte 0 picks the track (and the count byte's entry value), the rest
// is the raw stripe. The raw area has exactly the one byte the decoder may
// read past its length, the output area exactly MCR_TRACK_SIZE bytes.
#include <stdlib.h>
#include <string.h>

#include "mcr/mcr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int track = 1 + data[0] % 3;
  size_t len = size - 1;
  if (len > 255) len = 255;
  uint8_t *raw = static_cast<uint8_t *>(malloc(len + 1));
  uint8_t *out = static_cast<uint8_t *>(malloc(MCR_TRACK_SIZE));
  if (raw == nullptr || out == nullptr) abort();
  memcpy(raw, data + 1, len);
  raw[len] = size > len + 1 ? data[len + 1] : 0;

  uint8_t count = 0;
  const uint8_t pass = mcr_decode_bits(track, raw, static_cast<int>(len), out, &count);
  if (pass == 0 && count > MCR_TRACK_SIZE - 3) abort();
  if (pass != 0 && (pass < MCR_ERR_NO_START || pass > MCR_ERR_PARITY)) abort();

  memset(out, 0xEE, MCR_TRACK_SIZE);
  count = static_cast<uint8_t>(data[0] >> 2);
  const uint8_t code = mcr_decode_track(track, raw, static_cast<int>(len), out, &count);
  if (code == 0) {
    if (count > MCR_TRACK_SIZE - 3 || out[count] != 0) abort();
    for (unsigned i = 0; i < count; ++i)
      if (out[i] < 0x20 || out[i] > 0x5F) abort();
  } else if (code < MCR_ERR_NO_START || code > MCR_ERR_PARITY || count != 0 || out[0] != 0) {
    abort();
  }
  free(raw);
  free(out);
  return 0;
}
