// Replays fuzz inputs without libFuzzer: feeds every file named on the command
// line, or found in a directory named there, to LLVMFuzzerTestOneInput once.
// Builds that have no libFuzzer (gcc, the ARM64 cross build, the sanitizer
// builds) run the seed corpora through the same entry points this way. Fails
// when nothing was replayed: a missing corpus tests nothing.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool read_whole(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// Files of a directory (not recursive), in name order so a run is repeatable.
bool files_of(const std::string &dir, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  out->insert(out->end(), names.begin(), names.end());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "FAILED: %s does not exist\n", argv[i]);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!files_of(argv[i], &inputs)) {
        fprintf(stderr, "FAILED: cannot list %s\n", argv[i]);
        return 1;
      }
    } else {
      inputs.push_back(argv[i]);
    }
  }
  std::vector<uint8_t> data;
  size_t bytes = 0;
  for (const std::string &path : inputs) {
    if (!read_whole(path, &data)) {
      fprintf(stderr, "FAILED: cannot read %s\n", path.c_str());
      return 1;
    }
    // A copy of exactly the input's size, so that ASan sees reads past its end.
    uint8_t *copy = static_cast<uint8_t *>(malloc(data.empty() ? 1 : data.size()));
    if (!data.empty()) memcpy(copy, data.data(), data.size());
    LLVMFuzzerTestOneInput(copy, data.size());
    free(copy);
    bytes += data.size();
  }
  if (inputs.empty()) {
    fprintf(stderr, "FAILED: no input to replay\n");
    return 1;
  }
  printf("replayed %zu inputs (%zu bytes)\n", inputs.size(), bytes);
  return 0;
}
