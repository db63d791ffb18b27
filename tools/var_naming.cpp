/*
 * Converts variable names, GUIDs and attribute masks between their command-line text and the
 * values the firmware interfaces use. An argument is first split into name and GUID text;
 * ParseGuid then builds the EFI_GUID and Utf8ToUtf16 the UTF-16 name, and the format functions go
 * the other way for output. Malformed input ends in BadInput, except that ParseGuid returns
 * nullopt so that ParseVariableArgument can try several readings. The functions keep no state;
 * parsing and printing of attributes share one constant table.
 */
#include "tools/var_naming.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "platform/guids.h"
#include "tools/command.h"

namespace varstore::tool {
namespace {

constexpr size_t kGuidTextLength = 36;

// Returns -1 for a non-digit, which callers must test before shifting or adding the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct AttributeName {
  const char *name;
  uint32_t bit;
};
// The order here is the order in which names print. Names must be upper case, because
// ParseAttributes upper-cases its input before comparing.
constexpr std::array<AttributeName, 7> kAttributeNames{{
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AW", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"TA", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", EFI_VARIABLE_APPEND_WRITE},
}};

// Expects cp to be at most 0x10FFFF, which Utf16ToUtf8 ensures. For example, 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// digits is a minimum width, padded with zeros; a 32-bit value needs at most 8 digits, so wider
// values are not cut.
std::string Hex(uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, value);
  return buf;
}

}  // namespace

std::string FormatGuid(const EFI_GUID &g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Braces are dropped only as a pair around text of exactly the right length; a single brace
  // fails the length check below.
  if (text.size() == kGuidTextLength + 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, kGuidTextLength);
  }
  if (text.size() != kGuidTextLength) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    // Dashes are checked by position. The digit groups between them have even lengths, so a digit
    // pair never spans a dash and a full pass fills exactly 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // The text is big-endian digit order; Data1..Data3 are stored little-endian.
  EFI_GUID g{};
  g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

EFI_GUID ParseGuidArgument(std::string_view text) {
  auto g = ParseGuid(text);
  if (!g) BadInput("malformed GUID '" + std::string(text) + "' (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
  return *g;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0, len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, len = 4;
    } else {
      // The code relies on BadInput not returning: cp and len have no value in this branch.
      BadInput("variable name is not valid UTF-8");
    }
    // Must come before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + len > text.size()) BadInput("variable name is not valid UTF-8");
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) BadInput("variable name is not valid UTF-8");
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values above Unicode's range and encoded surrogates. For example, C0
    // 80 decodes to 0, below the two-byte minimum of 0x80, so a NUL cannot slip in as a longer
    // sequence.
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      BadInput("variable name is not valid UTF-8");
    }
    if (cp == 0) BadInput("variable name contains a NUL character");
    // UTF-16 needs a surrogate pair here: 0x1F600 less 0x10000 is 0xF600, whose upper bits give
    // D83D and lower ten bits DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text, bool escape) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the end of
    // the text falls through to the unpaired case.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (escape) {
        out += "\\u" + Hex(cp, 4);
        continue;
      }
      cp = 0xFFFD;
    }
    // Utf8ToUtf16 does not undo these escapes; an escaped name given back as an argument is read
    // literally.
    if (escape && (cp < 0x20 || cp == 0x7F)) {
      out += "\\x" + Hex(cp, 2);
    } else if (escape && cp == '\\') {
      out += "\\\\";
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

VariableId ParseVariableArgument(std::string_view arg, const std::optional<std::string> &guidOption) {
  if (guidOption) {
    if (arg.empty()) BadInput("empty variable name");
    return {Utf8ToUtf16(arg), ParseGuidArgument(*guidOption)};
  }
  std::optional<VariableId> efivarForm, efivarfsForm;
  // Requires at least one name character besides the GUID and its dash, so a bare GUID is taken as
  // a plain name. Both readings are tried before choosing, since GUID-GUID fits either. The
  // 36-character slices leave no room for braces, which only --guid accepts.
  if (arg.size() > kGuidTextLength + 1) {
    if (arg[kGuidTextLength] == '-') {
      if (auto g = ParseGuid(arg.substr(0, kGuidTextLength))) {
        efivarForm = VariableId{Utf8ToUtf16(arg.substr(kGuidTextLength + 1)), *g};
      }
    }
    // For the 45 characters of Boot0001-GUID, split is 45 - 36 - 1 = 8, the index of the dash
    // after the name.
    const size_t split = arg.size() - kGuidTextLength - 1;
    if (arg[split] == '-') {
      if (auto g = ParseGuid(arg.substr(split + 1))) {
        efivarfsForm = VariableId{Utf8ToUtf16(arg.substr(0, split)), *g};
      }
    }
  }
  if (efivarForm && efivarfsForm) {
    BadInput("'" + std::string(arg) + "' reads both as GUID-NAME and as NAME-GUID; give the name with --guid");
  }
  if (efivarForm) return *efivarForm;
  if (efivarfsForm) return *efivarfsForm;
  if (arg.empty()) BadInput("empty variable name");
  return {Utf8ToUtf16(arg), gEfiGlobalVariableGuid};
}

std::string EfivarName(const VariableId &id) { return FormatGuid(id.guid) + "-" + Utf16ToUtf8(id.name, true); }

std::string FormatAttributeNames(uint32_t attributes) {
  std::string out;
  uint32_t rest = attributes;
  for (const auto &a : kAttributeNames) {
    if (attributes & a.bit) {
      if (!out.empty()) out += '+';
      out += a.name;
      // Clears the named bits so that only unnamed ones remain: 0x103 prints NV+BS and leaves
      // 0x100 for the hex term.
      rest &= ~a.bit;
    }
  }
  if (rest) {
    if (!out.empty()) out += '+';
    out += "0x" + Hex(rest, 1);
  }
  return out.empty() ? "-" : out;
}

std::string FormatAttributeHex(uint32_t attributes) { return "0x" + Hex(attributes, 8); }

std::string DescribeAttributes(uint32_t attributes) {
  return "0x" + Hex(attributes, 1) + " (" + FormatAttributeNames(attributes) + ")";
}

uint32_t ParseAttributes(std::string_view text) {
  auto bad = [&]() -> uint32_t {
    BadInput("malformed attributes '" + std::string(text) +
             "' (expected a number or names such as NV+BS+RT; known: NV BS RT HR AW TA AP)");
  };
  if (text.empty()) return bad();
  // The first character decides between number and names, so the two cannot be mixed: NV+0x100 is
  // refused.
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t value = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
      const int d = hex ? HexValue(text[i]) : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
      if (d < 0) return bad();
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      // Checking after every digit keeps the 64-bit value from wrapping on long input; 4294967295
      // passes and 4294967296 is refused. A leading zero does not mean octal: 010 is ten.
      if (value > 0xFFFFFFFFu) return bad();
    }
    if (hex && text.size() == 2) return bad();
    return static_cast<uint32_t>(value);
  }
  uint32_t value = 0;
  size_t start = 0;
  // With <=, a trailing separator yields one more, empty term, which matches no name, so "NV+" is
  // refused. Without one, start ends up at size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find_first_of("+|,", start);
    if (end == std::string_view::npos) end = text.size();
    std::string term(text.substr(start, end - start));
    for (auto &c : term) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    for (const auto &a : kAttributeNames) {
      if (term == a.name) {
        value |= a.bit;
        known = true;
      }
    }
    if (!known) return bad();
    start = end + 1;
  }
  return value;
}

}  // namespace varstore::tool
