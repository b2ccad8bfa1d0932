/*
 * Draws a synthetic gray scene, copies it into a fresh Java Bitmap for each conversion and calls
 * the DeviceNative methods on that object. The natives work in place, so the results are read
 * through the address of the bitmap's direct buffer. The threshold result must be purely black and
 * white, and each dithered one must keep the photo's mean gray within a tolerance. The PNG files
 * are assembled in memory without an image library. A failed check is remembered in the return
 * value but does not stop the pictures that follow.
 */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "demo.h"

// A receipt picture: a gray photo-like scene 576 dots wide (the printer's
// line), converted by threshold and by each error-diffusion kernel, every
// result written as a PNG file.
namespace {

constexpr int kWidth = 576, kHeight = 720;

// ---- a small PNG writer: 8-bit gray or RGBA, stored (uncompressed) deflate
uint32_t crc32_of(const uint8_t *p, size_t n, uint32_t crc = 0) {
  // Built on the first call. Entry 1 serves as the built mark because it is nonzero once computed,
  // whereas entry 0 stays 0. There is no lock, so first calls must not overlap.
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  // Inverting on entry and on exit lets a caller pass an earlier result as crc and carry on over
  // the next piece of data.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
  // Most significant byte first, as PNG wants: 576 goes out as 00 00 02 40.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // An index and not a pointer, since the inserts may move the vector's storage. The CRC starts
  // here: it covers type and data but not the length, which counts the data alone. An empty IEND
  // therefore still has a CRC over its four type bytes.
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32_of(&out[at], out.size() - at));
}

// channels 1 (gray) or 4 (RGBA); rows of width * channels bytes.
bool write_png(const std::string &path, int w, int h, int channels, const std::vector<uint8_t> &px) {
  std::vector<uint8_t> raw;  // each row with filter type 0
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    const uint8_t *row = &px[static_cast<size_t>(y) * w * channels];
    raw.insert(raw.end(), row, row + static_cast<size_t>(w) * channels);
  }
  // The zlib header: read as one number, 0x7801 is 30,721 = 31 x 991, and decoders require a
  // multiple of 31.
  std::vector<uint8_t> z = {0x78, 0x01};
  // Adler-32 of the unpacked rows, filter bytes included but block headers not. Reducing at each
  // step keeps both sums far from overflow.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block's length field has 16 bits. The gray picture has 577 x 720 = 415,440 raw bytes,
  // which makes six blocks of 65,535 and a last one of 22,230.
  for (size_t at = 0; at < raw.size();) {
    const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    z.push_back(at + n == raw.size() ? 1 : 0);  // final flag, stored block
    // Length, then its complement, both low byte first, unlike the PNG fields: 22,230 (0x56D6)
    // gives D6 56 29 A9.
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at),
             raw.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
  }
  put32(z, (b << 16) | a);
  std::vector<uint8_t> ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  // Bit depth 8, colour type 0 for gray or 6 for RGBA, then the standard compression and filter
  // methods and no interlacing.
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(channels == 1 ? 0 : 6), 0, 0, 0});
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose comes first in the expression, so the file is closed after a short write too, and an
  // error while flushing counts as failure.
  return fclose(f) == 0 && ok;
}

// Writes RGBA pixels as gray when every pixel is an opaque gray, else as RGBA.
bool write_bitmap_png(const std::string &name, const uint8_t *rgba) {
  const size_t n = static_cast<size_t>(kWidth) * kHeight;
  bool gray = true;
  for (size_t i = 0; i < n && gray; ++i) {
    const uint8_t *p = rgba + 4 * i;
    // Alpha must be 255 because the gray form has nowhere to keep it.
    gray = p[0] == p[1] && p[1] == p[2] && p[3] == 255;
  }
  std::vector<uint8_t> px;
  if (gray) {
    px.resize(n);
    for (size_t i = 0; i < n; ++i) px[i] = rgba[4 * i];
  } else {
    px.assign(rgba, rgba + 4 * n);
  }
  const std::string path = demo_out_dir() + "/" + name;
  const bool ok = write_png(path, kWidth, kHeight, gray ? 1 : 4, px);
  printf("  wrote %s\n", path.c_str());
  return ok;
}

