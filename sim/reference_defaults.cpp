#include "sim/reference_defaults.h"

#include <algorithm>
#include <cstring>

#include "platform/guids.h"
#include "sim/store_image_builder.h"

namespace sim {

namespace {

std::vector<uint8_t> Ascii(const char *s, bool nul) {
  std::vector<uint8_t> v(s, s + std::strlen(s));
  if (nul) v.push_back(0);
  return v;
}

// Records are laid out in a generous image, then the record area and the
// GUID table are joined so that the store has no free space: indices count
// from the store's end, so moving the table keeps every reference.
std::vector<uint8_t> Compact(const StoreImageBuilder &b) {
  const std::vector<uint8_t> &image = b.Image();
  size_t records = b.FreeOffset();
  size_t table = 16 * b.GuidCount();
  std::vector<uint8_t> out(image.begin(), image.begin() + records);
  out.insert(out.end(), image.end() - table, image.end());
  return out;
}

std::vector<uint8_t> StoreOf(const std::vector<DefaultVariable> &variables) {
  size_t bytes = 0x1000;
  for (const DefaultVariable &v : variables) bytes += v.Data.size() + 2 * v.Name.size() + 64;
  StoreImageBuilder b(bytes, 0);
  for (const DefaultVariable &v : variables) {
    HeadSpec h;
    h.Name = v.Name;
    h.Guid = v.Guid;
    h.Data = v.Data;
    h.Runtime = v.Runtime;
    b.Head(h);
  }
  return Compact(b);
}

}  // namespace

std::vector<DefaultVariable> ReferenceSetupDefaults() {
  // "Setup": the platform setup engine's main form. Byte 0 is the layout
  // revision; the rest are option bytes with their factory values. Byte
  // 3207 is the NvLock feature switch (on).
  std::vector<uint8_t> setup(kReferenceSetupSize, 0);
  setup[kReferenceNvLockSwitch] = 0x01;
  setup[0x00] = 0x01;  // revision
  setup[0x01] = 0x01;  // quiet boot
  setup[0x02] = 0x05;  // boot timeout, seconds
  setup[0x03] = 0x01;  // network stack off/on
  setup[0x10] = 0x01;  // virtualisation
  setup[0x11] = 0x01;  // hyper-threading
  setup[0x12] = 0x00;  // turbo ratio limits unchanged
  setup[0x20] = 0x02;  // power profile: balanced
  // "SaSetup": the system-agent form (memory, graphics).
  std::vector<uint8_t> saSetup(0x80, 0);
  saSetup[0x00] = 0x01;  // revision
  saSetup[0x04] = 0x01;  // memory training fast boot
  saSetup[0x08] = 0x40;  // graphics aperture, MiB / 4
  return {
      {u"Setup", gSetupVariableGuid, true, setup},
      {u"SaSetup", gSaSetupGuid, true, saSetup},
      // "QELKSUSetup": the setup engine's password form, boot-time only. Both
      // password fields (bytes 0-39 user, 40-79 administrator) empty.
      {u"QELKSUSetup", gEngineSetupGuid, false, std::vector<uint8_t>(81, 0)},
      {u"Timeout", gEfiGlobalVariableGuid, true, {0x05, 0x00}},
      {u"PlatformLang", gEfiGlobalVariableGuid, true, Ascii("en-US", true)},
      {u"Lang", gEfiGlobalVariableGuid, true, Ascii("eng", false)},
      // "SecureBootSetup": the Secure Boot form. The driver reads it at
      // start-up and binds the signature service only when it can (a board
      // without it has no authenticated variables); byte 1 is the
      // "keys may be changed without signatures while the user is granted
      // access" option, on by default as on the platform's setup engine.
      {u"SecureBootSetup", gSecureBootVendorGuid, true, {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04}},
      // "DeploymentModeNv" = 1: a platform leaves the factory in Setup Mode,
      // with no PK. The driver loads its mode from this variable at start-up
      // and holds User Mode without it, so the default must be there before
      // the first start; the PK enrolment writes 0 over it in the main store.
      {u"DeploymentModeNv", gDeploymentModeNvGuid, true, {0x01}},
  };
}

std::vector<uint8_t> BuildDefaultStore(const std::vector<DefaultVariable> &variables) { return StoreOf(variables); }

std::vector<uint8_t> BuildBuiltInDefaults(const std::vector<DefaultVariable> &standard,
                                          const std::vector<DefaultVariable> &manufacturing) {
  std::vector<DefaultVariable> containers = {{u"StdDefaults", gDefaultsVariableGuid, false, StoreOf(standard)}};
  if (!manufacturing.empty())
    containers.push_back({u"MfgDefaults", gDefaultsVariableGuid, false, StoreOf(manufacturing)});
  return StoreOf(containers);
}

const std::vector<uint8_t> &ReferenceBuiltInDefaults() {
  static const std::vector<uint8_t> image = BuildBuiltInDefaults(ReferenceSetupDefaults());
  return image;
}

}  // namespace sim
