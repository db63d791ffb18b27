/*
 * Turns bytes, numbers and rows of cells into text. The hex parser reports failure in its result
 * instead of throwing an error of its own, and the dump and the table write straight to the
 * caller's stream. No state is shared between calls except a table's rows, which printing leaves
 * unchanged.
 */
#include "tools/output_format.h"

#include <algorithm>
#include <cstdio>

namespace varstore::tool {
namespace {

size_t DisplayWidth(const std::string &s) {
  // Code points: every byte that does not continue a UTF-8 sequence.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

HexParse ParseHexString(const std::string &text) {
  HexParse r;
  // Must come before the loop, which reads text[i + 1] without a bounds check of its own.
  if (text.size() % 2 != 0) {
    r.oddLength = true;
    return r;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  r.bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Drops the pairs already decoded, so "12g4" gives no bytes and badAt 2.
      r.bytes.clear();
      r.badAt = i;
      return r;
    }
    r.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  r.ok = true;
  return r;
}

std::string HexNumber(uint64_t value, int digits) {
  // The widest 64-bit value needs 19 bytes: "0x", 16 digits and the NUL. Padding beyond 21 digits
  // would be cut off by snprintf.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

void WriteHexDump(std::ostream &out, std::span<const uint8_t> bytes) {
  char buf[24];
  for (size_t line = 0; line < bytes.size(); line += 16) {
    std::snprintf(buf, sizeof buf, "%08zx", line);
    std::string text = buf;
    text += "  ";
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) text += ' ';
      if (line + i < bytes.size()) {
        const uint8_t b = bytes[line + i];
        std::snprintf(buf, sizeof buf, "%02x ", b);
        text += buf;
        ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        // Pads a short last line so that its opening bar stays aligned.
        text += "   ";
      }
    }
    out << text << " |" << ascii << "|\n";
  }
}

void TextTable::Write(std::ostream &out, const std::string &indent) const {
  std::vector<size_t> widths;
  for (const auto &row : rows_) {
    // Rows may differ in length. Measuring them all first also keeps the unsigned subtraction
    // below from wrapping.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  for (const auto &row : rows_) {
    std::string line = indent;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - DisplayWidth(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();  // an empty last cell
    out << line << '\n';
  }
}

}  // namespace varstore::tool
