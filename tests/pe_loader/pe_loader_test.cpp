// The PE32+ loader (sim/pe_loader.h) on the drivers' own hosted images
// (scripts/build-efi, built into the build tree as the efi_images target):
// what it maps and relocates, that the loaded code is the code that runs, and
// each refusal, made by editing the bytes of a built image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/smm_services.h"
#include "sim/driver_images.h"
#include "sim/machine.h"
#include "sim/pe_loader.h"
#include "sim/smm_platform.h"

namespace {

const std::string kHosted = std::string(VARSTORE_EFI_DIR) + "/hosted";

std::vector<uint8_t> Image(const std::string &name) { return sim::ReadImageFile(kHosted + "/" + name + ".efi"); }

// Offsets into a PE32+ file, for editing it.
struct Offsets {
  size_t coff, opt, sections;
  uint16_t sectionCount;
  explicit Offsets(const std::vector<uint8_t> &f) {
    uint32_t pe;
    std::memcpy(&pe, f.data() + 0x3C, 4);
    coff = pe + 4;
    uint16_t optSize;
    std::memcpy(&sectionCount, f.data() + coff + 2, 2);
    std::memcpy(&optSize, f.data() + coff + 16, 2);
    opt = coff + 20;
    sections = opt + optSize;
  }
  size_t Directory(unsigned i) const { return opt + 112 + 8 * i; }
  size_t Section(unsigned i) const { return sections + 40 * i; }
};

template <typename T>
T Get(const std::vector<uint8_t> &f, size_t at) {
  T v;
  std::memcpy(&v, f.data() + at, sizeof v);
  return v;
}
template <typename T>
void Put(std::vector<uint8_t> &f, size_t at, T v) {
  std::memcpy(f.data() + at, &v, sizeof v);
}

// The file offset of an RVA inside a section's raw data.
size_t FileOffset(const std::vector<uint8_t> &f, uint32_t rva) {
  Offsets o(f);
  for (unsigned i = 0; i < o.sectionCount; ++i) {
    uint32_t va = Get<uint32_t>(f, o.Section(i) + 12), raw = Get<uint32_t>(f, o.Section(i) + 16);
    if (rva >= va && rva < va + raw) return Get<uint32_t>(f, o.Section(i) + 20) + (rva - va);
  }
  ADD_FAILURE() << "rva not in a section";
  return 0;
}

TEST(PeLoader, HostedImagesParse) {
  for (const char *name : {"varstore_mm", "core_tune_mm"}) {
    SCOPED_TRACE(name);
    sim::PeLayout l = sim::ParsePeImage(Image(name));
    EXPECT_EQ(l.Subsystem, 11);
    EXPECT_FALSE(l.Relocations.empty());  // function-pointer tables need fixing up
    ASSERT_FALSE(l.Sections.empty());
    EXPECT_EQ(l.Sections.front().Name, ".text");
  }
}

// Every DIR64 slot, after loading, points into the loaded image: the delta
// was applied exactly once, for the address the image landed at.
TEST(PeLoader, RelocatedPointersLandInTheLoadedImage) {
  sim::SmmPlatform platform;
  auto img = sim::LoadedImage::Load(platform, Image("varstore_mm"), "varstore_mm");
  EXPECT_TRUE(platform.InSmram(reinterpret_cast<void *>(img->Base()), img->Bytes()));
  EXPECT_NE(img->Base(), img->Layout().ImageBase);
  for (const sim::PeRelocation &r : img->Layout().Relocations) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void *>(img->Base() + r.Rva), 8);
    ASSERT_TRUE(img->Contains(reinterpret_cast<const void *>(v))) << std::hex << r.Rva << " -> " << v;
  }
}

// The hosted entry runs nothing of the driver without the processor-access
// protocol: it could not reach a port or an MSR.
TEST(PeLoader, HostedEntryRefusesToStartWithoutProcessorAccess) {
  sim::SmmPlatform platform;
  auto img = sim::LoadedImage::Load(platform, Image("varstore_mm"), "varstore_mm");
  EXPECT_EQ(img->CallEntry(platform.ImageHandle(), platform.SystemTable()), EFI_UNSUPPORTED);
  EXPECT_EQ(platform.FindSmmProtocol(gEfiSmmVariableProtocolGuid), nullptr);
}

