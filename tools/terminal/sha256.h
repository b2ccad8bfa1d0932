// SHA-256 of a byte string, as lowercase hex (what `printer firmware` shows).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace terminal_host {

std::string sha256_hex(const std::vector<uint8_t> &bytes);

}  // namespace terminal_host
