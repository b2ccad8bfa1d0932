// The fast quality check against the straightforward one on arbitrary input.
// First byte: mode. Mode even: the rest is an image whose width is the second
// byte (at least 1). Mode odd: the rest, as 256 floats, is a normalised
// histogram of any bit patterns for the threshold search alone.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fingerprint/fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  if (mode % 2 == 0) {
    const int width = data[1] == 0 ? 1 : data[1];
    const size_t n = size - 2;
    const int height = static_cast<int>(n / static_cast<size_t>(width));
    fp_sensor_model = (mode >> 1) % 3 - 1;
    const fp_quality_result a = fp_quality_check_reference(data + 2, width, height);
    const fp_quality_result b = fp_quality_check(data + 2, width, height);
    if (a.threshold != b.threshold || a.dark != b.dark || a.verdict != b.verdict ||
        memcmp(&a.best_value, &b.best_value, sizeof(float)) != 0)
      abort();
    return 0;
  }
  float p[256];
  memset(p, 0, sizeof p);
  memcpy(p, data + 1, size - 1 < sizeof p ? size - 1 : sizeof p);
  float best_a = 0.0f, best_b = 0.0f, best_c = 0.0f;
  const int ta = fp_otsu_search_reference(p, &best_a);
  const int tb = fp_otsu_search(p, &best_b);
  const int tc = fp_otsu_search_scalar(p, &best_c);
  if (ta != tb || ta != tc || memcmp(&best_a, &best_b, sizeof(float)) != 0 ||
      memcmp(&best_a, &best_c, sizeof(float)) != 0)
    abort();
  return 0;
}
