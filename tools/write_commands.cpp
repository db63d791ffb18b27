// set, delete and reclaim: the commands that change an image.
//
// set and delete boot the driver on the image (tools/driver_session.h) and
// send a SetVariable request through the communication buffer, so the change
// takes the firmware's whole path (the memory-overwrite filter, the UEFI
// rules, the checks and hooks, SetVariableCore, the flash layer). reclaim
// rebuilds the store itself: the image file is loaded into a simulated NOR
// chip, the flash layer loads the store from it as start-up does, and the
// rebuild goes through the flash layer. The flash is written back to the
// file only when the operation completed; a failed operation leaves the file
// byte for byte as it was and reports the EFI status by name.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "startup/varstore_context.h"
#include "store/record_format.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/store_session.h"
#include "tools/image_file.h"
#include "tools/output_format.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"
#include "write/flash_area.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"
#include "write/set_variable_core.h"
#include "write/set_variable_entry.h"

namespace varstore::tool {
namespace {

// Bytes between the free pointer and the GUID table in use.
uint64_t FreeBytes(const VarStore *m) {
  uint8_t *tableStart = m->GuidTableTop + 16 - 16 * (size_t)m->GuidCount;
  return tableStart > m->FreePtr ? (uint64_t)(tableStart - m->FreePtr) : 0;
}

std::vector<uint8_t> ParseHex(const std::string &text) {
  std::string digits;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == ' ' || c == ':' || c == '-' || c == '_' || c == ',') continue;
    if ((c == 'x' || c == 'X') && i > 0 && text[i - 1] == '0' && (digits.size() % 2) == 1) {
      digits.pop_back();  // a 0x prefix
      continue;
    }
    if (!std::isxdigit((unsigned char)c)) BadInput("--data: '" + std::string(1, c) + "' is not a hexadecimal digit");
    digits.push_back(c);
  }
  if (digits.size() % 2) BadInput("--data: an odd number of hexadecimal digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

std::vector<uint8_t> ReadValueFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) BadInput("cannot read " + path + ": " + std::strerror(errno));
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// ---- set / delete ---------------------------------------------------------------

struct SetOptions {
  std::string image;
  std::string variable;
  std::optional<std::string> guid;
  std::string attrs = "0x7";
  std::optional<std::string> data;
  std::optional<std::string> file;
  bool append = false;
  BootOptions boot;
};

void RunSet(const SetOptions &o, CommandIo &io) {
  VariableId id = ParseVariableArgument(o.variable, o.guid);
  uint32_t attributes = ParseAttributes(o.attrs);
  if (o.append) attributes |= EFI_VARIABLE_APPEND_WRITE;
  std::vector<uint8_t> value = o.data ? ParseHex(*o.data) : ReadValueFile(*o.file);
  auto session = DriverSession::OpenForWrite(o.image, o.boot);
  EFI_STATUS s = session->SetVariable(id, attributes, value);
  if (EFI_ERROR(s)) Fail("set " + EfivarName(id) + ": " + StatusText(s) + "; the image was not changed");
  session->Save();
  io.out << (o.append ? "appended " : "set ") << EfivarName(id) << " (" << value.size() << " bytes, "
         << FormatAttributeNames(attributes) << ")\n";
}

struct DeleteOptions {
  std::string image;
  std::string variable;
  std::optional<std::string> guid;
  BootOptions boot;
};

void RunDelete(const DeleteOptions &o, CommandIo &io) {
  VariableId id = ParseVariableArgument(o.variable, o.guid);
  auto session = DriverSession::OpenForWrite(o.image, o.boot);
  EFI_STATUS s = session->SetVariable(id, 0, {});
  if (EFI_ERROR(s)) Fail("delete " + EfivarName(id) + ": " + StatusText(s) + "; the image was not changed");
  session->Save();
  io.out << "deleted " << EfivarName(id) << '\n';
}

// ---- reclaim --------------------------------------------------------------------

void RunReclaim(const std::string &image, CommandIo &io) {
  auto session = StoreSession::Open(image, 0);
  VarStore *main = session->Main();
  EFI_STATUS s = RecoverStore(main);
  if (EFI_ERROR(s)) Fail("reclaim: " + StatusText(s) + "; the image was not changed");
  uint64_t before = FreeBytes(main);
  VarStore compacted{};
  s = BuildCompactedStore(main, nullptr, nullptr, &compacted, nullptr);
  if (!EFI_ERROR(s)) {
    s = CommitStore(main, &compacted);
    ScratchFree(compacted.StoreBase);
  }
  if (EFI_ERROR(s)) Fail("reclaim: " + StatusText(s) + "; the image was not changed");
  session->Save();
  io.out << "reclaimed: " << before << " bytes free before, " << FreeBytes(session->Main()) << " after";
  if (session->UsingBackup()) io.out << "; the backup area is now the current one";
  io.out << '\n';
}

}  // namespace

void RegisterWriteCommands(CLI::App &app, CommandIo &io) {
  {
    auto o = std::make_shared<SetOptions>();
    CLI::App *cmd = app.add_subcommand("set", "boot the driver on the image and write a variable through its SetVariable");
    cmd->add_option("IMAGE", o->image, "NVRAM image file (one area, or main and backup back to back)")->required();
    cmd->add_option("NAME", o->variable, "NAME with --guid, NAME-GUID (efivarfs) or GUID-NAME (efivar)")
        ->required();
    cmd->add_option("--guid", o->guid, "vendor GUID (default: the EFI global-variable GUID)")->type_name("GUID");
    cmd->add_option("--attrs", o->attrs, "attributes, a number or NV+BS+RT... (default 0x7)")->type_name("A");
    auto *data = cmd->add_option("--data", o->data, "the value as hexadecimal bytes")->type_name("HEX");
    auto *file = cmd->add_option("--file", o->file, "read the value from FILE")->type_name("FILE");
    data->excludes(file);
    cmd->add_flag("--append", o->append, "append to the current value (EFI_VARIABLE_APPEND_WRITE)");
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, data, file, &io] {
      if (data->count() == 0 && file->count() == 0) BadInput("set: give the value with --data HEX or --file FILE");
      RunSet(*o, io);
    });
  }
  {
    auto o = std::make_shared<DeleteOptions>();
    CLI::App *cmd = app.add_subcommand("delete", "boot the driver on the image and delete a variable through its SetVariable");
    cmd->add_option("IMAGE", o->image, "NVRAM image file")->required();
    cmd->add_option("NAME", o->variable, "NAME with --guid, NAME-GUID or GUID-NAME")->required();
    cmd->add_option("--guid", o->guid, "vendor GUID (default: the EFI global-variable GUID)")->type_name("GUID");
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, &io] { RunDelete(*o, io); });
  }
  {
    auto image = std::make_shared<std::string>();
    CLI::App *cmd = app.add_subcommand("reclaim", "rebuild the main store with one record per live variable");
    cmd->add_option("IMAGE", *image, "NVRAM image file")->required();
    cmd->callback([image, &io] { RunReclaim(*image, io); });
  }
}

}  // namespace varstore::tool
