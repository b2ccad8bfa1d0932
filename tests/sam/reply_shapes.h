// Replies whose length field disagrees with them, and where the card
// reader's replies ended, read off the waits a hooks rule recorded on its
// port (traced kWait, kRead and kWrite).
#pragma once

#include <stdint.h>

#include <vector>

#include "sam/protocol.h"

#include "hooks.h"

namespace sam_test {

// A reply frame to cmd on reader slot 1 whose length field claims `claimed`
// payload bytes, its check byte the XOR of all before it: never complete by
// its own rule when that is not the payload's length.
inline std::vector<uint8_t> claiming(uint8_t cmd, uint16_t claimed, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> r = {sam_sim::kStart, cmd, 1, static_cast<uint8_t>(claimed >> 8),
                            static_cast<uint8_t>(claimed)};
  r.insert(r.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (uint8_t b : r) x ^= b;
  r.push_back(x);
  return r;
}

// Per command (the calls from one write to the next), the time-out of the
// wait after its last read: the pause that ended its reply, however the
// reply's bytes were cut. Commands without a read give none.
inline std::vector<long> reply_ends(const std::vector<hooks::Call> &calls) {
  std::vector<long> us;
  long end = -1;
  bool after_read = false;
  for (const hooks::Call &c : calls) {
    if (c.kind == hooks::kWrite && end >= 0) {
      us.push_back(end);
      end = -1;
    }
    if (c.kind == hooks::kWait && after_read) end = c.arg;
    after_read = c.kind == hooks::kRead;
  }
  if (end >= 0) us.push_back(end);
  return us;
}

}  // namespace sam_test
