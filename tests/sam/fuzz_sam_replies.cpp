// Arbitrary reader bytes through the reply checks (the end of a complete
// reply among them) and the interpretations of the search, card open,
// detect and APDU exchange.
//
// Input: one byte choosing the command that the reply answers, then the
// reply as the port delivered it (cut at that command's reply buffer, as the
// link cuts it). The reply sits in a heap block of exactly its length, so
// any read past the bytes received is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sam/sam.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t frame[16] = {};
  uint32_t cap = SAM_CARD_REPLY_CAP;
  switch (data[0] % 6) {
    case 0: memcpy(frame, SAM_MODEL_QUERY_A, 6); cap = SAM_MODEL_REPLY_CAP; break;
    case 1: memcpy(frame, SAM_MODEL_QUERY_B, 6); cap = SAM_MODEL_REPLY_CAP; break;
    case 2: sam_build_open(data[0] >> 7, 0x01020304u, frame); break;
    case 3: sam_build_plain(SAM_CMD_CLOSE, data[0] >> 7, frame); break;
    case 4: sam_build_plain(SAM_CMD_DETECT, data[0] >> 7, frame); break;
    default: frame[1] = SAM_CMD_APDU; cap = SAM_FRAME_MAX; break;
  }
  size_t n = size - 1;
  if (n > cap) n = cap;
  const uint32_t got = static_cast<uint32_t>(n);
  uint8_t *reply = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (reply == nullptr) return 0;
  memcpy(reply, data + 1, n);

  const int verified = sam_verify_reply(frame, reply, got);
  require(verified == static_cast<int>(got) || verified == SAM_ERR_READ ||
          verified == SAM_ERR_REPLY_CMD || verified == SAM_ERR_CHECKSUM);
  require(verified != static_cast<int>(got) || got >= 2);
  // a reply complete by its own rule holds its header and passes its check
  if (sam_reply_complete(reply, got)) {
    require(got >= SAM_FRAME_OVERHEAD && sam_xor(reply, got) == 0);
    require(verified == static_cast<int>(got) || verified == SAM_ERR_REPLY_CMD);
  }

  // The interpretations run on verified replies in the library; here on any,
  // each cut at its own command's reply buffer.
  const uint32_t model_got = got < SAM_MODEL_REPLY_CAP ? got : SAM_MODEL_REPLY_CAP;
  const uint32_t card_got = got < SAM_CARD_REPLY_CAP ? got : SAM_CARD_REPLY_CAP;
  char text[SAM_MODEL_TEXT_MAX + 1];
  const bool formed = sam_model_text(reply, model_got, text);
  require(text[SAM_MODEL_TEXT_MAX] == '\0');
  require(strlen(text) <= (model_got > 6 ? model_got - 6 : 0));
  if (!formed) require(text[0] == '\0');
  (void)sam_model_matches(text);

  uint32_t copy = 0;
  const int open = sam_open_result(reply, card_got, &copy);
  require(open == 0 || open == 1 || open == SAM_ERR_OPEN_STATUS);
  // the ATR copy starts at offset 3 and stops before the check byte
  require(copy == 0 || 3 + copy <= card_got - 1);
  uint8_t atr[SAM_CARD_REPLY_CAP];
  if (copy > 0) memcpy(atr, reply + 3, copy);

  const int detect = sam_detect_result(reply, card_got);
  require(detect == SAM_ERR_NO_CARD || (detect >= 1 && detect <= 255));

  const int exchange = sam_exchange_result(reply, got);
  require(exchange == SAM_ERR_LOWLEVEL || exchange == SAM_ERR_READ ||
          (exchange >= 0 && static_cast<uint32_t>(exchange) + 6 == got));
  if (exchange > 0) {
    uint8_t *resp = static_cast<uint8_t *>(malloc(static_cast<size_t>(exchange)));
    if (resp != nullptr) {
      memcpy(resp, reply + SAM_PAYLOAD_OFFSET, static_cast<size_t>(exchange));
      free(resp);
    }
  }
  free(reply);
  return 0;
}
