// Simulated board I/O ports: a Super I/O chip on 0x2E/0x2F, the POST-code
// port 0xED, the CMOS RTC bank on 0x70/0x71, and a recorder of every access
// (SuperIoBus); and the CMOS bank alone (CmosPortBus, the reference
// machine's ports).
//
// The chip model follows the usual Super I/O conventions:
//   * Configuration mode is entered by writing 0x87 twice in a row to the
//     index port 0x2E and left by writing 0xAA to it.
//   * In configuration mode a write to 0x2E selects a register index; 0x2F
//     reads or writes the selected register. Index 0x07 is the logical-device
//     (LDN) select register; indices below 0x30 are global registers, 0x30 and
//     above belong to the selected logical device.
//   * Outside configuration mode the chip does not answer: 0x2E and 0x2F read
//     0xFF (a floating bus) and writes other than the entry key are ignored.
// Ports without a device read 0xFF and drop writes (both are recorded).
//
// Install on the simulated processor backend with Install() (sim::SetPortBus);
// the destructor uninstalls a bus that is still installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/cpu_backend.h"

namespace sim {

struct PortAccess {
  bool write;
  uint16_t port;
  uint8_t value;  // the value written, or the value the read returned
  bool operator==(const PortAccess &) const = default;
};

std::string FormatPortAccess(const PortAccess &access);  // "out 2E <- 87", "in 2F -> FF"

class SuperIoChip {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kDataPort = 0x2F;

  bool InConfiguration() const { return configuring_; }
  void SetConfiguration(bool on) {
    configuring_ = on;
    keyArmed_ = false;
  }
  uint8_t SelectedLdn() const { return ldn_; }

  // Register state, outside the port protocol (for set-up and assertions).
  // Registers never written read 0x00.
  uint8_t Register(uint8_t ldn, uint8_t reg) const;
  void SetRegister(uint8_t ldn, uint8_t reg, uint8_t value);
  uint8_t GlobalRegister(uint8_t reg) const { return reg < 0x30 ? global_[reg] : 0; }

  // Every value logical device `ldn`'s register `reg` took through the ports,
  // in order (the history a test asserts against).
  std::vector<uint8_t> History(uint8_t ldn, uint8_t reg) const;

  uint8_t Read(uint16_t port);
  void Write(uint16_t port, uint8_t value);

 private:
  bool configuring_ = false;
  bool keyArmed_ = false;  // the last index-port write was one entry key
  uint8_t index_ = 0;
  uint8_t ldn_ = 0;
  std::array<uint8_t, 0x30> global_{};
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> ldnRegisters_;
  std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> history_;
};

// The 128-byte CMOS bank behind index port 0x70 (bit 7 is the NMI mask and
// does not address) and data port 0x71. A write to 0x70 selects the register
// that 0x71 then reads and writes; the selection stays until the next index
// write. Byte()/SetByte() reach the registers outside the port protocol.
class CmosBank {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;
  static constexpr size_t kSize = 128;
  uint8_t Byte(uint8_t index) const { return bytes_[index & 0x7F]; }
  void SetByte(uint8_t index, uint8_t value) { bytes_[index & 0x7F] = value; }
  uint8_t Read(uint16_t port);
  void Write(uint16_t port, uint8_t value);

 private:
  uint8_t index_ = 0;
  std::array<uint8_t, kSize> bytes_{};
};

// The ports of the reference machine (sim::Machine): the CMOS bank behind
// 0x70/0x71; every other port floats high (0xFF) and drops writes, as on a
// board whose Super I/O chip is not modelled. Nothing is recorded, so that a
// long run (serve, the power-cut harness) does not grow a log; a test that
// watches ports installs a SuperIoBus instead.
class CmosPortBus : public PortBus {
 public:
  uint8_t Read8(uint16_t port) override;
  void Write8(uint16_t port, uint8_t value) override;
  CmosBank &Cmos() { return cmos_; }

 private:
  CmosBank cmos_;
};

class SuperIoBus : public PortBus {
 public:
  static constexpr uint16_t kPostCodePort = 0xED;
  static constexpr uint16_t kCmosIndexPort = CmosBank::kIndexPort;
  static constexpr uint16_t kCmosDataPort = CmosBank::kDataPort;

  SuperIoBus() = default;
  ~SuperIoBus() override;
  SuperIoBus(const SuperIoBus &) = delete;
  SuperIoBus &operator=(const SuperIoBus &) = delete;

  void Install() { SetPortBus(this); }
  void Uninstall();

  uint8_t Read8(uint16_t port) override;
  void Write8(uint16_t port, uint8_t value) override;

  SuperIoChip &Chip() { return chip_; }
  CmosBank &Cmos() { return cmos_; }

  const std::vector<PortAccess> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // The accesses of one port, in order.
  std::vector<PortAccess> LogOf(uint16_t port) const;
  // Values written to the POST-code port, in order.
  std::vector<uint8_t> PostCodes() const;

 private:
  SuperIoChip chip_;
  CmosBank cmos_;
  std::vector<PortAccess> log_;
};

}  // namespace sim
