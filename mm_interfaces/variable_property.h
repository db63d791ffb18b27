// The variable property record: a read-only flag, required and forbidden
// attributes and a size range attached to a variable name. It crosses the
// communication buffer (24 bytes at a fixed offset) and the VarCheckInterface.
#pragma once

#include "platform/uefi_base.h"

#define VAR_CHECK_PROPERTY_REVISION 1
#define VAR_CHECK_PROPERTY_READ_ONLY 0x0001

struct VariableProperty {
  UINT16 Revision;
  UINT16 Property;
  UINT32 Attributes;
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VariableProperty) == 24, "the property record is 24 bytes on the wire");
