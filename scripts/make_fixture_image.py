#!/usr/bin/env python3
"""Writes NVRAM area images for the varstore tool's tests.

The images are built byte by byte from the on-flash format (PI firmware
volume header, one FFS file, NVAR records, GUID table growing down from the
area end) without using any of the project's C++ code, so that a test that
reads them with the tool checks the driver's reader against an independent
writer.

    make_fixture_image.py OUT [--layout single|main-current|backup-current|
                                        backup-untaken|both-erased|many-guids|
                                        full-guid-to-end]
                              [--size BYTES] [--ext-header] [--file-system nv-data|ffs2]
                              [--intact] [--manifest FILE]

--intact leaves out the main layouts' three damaged records (the bad
checksum, the damaged update and the unfinished write at the end).

The volume header's FileSystemGuid is what platforms' NVRAM volumes carry:
EFI_SYSTEM_NV_DATA_FV_GUID by default, EFI_FIRMWARE_FILE_SYSTEM2_GUID (the
file system of a volume holding FFS files, which the tool's create writes)
with --file-system ffs2. The driver reads either.

The manifest (JSON) lists every record written (offset inside the area, size,
kind, name, GUID, and for an update the head whose chain reaches it) and every variable a reader should see, with the attributes,
data and store it should report, in GetNextVariableName order for a store
configuration without MfgDefaults and with the main store before StdDefaults
("listing"); "stores" gives the same record lists for the default stores
nested in StdDefaults and MfgDefaults (offsets from the area start).
"""

import argparse
import json
import struct
import sys
import uuid

# --- Format constants ---------------------------------------------------------

FV_SIGNATURE = b"_FVH"
FV_HEADER_LENGTH = 72          # fixed header + one block-map entry + terminator
FFS_HEADER_LENGTH = 24
BLOCK_SIZE = 0x1000

SYSTEM_NV_DATA_FV_GUID = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")
FIRMWARE_FILE_SYSTEM2_GUID = uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3")
FILE_SYSTEMS = {"nv-data": SYSTEM_NV_DATA_FV_GUID, "ffs2": FIRMWARE_FILE_SYSTEM2_GUID}
NVAR_STORE_FILE_GUID = uuid.UUID("cef5b9a3-476d-497f-9fdc-e98143e0422c")
EFI_FV_FILETYPE_RAW = 0x01

# Stored FFS State bytes (the value a reader uses is the byte XOR 0xFF).
STATE_IN_USE = 0xF0        # 0x0F: header + data valid, marked for update
STATE_SUPERSEDED = 0xE0    # 0x1F: replaced by the other area
STATE_COMPLETE = 0xF8      # 0x07: complete, written by another agent, not taken over

NVAR_SIGNATURE = b"NVAR"
F_RUNTIME = 0x01
F_ASCII_NAME = 0x02
F_GUID = 0x04
F_DATA_ONLY = 0x08
F_EXT_HEADER = 0x10
F_HW_ERROR = 0x20
F_AUTH_WRITE = 0x40
F_VALID = 0x80
EXT_CHECKSUM = 0x01

GLOBAL = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
HW_ERROR = uuid.UUID("414e6bdd-e47b-47cc-b244-bb61020cf516")
IMAGE_SECURITY_DB = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
DEFAULTS_VARIABLE = uuid.UUID("4599d26f-1a11-49b8-b91f-858745cff824")
SETUP = uuid.UUID("ec87d643-eba4-4bb5-a1e5-3f3e36b20da9")
VENDOR_A = uuid.UUID("3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8")
VENDOR_B = uuid.UUID("0badc0de-1234-4abc-9def-00112233aabb")   # stored in full only

ATTR_NV, ATTR_BS, ATTR_RT, ATTR_HR, ATTR_AW, ATTR_TA = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def guid_bytes(g):
    """EFI_GUID in memory: Data1..Data3 little-endian, Data4 as is."""
    return g.bytes_le


def encode_name(name):
    """The one stored form of a name: one byte per character when every
    UTF-16 code unit is below 0x100, else UTF-16LE; both NUL-terminated."""
    units = name.encode("utf-16-le")
    codes = [units[i] | (units[i + 1] << 8) for i in range(0, len(units), 2)]
    if all(c < 0x100 for c in codes):
        return bytes(codes) + b"\x00", True
    return units + b"\x00\x00", False