// A machine booted on the image runs the image's code: the protocol it
// installs and the SMI handler behind the communication buffer live in the
// image's pages, and a variable written through the buffer reads back.
TEST(PeLoader, MachineBootsTheLoadedImage) {
  sim::MachineConfig c;
  c.DriverImages = kHosted;
  sim::Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_NE(m.DriverImage(), nullptr);
  auto *proto = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(m.Platform().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  ASSERT_NE(proto, nullptr);
  EXPECT_TRUE(m.DriverImage()->Contains(reinterpret_cast<const void *>(proto->SmmSetVariable)));
  const EFI_GUID g = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  const UINT32 a = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  ASSERT_EQ(m.BootNvram().SetVariable(u"LoadedImage", g, a, {1, 2, 3}), EFI_SUCCESS);
  std::vector<uint8_t> data;
  ASSERT_EQ(m.BootNvram().GetVariable(u"LoadedImage", g, nullptr, &data, 16), EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
  // Survives a power cycle: written to flash by the loaded code.
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  data.clear();
  EXPECT_EQ(m.BootNvram().GetVariable(u"LoadedImage", g, nullptr, &data, 16), EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
}

struct Broken {
  const char *what;
  std::function<void(std::vector<uint8_t> &)> edit;
  const char *reason;  // part of the refusal's message
};

TEST(PeLoader, RefusesBrokenImages) {
  const std::vector<Broken> cases = {
      {"no MZ", [](auto &f) { f[0] = 'X'; }, "no MZ header"},
      {"not x86-64", [](auto &f) { Put<uint16_t>(f, Offsets(f).coff, 0x14C); }, "not x86-64"},
      {"PE32, not PE32+", [](auto &f) { Put<uint16_t>(f, Offsets(f).opt, 0x10B); }, "not PE32+"},
      {"an EFI application", [](auto &f) { Put<uint16_t>(f, Offsets(f).opt + 68, 10); }, "subsystem 10"},
      {"512-byte section alignment", [](auto &f) { Put<uint32_t>(f, Offsets(f).opt + 32, 0x200); },
       "section alignment"},
      {"an import table",
       [](auto &f) {
         Offsets o(f);
         Put<uint32_t>(f, o.Directory(1), Get<uint32_t>(f, o.Section(1) + 12));  // somewhere in .rdata
         Put<uint32_t>(f, o.Directory(1) + 4, 40);
       },
       "import table"},
      {"a delay-import table",
       [](auto &f) {
         Offsets o(f);
         Put<uint32_t>(f, o.Directory(13), Get<uint32_t>(f, o.Section(1) + 12));
         Put<uint32_t>(f, o.Directory(13) + 4, 64);
       },
       "delay-import table"},
      {"a HIGHLOW relocation",
       [](auto &f) {
         size_t at = FileOffset(f, Get<uint32_t>(f, Offsets(f).Directory(5))) + 8;  // first entry of block 1
         Put<uint16_t>(f, at, uint16_t((3 << 12) | (Get<uint16_t>(f, at) & 0xFFF)));
       },
       "type 3"},
      {"a relocation outside the image",
       [](auto &f) {
         size_t at = FileOffset(f, Get<uint32_t>(f, Offsets(f).Directory(5)));
         Put<uint32_t>(f, at, 0x7FFFF000);  // the block's page
       },
       "does not point into a section"},
      {"a relocation block longer than the directory",
       [](auto &f) {
         size_t at = FileOffset(f, Get<uint32_t>(f, Offsets(f).Directory(5)));
         Put<uint32_t>(f, at + 4, 0x10000);
       },
       "bad size"},
      {"relocations stripped",
       [](auto &f) {
         Offsets o(f);
         Put<uint32_t>(f, o.Directory(5), 0);
         Put<uint32_t>(f, o.Directory(5) + 4, 0);
         Put<uint16_t>(f, o.coff + 18, uint16_t(Get<uint16_t>(f, o.coff + 18) | 1));
       },
       "relocations stripped"},
      {"a truncated section",
       [](auto &f) {
         Offsets o(f);
         f.resize(Get<uint32_t>(f, o.Section(0) + 20) + 0x100);  // .text cut short, the rest gone
       },
       "truncated"},
      {"entry point in read-only data",
       [](auto &f) {
         Offsets o(f);
         Put<uint32_t>(f, o.opt + 16, Get<uint32_t>(f, o.Section(1) + 12));
       },
       "entry point"},
      {"overlapping sections",
       [](auto &f) {
         Offsets o(f);
         Put<uint32_t>(f, o.Section(1) + 12, Get<uint32_t>(f, o.Section(0) + 12));
       },
       "overlaps"},
  };
  const std::vector<uint8_t> good = Image("varstore_mm");
  ASSERT_NO_THROW(sim::ParsePeImage(good));
  for (const Broken &b : cases) {
    SCOPED_TRACE(b.what);
    std::vector<uint8_t> f = good;
    b.edit(f);
    try {
      sim::ParsePeImage(f);
      ADD_FAILURE() << "accepted";
    } catch (const sim::PeImageError &e) {
      EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos) << e.what();
    }
  }
}

// A refused image never reaches SMRAM, and the machine says which file.
TEST(PeLoader, MachineRefusesABrokenImageFile) {
  const std::string dir = ::testing::TempDir() + "/pe_loader_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::vector<uint8_t> f = Image("varstore_mm");
  Offsets o(f);
  Put<uint32_t>(f, o.Directory(1), Get<uint32_t>(f, o.Section(1) + 12));
  Put<uint32_t>(f, o.Directory(1) + 4, 40);
  {
    std::ofstream out(dir + "/varstore_mm.efi", std::ios::binary);
    out.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
  }
  sim::MachineConfig c;
  c.DriverImages = dir;
  sim::Machine m(c);
  try {
    m.Boot();
    ADD_FAILURE() << "booted";
  } catch (const sim::PeImageError &e) {
    EXPECT_NE(std::string(e.what()).find("varstore_mm.efi: the image has an import table"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(m.DriverImage(), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// What the loaded varstore_mm holds in SMRAM on the reference platform with
// 1000 variables of 32 bytes, after ready-to-lock and one walk of the names:
// the image's pages, the driver's page runs (store copies, scratch, caches)
// and its pool. The figures are printed for the README ("[smram]" lines);
// the checks pin only what must hold whatever the figures: the image's pages
// are SMRAM the platform accounts for, and the driver's use stays within the
// reference platform's SMRAM.
TEST(PeLoader, SmramUseOfTheLoadedDriverWith1000Variables) {
  sim::MachineConfig c;
  c.DriverImages = kHosted;
  sim::Machine m(c);
  auto &smram = m.Platform().Memory().Smram();
  auto live = [&](sim::AllocKind k) {
    std::lock_guard<std::mutex> g(m.Platform().Memory().Lock());
    return smram.LiveBytes(k);
  };
  const size_t poolBefore = live(sim::AllocKind::Pool), pagesBefore = live(sim::AllocKind::Pages);
  std::map<uintptr_t, size_t> runsBefore;
  for (auto &[a, b] : smram.Live())
    if (b.Kind == sim::AllocKind::Pages) runsBefore[a] = b.Bytes;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  const EFI_GUID g = {0x0E0E0E0E, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
  for (int i = 0; i < 1000; ++i) {
    std::string n = "Var" + std::to_string(i);
    ASSERT_EQ(m.BootNvram().SetVariable(std::u16string(n.begin(), n.end()), g,
                                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                            EFI_VARIABLE_RUNTIME_ACCESS,
                                        std::vector<uint8_t>(32, uint8_t(i))),
              EFI_SUCCESS)
        << i;
  }
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  std::u16string name;
  EFI_GUID guid{};
  size_t names = 0;
  while (m.BootNvram().GetNextVariableName(&name, &guid) == EFI_SUCCESS) ++names;
  EXPECT_GE(names, 1000u);

  const size_t image = m.DriverImage()->Bytes();
  const size_t pages = live(sim::AllocKind::Pages) - pagesBefore;
  const size_t pool = live(sim::AllocKind::Pool) - poolBefore;
  EXPECT_GE(pages, image) << "the image's pages are SMRAM pages";
  std::printf("[smram] image %zu bytes (file %zu), driver pages %zu bytes, driver pool %zu bytes, total %zu\n", image,
              Image("varstore_mm").size(), pages - image, pool, pages + pool);
  for (auto &[a, b] : smram.Live())
    if (b.Kind == sim::AllocKind::Pages && !runsBefore.count(a) && a != m.DriverImage()->Base())
      std::printf("[smram]   page run %zu bytes\n", b.Bytes);
  EXPECT_LT(pages + pool, smram.Size());
}

}  // namespace
