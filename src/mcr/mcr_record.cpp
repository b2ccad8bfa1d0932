// Swipe records: splitting a record into its three track blocks, decoding raw
// tracks, and the natives that read a swipe and hand out its tracks.
#include <stdlib.h>
#include <string.h>

#include "jni/natives.h"
#include "mcr/mcr.h"
#include "serial/uart_wait.h"

namespace {

constexpr uint8_t kTrackTags[3] = {0x25, 0x3F, 0x5E};  // "%", "?", "^"
constexpr uint8_t kMissingCodes[3] = {MCR_ERR_NO_TRACK1, MCR_ERR_NO_TRACK2, MCR_ERR_NO_TRACK3};

// Reads the blocks of tracks 1..3 from the body; returns how many were read.
// A block counts as missing when its tag is not where the block before ended,
// or when its header or data run past the body or its data past the data field;
// that track and the ones after it get their missing-block codes. Without
// recs the blocks are only counted.
int mcr_read_blocks(const uint8_t *body, int body_len, mcr_track_record *recs) {
  int at = 0;
  for (int t = 0; t < 3; ++t) {
    const bool header = at + 3 <= body_len && body[at] == kTrackTags[t];
    const int length = header ? body[at + 1] : 0;
    if (!header || length > MCR_TRACK_SIZE || at + 3 + length > body_len) {
      if (recs != nullptr)
        for (int m = t; m < 3; ++m) recs[m].status = kMissingCodes[m];
      return t;
    }
    if (recs != nullptr) {
      mcr_track_record &r = recs[t];
      r.tag = body[at];
      r.length = static_cast<uint8_t>(length);
      r.status = body[at + 2];
      memcpy(r.data, body + at + 3, static_cast<size_t>(length));
    }
    at += 3 + length;
  }
  return 3;
}

// The one-byte result of a track that carries a code instead of bytes.
uint8_t mcr_result_code(const mcr_track_record &r) {
  if (r.status == MCR_STATUS_NO_DATA) return MCR_ERR_NO_DATA;
  if (r.status == MCR_STATUS_DATA && r.length == 0) return MCR_ERR_NO_DATA;
  return r.status;
}

}  // namespace

bool mcr_record_is_swipe(const uint8_t *record, int count) {
  // Fewer than 4 bytes leave no body: nothing usable was received.
  if (count < 4) return false;
  return !(record[0] == 0x02 && record[1] == 0x17 && record[5] == 0x65);
}

bool mcr_record_complete(const uint8_t *record, int count) {
  if (count < 4 || record[0] != 0x02 || !mcr_record_is_swipe(record, count)) return false;
  if (record[count - 2] != 0x03) return false;
  uint8_t check = 0;
  for (int i = 0; i < count - 1; ++i) check ^= record[i];
  if (check != record[count - 1]) return false;
  // the body is what lies between the code byte and the closing pair
  return mcr_read_blocks(record + 2, count - 4, nullptr) == 3;
}

int mcr_parse_record(uint8_t *record, int count, uint8_t skip_decode, uint8_t *const track_buf[3],
                     int track_len[3]) {
  if (count > MCR_RECORD_SIZE) count = MCR_RECORD_SIZE;
  if (!mcr_record_is_swipe(record, count)) return -1;

  const int body_len = count - 4;
  uint8_t *body = static_cast<uint8_t *>(malloc(static_cast<size_t>(body_len) + 1));
  if (body == nullptr) return -1;

  for (int t = 0; t < 3; ++t) {
    track_len[t] = 0;
    memset(track_buf[t], 0, MCR_TRACK_SIZE);
  }
  // Some readers send the record without its lead-in.
  if (record[0] == 0) {
    record[0] = 0x02;
    record[1] = 0x03;
    record[2] = 0x25;
  }
  memcpy(body, record + 2, static_cast<size_t>(body_len));

  mcr_track_record recs[3];
  memset(recs, 0, sizeof recs);
  const int read = mcr_read_blocks(body, body_len, recs);
  free(body);

  if (skip_decode == 0) {
    // The decoder may look at the byte after a track's bytes; the area is not
    // cleared between tracks, so that byte is whatever an earlier track left.
    uint8_t scratch[MCR_RECORD_SIZE];
    memset(scratch, 0, sizeof scratch);
    for (int t = 0; t < read; ++t) {
      mcr_track_record &r = recs[t];
      if (r.status != MCR_STATUS_DATA) continue;
      memcpy(scratch, r.data, r.length);
      memset(r.data, 0, sizeof r.data);
      const uint8_t code = mcr_decode_track(t + 1, scratch, r.length, r.data, &r.length);
      if (code != 0) r.status = code;
    }
  }

  for (int t = 0; t < 3; ++t) {
    const mcr_track_record &r = recs[t];
    if (r.status == MCR_STATUS_DATA && r.length > 0) {
      memcpy(track_buf[t], r.data, r.length);
      track_len[t] = r.length;
    } else {
      track_buf[t][0] = mcr_result_code(r);
      track_len[t] = 1;
    }
  }
  return 0;
}