class Store:
    """One store image: header bytes, records from header_length on, erased
    space, GUID table at the end."""

    def __init__(self, size, header_length, label):
        self.size = size
        self.header_length = header_length
        self.label = label
        self.records = bytearray()
        self.guids = []
        self.log = []            # records written, for the manifest
        self.variables = []      # what a reader should see, in address order

    # -- building blocks --
    def guid_index(self, g):
        if g not in self.guids:
            self.guids.append(g)
        return self.guids.index(g)

    def offset(self):
        return self.header_length + len(self.records)

    def _append(self, header_flags, body, kind, signed=True, name=None, guid=None):
        size = 10 + len(body)
        assert 11 <= size <= 0xFFFE
        sig = NVAR_SIGNATURE if signed else b"\xff\xff\xff\xff"
        rec = sig + struct.pack("<H", size) + b"\xff\xff\xff" + bytes([header_flags]) + body
        off = self.offset()
        self.records += rec
        entry = {"offset": off, "size": size, "flags": header_flags, "kind": kind, "next": None}
        if name is not None:
            entry["name"] = name
            entry["guid"] = str(guid)
        self.log.append(entry)
        return off

    def link(self, from_off, to_off):
        """Rewrites the three Next bytes of the record at from_off."""
        rel = to_off - from_off
        i = from_off - self.header_length + 6
        self.records[i:i + 3] = struct.pack("<I", rel)[:3]
        for e in self.log:
            if e["offset"] == from_off:
                e["next"] = rel

    @staticmethod
    def _checksum_ext(size, flags, body_without_ext):
        """Extended header [ext flags=CHECKSUM, checksum, ext size u16] so that
        Size bytes + Flags + bytes 10..end sum to 0 (mod 256)."""
        ext_size = 4
        ext = bytearray([EXT_CHECKSUM, 0]) + struct.pack("<H", ext_size)
        total = (size & 0xFF) + (size >> 8) + flags + sum(body_without_ext) + sum(ext)
        ext[1] = (-total) & 0xFF
        return bytes(ext)

    def head(self, name, guid, data, runtime=True, hw_error=False, valid=True,
             full_guid=False, auth=None, checksum=None, signed=True, visible=True):
        """A head record. auth = (ext attribute bits, AuthCounter, KeyDigest).
        checksum = True (correct) / "bad" (off by one)."""
        stored, ascii_name = encode_name(name)
        flags = (F_VALID if valid else 0) | (F_RUNTIME if runtime else 0) | \
                (F_ASCII_NAME if ascii_name else 0) | (F_HW_ERROR if hw_error else 0)
        if full_guid:
            flags |= F_GUID
            ref = guid_bytes(guid)
        else:
            ref = bytes([self.guid_index(guid)])
        body = ref + stored + data
        attributes = ATTR_BS | (ATTR_RT if runtime else 0) | (ATTR_HR if hw_error else 0)
        if auth is not None:
            bits, counter, digest = auth
            flags |= F_AUTH_WRITE | F_EXT_HEADER
            assert len(digest) == 32
            body += bytes([bits]) + struct.pack("<Q", counter) + digest + struct.pack("<H", 43)
            attributes |= bits & 0x30
        elif checksum is not None:
            flags |= F_EXT_HEADER
            size = 10 + len(body) + 4
            ext = bytearray(self._checksum_ext(size, flags, body))
            if checksum == "bad":
                ext[1] = (ext[1] + 1) & 0xFF
            body += bytes(ext)
        if not signed:
            kind = "unfinished"
        elif checksum == "bad" and valid:
            kind = "malformed"
        else:
            kind = "head" if valid else "deleted"
        off = self._append(flags, body, kind, signed=signed, name=name, guid=guid)
        if valid and signed and kind == "head" and visible:
            self.variables.append({"name": name, "guid": str(guid), "attributes": attributes,
                                   "data": data, "head": off, "chain_end": off})
        return off

    def update(self, head_off, data, auth_counter=None, signed=True, damaged=False):
        """A data-only record appended to the chain of head_off (linked only
        when it is signed, as a writer links after the signature). damaged:
        linked, then its signature corrupted (a bit flip in flash): the chain
        ends at the record before it."""
        flags = F_VALID | F_DATA_ONLY
        body = data
        if auth_counter is not None:
            flags |= F_AUTH_WRITE | F_EXT_HEADER
            body += b"\x00" + struct.pack("<Q", auth_counter) + struct.pack("<H", 11)
        kind = "malformed" if damaged else ("update" if signed else "unfinished")
        off = self._append(flags, body, kind, signed=signed)
        if signed:
            var = next(v for v in self.variables if v["head"] == head_off)
            self.link(var["chain_end"], off)
            if not damaged:
                self.log[-1]["head"] = head_off
            if damaged:
                i = off - self.header_length
                self.records[i + 3] ^= 0x01          # "NVAR" -> "NVAS"
            else:
                var["chain_end"] = off
                var["data"] = data
        return off

    def image(self, header=b""):
        table = b"".join(guid_bytes(g) for g in reversed(self.guids))
        free = self.size - self.header_length - len(self.records) - len(table)
        assert free >= 0, "store too small"
        out = bytearray(header) + b"\xff" * (self.header_length - len(header))
        out += self.records + b"\xff" * free + table
        assert len(out) == self.size
        return bytes(out)


