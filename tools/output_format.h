// Output shaping shared by the commands: hex strings, the hexdump layout that
// efivar -p and hexdump -C use, and left-aligned text tables.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace varstore::tool {

// Lower-case hex, two digits per byte, no separators.
std::string HexString(std::span<const uint8_t> bytes);

// The bytes of a string of hex digits (either case, two per byte, nothing
// else), the inverse of HexString. On failure `bytes` is empty and either
// `oddLength` is set or `badAt` is the offset of the first pair that is not
// a hex byte.
struct HexParse {
  std::vector<uint8_t> bytes;
  bool ok = false;
  bool oddLength = false;
  size_t badAt = 0;
};
HexParse ParseHexString(const std::string &text);

// "0x" followed by the value in lower-case hex, at least `digits` digits.
std::string HexNumber(uint64_t value, int digits = 1);

// 16 bytes a line: 8-digit offset, two groups of eight hex bytes, the bytes
// as ASCII between bars (non-printable as '.'). Nothing for empty data.
void WriteHexDump(std::ostream &out, std::span<const uint8_t> bytes);

// A table printed with every column padded to its widest cell (the last
// column is not padded). Cells are UTF-8; width counts code points.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header) : rows_{std::move(header)} {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Write(std::ostream &out, const std::string &indent = "") const;
  bool Empty() const { return rows_.size() == 1; }

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace varstore::tool