jint nativeMcrQuery(JNIEnv *, jclass) {
  if (mcr_fd.load() < 1 || mcr_record_buf.load() == nullptr) return -1;

  const GateGuard queue(&mcr_gate);
  pthread_mutex_lock(&mcr_lock);
  struct Unlock {
    ~Unlock() { pthread_mutex_unlock(&mcr_lock); }
  } unlock;
  const GateGuard state(&mcr_state_gate);

  // DeInit or Init may have run between the test above and the gates; both
  // change the line only under mcr_state_gate, so fd stays valid while we
  // hold it.
  const int fd = mcr_fd.load();
  uint8_t *record = mcr_record_buf.load();
  if (fd < 1 || record == nullptr) return -1;

  int count = 0;
  if (mcr_type.load() == 1) {
    // The SPI node's read lasts as long as its driver waits for a swipe. It
    // is made once: made again after a signal, it would restart that wait,
    // and a stream of signals would hold the query (and every call queued
    // behind it) for good. A signal gives -1, as no swipe does.
    const ssize_t n = uart_read(fd, record, MCR_RECORD_SIZE);
    if (n <= 0) return -1;
    count = static_cast<int>(n);
  } else {
    // The record ends when it is whole (mcr_record_complete) and the guard
    // passes without a byte; anything else ends at the line's silence, as a
    // record always did. Each read takes at most what the buffer has room
    // for, so bytes beyond it stay on the line for the next query. A signal
    // neither cuts a swipe in two (both halves would be parsed as records)
    // nor shortens the wait for one. A line that keeps trickling ends the
    // record at MCR_RECORD_CAP_MS. A DeInit ends the wait for a swipe at
    // once (-1); one that comes while a record is arriving ends it there,
    // and what came is judged, as at the cap.
    const int r = mcr_gather(fd, MCR_FRAME_RECORD, record, MCR_RECORD_SIZE, MCR_RECORD_CAP_MS, &count);
    if (r == -1 || count == 0) return -1;
  }
  if (!mcr_record_is_swipe(record, count)) return -1;

  for (int t = 0; t < 3; ++t) {
    if (mcr_track_buf[t] == nullptr) {
      mcr_track_buf[t] = static_cast<uint8_t *>(malloc(MCR_TRACK_SIZE));
      // Without a place for every result the swipe cannot be stored.
      if (mcr_track_buf[t] == nullptr) return -1;
    }
  }

  int lengths[3];
  if (mcr_parse_record(record, count, mcr_skip_decode.load(), mcr_track_buf, lengths) != 0)
    return -1;
  for (int t = 0; t < 3; ++t) mcr_track_len[t].store(lengths[t]);
  memset(record, 0, MCR_RECORD_SIZE);
  return 0;
}

jint nativeMcrGetTrack(JNIEnv *env, jclass, jint track, jbyteArray data) {
  if (track < 1 || track > 3) return -1;
  const int t = track - 1;
  const int length = mcr_track_len[t].load();
  if (mcr_fd.load() < 1 || length < 1) return length;

  const GateGuard queue(&mcr_gate);
  pthread_mutex_lock(&mcr_lock);
  const int held = mcr_track_len[t].load();
  if (data != nullptr && mcr_track_buf[t] != nullptr && held >= 1)
    env->SetByteArrayRegion(data, 0, held, reinterpret_cast<const jbyte *>(mcr_track_buf[t]));
  pthread_mutex_unlock(&mcr_lock);
  return held;
}
