#pragma once
// Lower-case hexadecimal text of bytes, two digits per byte.

#include <cstdint>
#include <span>
#include <string>

namespace tessaline {

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace tessaline
