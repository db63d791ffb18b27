// How the tool names variables, GUIDs and attributes on its command line and
// in its output, following the conventions of Linux's efivarfs and efivar:
//   * GUIDs print in lower-case 8-4-4-4-12 form; input may be in any case and
//     may carry braces;
//   * a variable is NAME with --guid GUID (default: the EFI global-variable
//     GUID), NAME-GUID (the efivarfs file name) or GUID-NAME (efivar -l);
//   * attributes print as hex and as NV+BS+RT+HR+AW+TA; input accepts either,
//     plus AP for append.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uefi_base.h"

namespace varstore::tool {

std::string FormatGuid(const EFI_GUID &guid);
std::optional<EFI_GUID> ParseGuid(std::string_view text);
// ParseGuid, or a usage error naming the text.
EFI_GUID ParseGuidArgument(std::string_view text);

// UTF-8 <-> UTF-16 for variable names. Utf8ToUtf16 refuses malformed UTF-8 and
// NUL characters (a usage error). Utf16ToUtf8 turns an unpaired surrogate into
// U+FFFD, or into \uXXXX when escape is set; escape also writes control
// characters and the backslash as \xNN / \\ so that a name stays on one line
// of text output.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text, bool escape = false);

struct VariableId {
  std::u16string name;
  EFI_GUID guid;
};

// Resolves a variable argument. With guidOption the argument is the name
// itself (it may then contain anything, GUID-like parts included).
VariableId ParseVariableArgument(std::string_view argument, const std::optional<std::string> &guidOption);

// "8be4df61-93ca-11d2-aa0d-00e098032b8c-Boot0001", as efivar -l lists them.
std::string EfivarName(const VariableId &id);

// "NV+BS+RT"; bits without a short name are appended as one hex term
// ("NV+BS+0x100"); 0 gives "-".
std::string FormatAttributeNames(uint32_t attributes);
// "0x00000007".
std::string FormatAttributeHex(uint32_t attributes);
// "0x7 (NV+BS+RT)": the short form messages use.
std::string DescribeAttributes(uint32_t attributes);
// Accepts a number (0x.. hex or decimal) or names joined by '+', '|' or ','
// (NV BS RT HR AW TA AP, any case). A usage error otherwise.
uint32_t ParseAttributes(std::string_view text);

}  // namespace varstore::tool
