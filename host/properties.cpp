// System properties on the host: the file that TESSARON_SYSTEM_PROPERTIES
// names, lines "name=value", read afresh on every call.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>

// Scans the file from the top and takes the first line whose name matches, so later duplicates are
// ignored. value is emptied before anything is checked, so each early return leaves a terminated
// empty string.
extern "C" __attribute__((visibility("default"))) int __system_property_get(const char *name,
                                                                             char *value) {
  value[0] = '\0';
  const char *file = getenv("TESSARON_SYSTEM_PROPERTIES");
  if (name == nullptr || file == nullptr) return 0;
  FILE *f = fopen(file, "re");
  if (f == nullptr) return 0;
  const size_t name_len = strlen(name);
  char line[512];
  int length = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    // Requiring '=' right after the name keeps a lookup of "ro.a" from matching "ro.ab=1".
    if (strncmp(line, name, name_len) != 0 || line[name_len] != '=') continue;
    const char *v = line + name_len + 1;
    size_t n = strcspn(v, "\r\n");
    if (n > PROP_VALUE_MAX - 1) n = PROP_VALUE_MAX - 1;
    memcpy(value, v, n);
    value[n] = '\0';
    length = static_cast<int>(n);
    break;
  }
  fclose(f);
  return length;
}