// ---- the scene: sky, a sun, hills, a striped field and a gray wedge
uint8_t scene(int x, int y) {
  const double fx = x / static_cast<double>(kWidth), fy = y / static_cast<double>(kHeight);
  double v;
  const double hill = 0.55 + 0.06 * sin(fx * 7.0) + 0.03 * sin(fx * 19.0 + 1.0);
  // The vertical distance is scaled by 720 / 576 = 1.25 to make the sun round: a radius of 0.09 is
  // about 52 dots both ways.
  const double sun = hypot(fx - 0.7, (fy - 0.22) * kHeight / kWidth);
  // The order of the tests decides what covers what: the wedge (rows 634 and below) hides the
  // field, and the field would hide the sun.
  if (fy > 0.88) {
    v = fx;  // the wedge: black to white
  } else if (fy > hill) {
    v = 0.25 + 0.2 * (fy - hill) + 0.12 * sin(fx * 60.0 + fy * 25.0);  // field
  } else if (sun < 0.09) {
    v = 0.98 - sun * 1.5;
  } else {
    v = 0.45 + 0.45 * fy / hill;  // sky, lighter near the horizon
    v += 0.12 * exp(-sun * 6.0);  // glow
  }
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  return static_cast<uint8_t>(lround(v * 255.0));
}

// The caller owns the returned local reference. The address stored in pixels points into that
// object's buffer, so it must not be used once the reference is deleted. The class needs a
// four-int constructor and a direct ByteBuffer field named pixels.
jobject new_bitmap(JNIEnv *env, const std::vector<uint8_t> &rgba, uint8_t **pixels) {
  jclass cls = env->FindClass("android/graphics/Bitmap");
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(IIII)V");
  jobject bm = env->NewObject(cls, ctor, kWidth, kHeight, 4 * kWidth, 1);
  jfieldID f = env->GetFieldID(cls, "pixels", "Ljava/nio/ByteBuffer;");
  jobject buf = env->GetObjectField(bm, f);
  *pixels = static_cast<uint8_t *>(env->GetDirectBufferAddress(buf));
  memcpy(*pixels, rgba.data(), rgba.size());
  env->DeleteLocalRef(buf);
  env->DeleteLocalRef(cls);
  return bm;
}

// Reads one colour channel only, which is enough while the pixels are gray.
double mean_gray(const uint8_t *rgba) {
  double sum = 0;
  const size_t n = static_cast<size_t>(kWidth) * kHeight;
  for (size_t i = 0; i < n; ++i) sum += rgba[4 * i + 2];
  return sum / static_cast<double>(n);
}

}  // namespace

bool demo_bitmap(JNIEnv *env, jclass native) {
  demo_section("receipt picture 576 x 720: threshold and error diffusion");
  std::vector<uint8_t> photo(static_cast<size_t>(4) * kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t *p = &photo[(static_cast<size_t>(y) * kWidth + x) * 4];
      p[0] = p[1] = p[2] = scene(x, y);
      p[3] = 255;
    }
  }
  bool ok = write_bitmap_png("bitmap_photo.png", photo.data());
  const double mean_in = mean_gray(photo.data());
  printf("  photo: mean gray %.1f\n", mean_in);

  uint8_t *px = nullptr;
  jobject bm = new_bitmap(env, photo, &px);
  demo_void(env, native, "nativeBitmapToBlackWhite", bm, 128, JNI_FALSE);
  size_t pure = 0;
  for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i)
    pure += (px[4 * i] == 0 || px[4 * i] == 255) ? 1 : 0;
  printf("  threshold 128: mean gray %.1f, %zu of %d pixels black or white\n", mean_gray(px), pure,
         kWidth * kHeight);
  ok = ok && pure == static_cast<size_t>(kWidth) * kHeight;
  // The write stands left of && so that the picture is saved even when a check has already failed;
  // that is when it is most useful to look at.
  ok = write_bitmap_png("bitmap_threshold_128.png", px) && ok;
  env->DeleteLocalRef(bm);

  const char *kNames[] = {"atkinson", "burkes", "floyd_steinberg", "jarvis_judice_ninke",
                          "sierra", "stucki"};
  for (int type = 0; type < 6; ++type) {
    // Each kernel starts from the untouched photo, and px is fetched anew because the previous
    // bitmap is gone. The type number also indexes kNames, so the order of the names must match
    // the native's numbering.
    bm = new_bitmap(env, photo, &px);
    demo_void(env, native, "nativeBitmapToGrayDithering", bm, 128, JNI_FALSE, type);
    const double mean_out = mean_gray(px);
    // Diffusion keeps the overall tone (Atkinson drops a quarter of the
    // error and comes out with more contrast).
    const bool tone_kept = fabs(mean_out - mean_in) < (type == 0 ? 20.0 : 6.0);
    printf("  %-20s mean gray %.1f%s\n", kNames[type], mean_out, tone_kept ? "" : "  (tone lost!)");
    ok = ok && tone_kept;
    ok = write_bitmap_png(std::string("bitmap_dither_") + kNames[type] + ".png", px) && ok;
    env->DeleteLocalRef(bm);
  }
  return ok;
}
