// Super I/O sequences around SetVariable (see super_io_sequence.h).
//
// Every register access selects its logical device again first (write 0x07
// to the index port, the device number to the data port), so that nothing
// depends on the device another agent may have left selected.
#include "write/super_io_sequence.h"

#include "platform/cpu_io.h"

namespace {

UINT8 ReadLdnRegister(UINT8 Ldn, UINT8 Register) {
  IoWrite8(SUPER_IO_INDEX_PORT, SUPER_IO_LDN_SELECT);
  IoWrite8(SUPER_IO_DATA_PORT, Ldn);
  IoWrite8(SUPER_IO_INDEX_PORT, Register);
  return IoRead8(SUPER_IO_DATA_PORT);
}

VOID WriteLdnRegister(UINT8 Ldn, UINT8 Register, UINT8 Value) {
  IoWrite8(SUPER_IO_INDEX_PORT, SUPER_IO_LDN_SELECT);
  IoWrite8(SUPER_IO_DATA_PORT, Ldn);
  IoWrite8(SUPER_IO_INDEX_PORT, Register);
  IoWrite8(SUPER_IO_DATA_PORT, Value);
}

// Read, modify, write; the device is selected again for the write.
VOID SetLdnBits(UINT8 Ldn, UINT8 Register, UINT8 Bits) {
  UINT8 Value = ReadLdnRegister(Ldn, Register);
  WriteLdnRegister(Ldn, Register, (UINT8)(Value | Bits));
}

VOID ClearLdnBits(UINT8 Ldn, UINT8 Register, UINT8 Bits) {
  UINT8 Value = ReadLdnRegister(Ldn, Register);
  WriteLdnRegister(Ldn, Register, (UINT8)(Value & (UINT8)~Bits));
}

// Reads the probe register before entering configuration mode. Outside
// configuration mode the chip does not answer and the bus reads 0xFF.
UINT8 ProbeAndEnterConfiguration(VOID) {
  UINT8 Probe = ReadLdnRegister(0x0B, 0x07);
  IoWrite8(SUPER_IO_INDEX_PORT, SUPER_IO_ENTER_KEY);
  IoWrite8(SUPER_IO_INDEX_PORT, SUPER_IO_ENTER_KEY);
  return Probe;
}

VOID LeaveConfigurationIfEntered(UINT8 Probe) {
  if (Probe == SUPER_IO_PROBE_UNCONFIGURED) IoWrite8(SUPER_IO_INDEX_PORT, SUPER_IO_EXIT_KEY);
}

}  // namespace

VOID SuperIoPreWriteSequence(VOID) {
  UINT8 Probe = ProbeAndEnterConfiguration();
  SetLdnBits(0x0B, 0xE6, 0x40);
  SetLdnBits(0x0D, 0xF0, 0x80);
  SetLdnBits(0x08, 0x30, 0x01);
  ClearLdnBits(0x08, 0xF5, 0x02);
  WriteLdnRegister(0x08, 0xF6, 0x00);
  ClearLdnBits(0x08, 0xF7, 0x10);
  ClearLdnBits(0x08, 0xF5, 0x08);
  (VOID) ReadLdnRegister(0x08, 0xF6);  // the board wants this read; its value is not used
  WriteLdnRegister(0x08, 0xF6, 0x0F);
  LeaveConfigurationIfEntered(Probe);
}

VOID SuperIoPostWriteSequence(VOID) {
  for (UINTN Round = 0; Round < 5; Round++) {
    IoWrite8(POST_CODE_PORT, 0x55);
    IoWrite8(POST_CODE_PORT, 0xAA);
    IoWrite8(POST_CODE_PORT, 0x55);
    IoWrite8(POST_CODE_PORT, 0xAA);
  }
  UINT8 Probe = ProbeAndEnterConfiguration();
  ClearLdnBits(0x0B, 0xE6, 0x40);
  SetLdnBits(0x08, 0x30, 0x01);
  WriteLdnRegister(0x08, 0xF6, 0x00);
  ClearLdnBits(0x08, 0xF7, 0x10);
  ClearLdnBits(0x08, 0x30, 0x01);
  LeaveConfigurationIfEntered(Probe);
}
