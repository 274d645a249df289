#pragma once

#include <string>

// Hexadecimal digits one at a time, for the decoders and escapers that read
// or write them (percent escapes, ESC/POS texts, ids, \u and \x escapes).
namespace common {

// The value of one hexadecimal digit: 0-9, a-f and A-F; -1 for any other
// character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `byte` as two lower-case hexadecimal digits, the high one first.
inline void AppendHexByte(std::string& out, unsigned char byte) {
  constexpr char digits[] = "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

}  // namespace common