def fv_header(area_size, ext_header, file_system=SYSTEM_NV_DATA_FV_GUID):
    """EFI_FIRMWARE_VOLUME_HEADER (+ optional EFI_FIRMWARE_VOLUME_EXT_HEADER)."""
    ext_offset = FV_HEADER_LENGTH if ext_header else 0
    hdr = bytearray(16)                                   # ZeroVector
    hdr += guid_bytes(file_system)                        # FileSystemGuid
    hdr += struct.pack("<Q", area_size)                   # FvLength
    hdr += FV_SIGNATURE
    hdr += struct.pack("<I", 0x0004FEFF)                  # Attributes
    hdr += struct.pack("<HHHBB", FV_HEADER_LENGTH, 0, ext_offset, 0, 2)
    hdr += struct.pack("<II", area_size // BLOCK_SIZE, BLOCK_SIZE)
    hdr += struct.pack("<II", 0, 0)
    assert len(hdr) == FV_HEADER_LENGTH
    csum = sum(struct.unpack("<36H", bytes(hdr))) & 0xFFFF
    hdr[50:52] = struct.pack("<H", (-csum) & 0xFFFF)
    if ext_header:
        # FvName + ExtHeaderSize 20 + one 4-byte entry: 72 + 20 -> 96 after rounding to 8.
        hdr += uuid.UUID("6b3c8a2e-91d4-4f1e-b0a7-c2d3e4f50617").bytes_le
        hdr += struct.pack("<I", 20)
        hdr += b"\x00" * 4
    while len(hdr) % 8:
        hdr += b"\xff"
    return bytes(hdr)


def ffs_header(area_size, fv_len, state):
    size = area_size - fv_len
    hdr = bytearray(guid_bytes(NVAR_STORE_FILE_GUID))
    hdr += b"\x00\xaa"                                    # header checksum, file checksum (fixed)
    hdr += bytes([EFI_FV_FILETYPE_RAW, 0x00])             # Type, Attributes
    hdr += struct.pack("<I", size)[:3]
    hdr += b"\x00"                                        # State counted as 0 for the checksum
    total = sum(hdr) - hdr[17]                            # File checksum excluded as well
    hdr[16] = (-total) & 0xFF
    hdr[23] = state
    return bytes(hdr)


def defaults_store(label, entries, size=0x200):
    s = Store(size, 0, label)
    for name, guid, data in entries:
        s.head(name, guid, data, runtime=True)
    return s


def load_option(description, attributes=1):
    """EFI_LOAD_OPTION with an end-of-device-path file path list."""
    desc = description.encode("utf-16-le") + b"\x00\x00"
    path = bytes([0x7F, 0xFF, 0x04, 0x00])
    return struct.pack("<IH", attributes, len(path)) + desc + path


def build_main(area_size, fv_len, state, flavour, intact=False):
    header_length = fv_len + FFS_HEADER_LENGTH
    s = Store(area_size, header_length, "main")
    s.guid_index(GLOBAL)
    if flavour == "backup":
        # The other generation of the store: fewer variables, other values.
        s.head("Timeout", GLOBAL, struct.pack("<H", 9))
        s.head("BackupOnly", VENDOR_A, b"\x42", runtime=False)
        return s
    s.head("Lang", GLOBAL, b"eng")
    s.head("PlatformLang", GLOBAL, b"en-US\x00")
    boot1 = load_option("UEFI Shell")
    s.head("Boot0001", GLOBAL, boot1)
    t = s.head("Timeout", GLOBAL, struct.pack("<H", 5))
    s.update(t, struct.pack("<H", 10))
    s.head("BootOrder", GLOBAL, struct.pack("<H", 0), valid=False)     # deleted head ...
    s.head("BootOrder", GLOBAL, struct.pack("<HH", 1, 0))              # ... before the live one
    s.update(t, struct.pack("<H", 3))                                  # second update of Timeout
    s.head("Caf\u00e9", VENDOR_A, b"latte", runtime=False)             # one-byte name above 0x7f
    s.head("\u03a9mega-\u20ac", VENDOR_A, bytes(range(16)), runtime=False)  # UTF-16 name
    s.head("Checked", VENDOR_A, b"\xde\xad\xbe\xef", checksum=True)
    if not intact:
        s.head("Broken", VENDOR_A, b"\x01\x02", checksum="bad")       # bad checksum: malformed
    s.head("FullGuid", VENDOR_B, b"\x00\xff\x10", full_guid=True)
    s.head("HwErrRec0001", HW_ERROR, b"\xa5" * 24, hw_error=True)
    db = s.head("db", IMAGE_SECURITY_DB, b"\x30\x82\x01\x00" + bytes(28),
                auth=(ATTR_TA, 1, bytes(range(32))))
    s.update(db, b"\x30\x82\x02\x00" + bytes(60), auth_counter=2)
    s.head("Setup", SETUP, b"\x01\x00\x01\x00", runtime=False)
    s.head("setup", SETUP, b"\x02", runtime=False)                      # differs from Setup only in case
    s.head("Empty", VENDOR_A, b"")                                      # a variable with no data
    c = s.head("Chained", VENDOR_A, b"\x01")
    s.update(c, b"\x02\x02")
    if not intact:
        s.update(c, b"\x03\x03\x03", damaged=True)                       # chain ends at the first update
    std = defaults_store("StdDefaults", [
        ("Setup", SETUP, b"\x00\x00\x00\x00"),          # shadowed by the main store's Setup
        ("DefaultOnly", SETUP, b"\x07"),
    ])
    mfg = defaults_store("MfgDefaults", [
        ("Setup", SETUP, b"\x0f\x0f\x0f\x0f"),
        ("MfgOnly", SETUP, b"\x08"),
    ])
    s.defaults_at = {}
    for label, store in (("StdDefaults", std), ("MfgDefaults", mfg)):
        off = s.head(label, DEFAULTS_VARIABLE, store.image(), runtime=False)
        s.defaults_at[label] = off + 11 + len(encode_name(label)[0])   # where the nested store's data lies
    if not intact:
        s.head("Torn", VENDOR_A, b"\x99" * 8, signed=False)           # write cut before the signature
    s.defaults = {"StdDefaults": std, "MfgDefaults": mfg}
    return s


def build_many_guids(area_size, fv_len):
    """257 variables with 257 distinct GUIDs: the first 256 fill the GUID
    table, the 257th stores its GUID in full."""
    s = Store(area_size, fv_len + FFS_HEADER_LENGTH, "main")
    for i in range(257):
        g = uuid.UUID(int=(0x5eed << 112) | (i * 0x10001 + 1))
        s.head("V%03d" % i, g, bytes([i & 0xFF]), full_guid=(i == 256))
    return s


def build_full_guid_to_end(area_size, fv_len):
    """Four variables whose GUIDs are stored in full and whose records fill
    the record area to its last byte: no GUID table at all."""
    s = Store(area_size, fv_len + FFS_HEADER_LENGTH, "main")
    room = area_size - s.header_length
    for i in range(4):
        name = "Full%d" % i
        overhead = 10 + 16 + len(name) + 1
        share = room // (4 - i)
        assert overhead < share <= 0xFFFE, "--size does not suit four records"
        s.head(name, VENDOR_B, bytes([i]) * (share - overhead), full_guid=True)
        room -= share
    return s


def build_area(area_size, ext_header, state, flavour, file_system=SYSTEM_NV_DATA_FV_GUID, intact=False):
    fv = fv_header(area_size, ext_header, file_system)
    if flavour in ("many-guids", "full-guid-to-end"):
        build = build_many_guids if flavour == "many-guids" else build_full_guid_to_end
        s = build(area_size, len(fv))
        return s.image(fv + ffs_header(area_size, len(fv), state)), s
    s = build_main(area_size, len(fv), state, flavour, intact)
    return s.image(fv + ffs_header(area_size, len(fv), state)), s


def manifest_of(s, which, fv_len, state):
    def hexed(v):
        return {k: (val.hex() if isinstance(val, bytes) else val) for k, val in v.items()
                if k not in ("head", "chain_end")}

    nv = []
    for v in s.variables:
        w = hexed(v)
        w["attributes"] |= ATTR_NV
        w["size"] = len(v["data"])
        w["store"] = "main"
        nv.append(w)
    result = {
        "area": {"which": which, "fv_header_length": fv_len, "header_length": fv_len + FFS_HEADER_LENGTH,
                 "state_byte": state, "state": state ^ 0xFF},
        "records": s.log,
        "guids": [str(g) for g in s.guids],
        "variables": nv,
    }
    defaults = getattr(s, "defaults", {})
    result["stores"] = {}
    for label, d in defaults.items():
        base = s.defaults_at[label]
        result["stores"][label] = {
            "offset": base, "size": d.size,
            "records": [dict(r, offset=r["offset"] + base) for r in d.log],
            "guids": [str(g) for g in d.guids],
        }
        result[label] = []
        for v in d.variables:
            w = hexed(v)
            w["attributes"] |= ATTR_NV
            w["size"] = len(v["data"])
            w["store"] = label
            result[label].append(w)
    # What a GetNextVariableName walk over [main, StdDefaults] lists: StdDefaults
    # entries that the main store also has are skipped.
    main_keys = {(v["name"], v["guid"]) for v in nv}
    result["listing"] = nv + [v for v in result.get("StdDefaults", [])
                              if (v["name"], v["guid"]) not in main_keys]
    return result


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("out")
    p.add_argument("--layout", default="single",
                   choices=["single", "main-current", "backup-current", "backup-untaken", "both-erased",
                            "many-guids", "full-guid-to-end"])
    p.add_argument("--size", type=lambda x: int(x, 0), default=0x10000)
    p.add_argument("--ext-header", action="store_true")
    p.add_argument("--file-system", choices=sorted(FILE_SYSTEMS), default="nv-data")
    p.add_argument("--intact", action="store_true")
    p.add_argument("--manifest")
    a = p.parse_args(argv)
    if a.size % BLOCK_SIZE:
        p.error("--size must be a multiple of 4 KiB")

    fv_len = len(fv_header(a.size, a.ext_header))
    fs = FILE_SYSTEMS[a.file_system]

    def area(state, flavour):
        return build_area(a.size, a.ext_header, state, flavour, fs, a.intact)

    if a.layout in ("single", "many-guids", "full-guid-to-end"):
        img, s = area(STATE_IN_USE, "main" if a.layout == "single" else a.layout)
        data, man = img, manifest_of(s, "main", fv_len, STATE_IN_USE)
    elif a.layout == "main-current":
        img, s = area(STATE_IN_USE, "main")
        data, man = img + b"\xff" * a.size, manifest_of(s, "main", fv_len, STATE_IN_USE)
    elif a.layout == "backup-current":
        old, _ = area(STATE_SUPERSEDED, "backup")
        img, s = area(STATE_IN_USE, "main")
        data, man = old + img, manifest_of(s, "backup", fv_len, STATE_IN_USE)
    elif a.layout == "backup-untaken":
        # The main area is in use, the backup holds a complete store written by
        # another agent and not yet taken over: the backup is the current one.
        old, _ = area(STATE_IN_USE, "backup")
        img, s = area(STATE_COMPLETE, "main")
        data, man = old + img, manifest_of(s, "backup", fv_len, STATE_COMPLETE)
    else:
        data, man = b"\xff" * (2 * a.size), None
    with open(a.out, "wb") as f:
        f.write(data)
    if a.manifest:
        with open(a.manifest, "w") as f:
            json.dump(man, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
