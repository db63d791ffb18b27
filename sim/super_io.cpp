/*
 * Simulates byte-wide port I/O by routing each access by port number to a Super I/O chip model or
 * a CMOS bank. SuperIoBus also logs each access in order, and LogOf and PostCodes filter that one
 * log, so ClearLog empties their results too. The chip and the bank both keep a selected index
 * between accesses, so a data-port access depends on the index write before it. The chip's
 * separate register history survives ClearLog.
 */
#include "sim/super_io.h"

#include <cstdio>

namespace sim {

std::string FormatPortAccess(const PortAccess &access) {
  char text[32];
  if (access.write) {
    std::snprintf(text, sizeof text, "out %02X <- %02X", access.port, access.value);
  } else {
    std::snprintf(text, sizeof text, "in %02X -> %02X", access.port, access.value);
  }
  return text;
}

// ---- SuperIoChip ----

uint8_t SuperIoChip::Register(uint8_t ldn, uint8_t reg) const {
  // The select register is a single one shared by all logical devices, so the ldn argument does
  // not matter here.
  if (reg == 0x07) return ldn_;
  if (reg < 0x30) return global_[reg];
  auto it = ldnRegisters_.find({ldn, reg});
  return it == ldnRegisters_.end() ? 0x00 : it->second;
}

void SuperIoChip::SetRegister(uint8_t ldn, uint8_t reg, uint8_t value) {
  if (reg == 0x07) {
    ldn_ = value;
  } else if (reg < 0x30) {
    global_[reg] = value;
  } else {
    ldnRegisters_[{ldn, reg}] = value;
  }
}

std::vector<uint8_t> SuperIoChip::History(uint8_t ldn, uint8_t reg) const {
  auto it = history_.find({ldn, reg});
  return it == history_.end() ? std::vector<uint8_t>{} : it->second;
}

uint8_t SuperIoChip::Read(uint16_t port) {
  if (!configuring_) return 0xFF;
  if (port == kIndexPort) return index_;
  return Register(ldn_, index_);
}

void SuperIoChip::Write(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    if (!configuring_) {
      // Two entry keys in a row enter configuration mode; anything else
      // disarms the first.
      if (value == 0x87 && keyArmed_) {
        configuring_ = true;
        keyArmed_ = false;
      } else {
        keyArmed_ = value == 0x87;
      }
      return;
    }
    if (value == 0xAA) {
      configuring_ = false;
      keyArmed_ = false;
      return;
    }
    // In configuration mode 0x87 is an ordinary index, while 0xAA cannot be selected because it
    // leaves the mode.
    index_ = value;
    return;
  }
  if (!configuring_) return;
  SetRegister(ldn_, index_, value);
  // Only device registers get a history. Selecting a device through index 0x07 changes ldn_ in the
  // line above, but that index is below 0x30, so the key used here is still the device that was
  // written.
  if (index_ >= 0x30) history_[{ldn_, index_}].push_back(value);
}

// ---- CmosBank ----

uint8_t CmosBank::Read(uint16_t port) {
  if (port == kDataPort) return bytes_[index_];
  return 0xFF;  // the index port is write-only
}

void CmosBank::Write(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    // Dropping bit 7 keeps the index inside the 128-byte array: 0x8F selects register 0x0F.
    index_ = value & 0x7F;
  } else {
    bytes_[index_] = value;
  }
}

// ---- CmosPortBus ----

uint8_t CmosPortBus::Read8(uint16_t port) {
  if (port == CmosBank::kIndexPort || port == CmosBank::kDataPort) return cmos_.Read(port);
  return 0xFF;
}

void CmosPortBus::Write8(uint16_t port, uint8_t value) {
  if (port == CmosBank::kIndexPort || port == CmosBank::kDataPort) cmos_.Write(port, value);
}

// ---- SuperIoBus ----

SuperIoBus::~SuperIoBus() { Uninstall(); }

void SuperIoBus::Uninstall() {
  // Detaches only itself, so destroying an old bus does not remove one installed after it.
  if (CurrentPortBus() == this) SetPortBus(nullptr);
}

uint8_t SuperIoBus::Read8(uint16_t port) {
  uint8_t value = 0xFF;
  if (port == SuperIoChip::kIndexPort || port == SuperIoChip::kDataPort) {
    value = chip_.Read(port);
  } else if (port == kCmosIndexPort || port == kCmosDataPort) {
    value = cmos_.Read(port);
  }
  // Logged after the device has answered, because the entry holds the returned value; ports
  // without a device log 0xFF.
  log_.push_back({false, port, value});
  return value;
}

void SuperIoBus::Write8(uint16_t port, uint8_t value) {
  log_.push_back({true, port, value});
  if (port == SuperIoChip::kIndexPort || port == SuperIoChip::kDataPort) {
    chip_.Write(port, value);
  } else if (port == kCmosIndexPort || port == kCmosDataPort) {
    cmos_.Write(port, value);
  }
}

std::vector<PortAccess> SuperIoBus::LogOf(uint16_t port) const {
  std::vector<PortAccess> out;
  for (const auto &a : log_) {
    if (a.port == port) out.push_back(a);
  }
  return out;
}

std::vector<uint8_t> SuperIoBus::PostCodes() const {
  std::vector<uint8_t> out;
  for (const auto &a : log_) {
    if (a.write && a.port == kPostCodePort) out.push_back(a.value);
  }
  return out;
}

}  // namespace sim
