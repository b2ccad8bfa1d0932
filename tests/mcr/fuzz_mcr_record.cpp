// libFuzzer target: swipe record parsing with the track bit decoder, and the
// rules that say where a record or a reply is whole.
// Input: bit 0 of byte 0 is the reader-decodes flag, the rest is the record
// as received (at most 512 bytes) in a 512-byte record buffer on the heap.
#include <stdlib.h>
#include <string.h>

#include "mcr/mcr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t skip_decode = data[0] & 1u;
  size_t count = size - 1;
  if (count > MCR_RECORD_SIZE) count = MCR_RECORD_SIZE;
  uint8_t *record = static_cast<uint8_t *>(calloc(MCR_RECORD_SIZE, 1));
  uint8_t *bufs[3];
  for (uint8_t *&b : bufs) {
    b = static_cast<uint8_t *>(malloc(MCR_TRACK_SIZE));
    if (b == nullptr) abort();
    memset(b, 0xEE, MCR_TRACK_SIZE);
  }
  if (record == nullptr) abort();
  memcpy(record, data + 1, count);

  // whether the bytes are whole, as the query asks after each read
  for (size_t n = 0; n <= count; ++n) {
    (void)mcr_record_complete(record, static_cast<int>(n));
    if (n <= MCR_REPLY_SIZE) (void)mcr_reply_complete(record, static_cast<int>(n));
  }

  int lens[3] = {-5, -5, -5};
  const int r = mcr_parse_record(record, static_cast<int>(count), skip_decode, bufs, lens);
  if (r == 0) {
    for (int t = 0; t < 3; ++t) {
      if (lens[t] < 1 || lens[t] > MCR_TRACK_SIZE) abort();
      for (int i = lens[t]; i < MCR_TRACK_SIZE; ++i)
        if (bufs[t][i] != 0) abort();
    }
  } else if (r != -1 || lens[0] != -5 || lens[1] != -5 || lens[2] != -5) {
    abort();
  }
  for (uint8_t *b : bufs) free(b);
  free(record);
  return 0;
}
