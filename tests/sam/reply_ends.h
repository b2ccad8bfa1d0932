// Where the card reader's replies ended, read off the waits a hooks rule
// recorded on its port (traced kWait, kRead and kWrite).
#pragma once

#include <vector>

#include "hooks.h"

namespace sam_test {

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
