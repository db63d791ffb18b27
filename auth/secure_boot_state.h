// The Secure Boot state as the variable service sees it: whether the
// pre-boot phase is still running, the mode and vendor-key flags loaded at
// start-up, the cached "SecureBootSetup" value, and the binding of the
// platform's signature service. The authenticated-write check asks two
// questions of it (PlatformKeyEnrolled, UnsignedKeyUpdateAllowed) and reads
// the key variables in place through FindVariableData.
//
// The write engine consults this file (through the authenticated-write
// check), so it sits below write/: it reads the stores (store/) and never
// writes. Everything that writes a Secure Boot variable lives above write/:
// the mode machine (secure_boot_mode.h) and the lifecycle
// (secure_boot_lifecycle.h).
#pragma once

#include "platform/uefi_base.h"

struct SIGNATURE_SERVICE_PROTOCOL;

#define SECURE_BOOT_SETUP_SIZE 7u

// Secure Boot modes (the number "DeploymentModeNv" holds).
#define SECURE_BOOT_MODE_USER 0u
#define SECURE_BOOT_MODE_SETUP 1u
#define SECURE_BOOT_MODE_AUDIT 2u
#define SECURE_BOOT_MODE_DEPLOYED 3u

struct SecureBootState {
  // Set once, when the end-of-pre-boot protocol is installed; never cleared.
  // (Stored as "ended" so that the zeroed state is the pre-boot phase.)
  BOOLEAN PreBootEnded;
  UINT8 SecureBootMode;  // SECURE_BOOT_MODE_*, loaded by LoadModeState
  UINT8 VendorKeys;      // 1 while the enrolled keys are the vendor's
  // The last value read of "SecureBootSetup"; only byte 1 is interpreted.
  // Starts as 00 01 01 01 04 04 04 (VarstoreContextReset).
  UINT8 SecureBootSetupCache[SECURE_BOOT_SETUP_SIZE];
  // The located signature service; null until bound (at start-up or by the
  // protocol notification), never cleared. While null every authenticated
  // write that reaches the signature checks is refused with EFI_UNSUPPORTED.
  SIGNATURE_SERVICE_PROTOCOL *SignatureService;
};
extern SecureBootState *const gSecureBoot;

// The cache's value before "SecureBootSetup" was ever read.
extern const UINT8 kSecureBootSetupInitial[SECURE_BOOT_SETUP_SIZE];

BOOLEAN SignatureServiceBound(VOID);

// Finds Name/Guid across the stores as readers see it (the copy in the
// earliest store wins) and gives its current data where it lies in the
// store image (no copy), its size and, when asked, its attributes. Unlike
// GetVariable it does not hide variables without runtime access at run time:
// the key variables must decide a signature check whatever their access
// bits. EFI_SUCCESS, EFI_NOT_FOUND, EFI_INVALID_PARAMETER (an output
// missing).
EFI_STATUS FindVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, const UINT8 **Data,
                            UINTN *DataSize);

// "PK" under EFI_GLOBAL_VARIABLE exists and is an authenticated variable.
BOOLEAN PlatformKeyEnrolled(VOID);

// Whether key variables may change without signatures: only during the
// pre-boot phase, only while one of the Secure Boot access checks holds
// ("QelSecureBootAccess", "SystemAccess"), and then when the
// "SecureBootSetup" check holds or the cached "SecureBootSetup" byte 1 is 1.
BOOLEAN UnsignedKeyUpdateAllowed(VOID);

// The first group of Secure Boot access checks, in order, stopping at the
// first that holds: "QelSecureBootAccess" (during the pre-boot phase, read
// with one byte, attributes exactly BS) and "SystemAccess" (one byte,
// attributes exactly BS, value 0).
BOOLEAN SecureBootAccessVarCheck(VOID);
BOOLEAN SystemAccessCheck(VOID);
BOOLEAN SecureBootAccessGranted(VOID);
// The second group: "SecureBootSetup" reads (7 bytes) with attributes
// exactly BS and byte 1 equal to 1.
BOOLEAN SecureBootSetupCheck(VOID);

// During the pre-boot phase, reads "SecureBootSetup" (7 bytes) into the
// cache and returns the read's status (the cache keeps its bytes on a
// failure); afterwards EFI_SUCCESS without reading.
EFI_STATUS RefreshSecureBootSetup(VOID);

// Start-up: SecureBootMode from "DeploymentModeNv" (else User Mode),
// VendorKeys from "VendorKeysNv" (else 1), then RefreshSecureBootSetup's
// status.
EFI_STATUS LoadModeState(VOID);

// Notification callback (EFI_SMM_NOTIFY_FN) of the signature service's
// installation, also called once at start-up: looks the service up into the
// binding; the lookup's status. (The end of the pre-boot phase, which
// writes, and the start-up step that registers both: secure_boot_lifecycle.h.)
EFI_STATUS EFIAPI BindSignatureService(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
