// Fingerprint sensor internals: the quality check, the driver's state and
// tables, and the binding's state.
#pragma once

#include <stdint.h>

#include <atomic>

#include "jni/gate.h"

// ---- quality check -------------------------------------------------------
// Details of one check, for tests and benchmarks. best_value is the winning
// between-class variance (0.0f when no candidate beat zero).
struct fp_quality_result {
  int verdict;
  int threshold;
  int dark;
  float best_value;
};

// The verdict the driver uses: -1 for null pixels, 1 for a threshold below
// 20, else 0 or 2 by the dark-pixel limit of the selected model. Fast
// version; gives exactly the results of the reference below.
int fp_image_quality(const unsigned char *pixels, int width, int height);

// Straightforward version: the 256 x 256 candidate loop, kept to check the
// fast one against and to measure it by.
int fp_image_quality_reference(const unsigned char *pixels, int width, int height);

// Both versions with their details; verdict -1 leaves the rest zero.
fp_quality_result fp_quality_check(const unsigned char *pixels, int width, int height);
fp_quality_result fp_quality_check_reference(const unsigned char *pixels, int width, int height);

// The threshold search alone over a normalised histogram (256 entries);
// stores the winning value in *best.
int fp_otsu_search(const float p[256], float *best);
int fp_otsu_search_reference(const float p[256], float *best);
// The fast search without vector instructions (what machines without them run).
int fp_otsu_search_scalar(const float p[256], float *best);

// Which code path fp_otsu_search takes on this machine (for the benchmark's
// label): "avx2+fma", "neon" or "scalar".
const char *fp_otsu_search_kind();

// ---- driver ----------------------------------------------------------------
constexpr int kFpHeaderSize = 1078;  // file header, info header, palette
constexpr int kFpModelCount = 2;

struct fp_sensor_row {
  uint32_t model;
  uint32_t width;
  uint32_t height;
};

// -1 until fp_init selects a model; the quality check reads it for its limit.
// Written only with fp_gate held; an atomic so that the size queries can read
// it while a capture (which may wait for a finger) holds the lock.
extern std::atomic<int> fp_sensor_model;

// fp_gate serialises the driver's exported functions and the binding's
// natives, first come first served: the selected model, the binding's
// descriptor and a capture on it change only with it held, so a capture never
// runs on a descriptor that another thread closes, nor into a buffer sized for
// another model. Internal; no other subsystem's gate is taken while it is
// held.
extern Gate fp_gate;

// A deinit that waits for the gate, and the descriptor it is to close. A
// capture that waits for the sensor (a model 0 capture waiting for a finger)
// ends with 9 when a deinit of its own descriptor waits: only that close
// would otherwise wait for it. A deinit of another descriptor, or of none,
// ends nothing: it waits its turn like any call. Each deinit puts its notice
// in its own frame and links it in before it queues (fp_deinit_announce), and
// takes it out under the gate, before it leaves (fp_deinit_withdraw), so the
// calls after it run as usual.
struct FpDeinitNotice {
  // The binding's deinit closes whatever the binding holds when it is
  // served, so a capture compares with the binding's descriptor as it stands
  // then (an Init served before the deinit may have replaced it).
  bool binding;
  int fd;  // the descriptor fp_deinit closes
  FpDeinitNotice *prev;
  FpDeinitNotice *next;
};
void fp_deinit_announce(FpDeinitNotice *notice, bool binding, int fd);
void fp_deinit_withdraw(FpDeinitNotice *notice);
// With fp_gate held: whether a waiting deinit is to close fd.
bool fp_deinit_waits_for(int fd);
// A model 0 capture asks the sensor whether it is ready this often: a finger
// is read within a few milliseconds of its arrival, while the wait costs a
// few ioctls a second of CPU instead of a whole core.
constexpr int kFpReadyPollUs = 2000;
// fp_init, fp_deinit and fp_read without taking fp_gate (the caller holds it).
int fp_open_sensor(const char *path, int model);
int fp_close_sensor(int fd);
int fp_capture(int fd, unsigned char *buffer);
extern const fp_sensor_row fp_sensor_table[kFpModelCount];
extern const unsigned char fp_gray_palette[256][4];

// Writes the first 1078 bytes of the BMP (headers and palette) for width x height.
void fp_write_bmp_header(unsigned char *out, uint32_t width, uint32_t height);

// ---- binding -------------------------------------------------------------
extern int fp_device_fd;
extern unsigned char fp_device_open;
// 1 when the "ro.fp.type" property names the 192 x 192 sensor, else 0.
int fp_property_model();
