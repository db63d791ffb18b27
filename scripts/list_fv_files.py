#!/usr/bin/env python3
"""Lists the FFS files of the firmware volumes in an image, as a
firmware-image parser reads them, for the varstore tool's tests.

    list_fv_files.py IMAGE [--volume-size BYTES]

Reads the image by the PI specification's layouts alone, without any of the
project's code: an EFI_FIRMWARE_VOLUME_HEADER at every volume start (the
image is one volume, or volumes of --volume-size bytes back to back), and,
in a volume whose FileSystemGuid is EFI_FIRMWARE_FILE_SYSTEM2_GUID or
EFI_FIRMWARE_FILE_SYSTEM3_GUID, the EFI_FFS_FILE_HEADERs one after another
(8-byte aligned from the end of the volume header and its extension header)
up to erased space or the end of the volume. A parser looks for files in an
FFS volume only: any other FileSystemGuid gives a volume without files.

Prints one JSON object: {"volumes": [{"offset", "fv_length", "file_system",
"ffs", "header_checksum_ok", "revision", "block_map", "files": [{"offset",
"name", "type", "attributes", "size", "header_checksum_ok",
"file_checksum_ok", "state"}]}]}; "state" is the file state read with the
volume's erase polarity (the stored byte inverted when it is 1).
"""

import argparse
import json
import struct
import sys
import uuid

FFS2 = uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3")
FFS3 = uuid.UUID("5473c07a-3dcb-4dca-bd6f-1e9689e7349a")
EFI_FVB2_ERASE_POLARITY = 0x00000800
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA


def read_volume(data, base):
    # EFI_FIRMWARE_VOLUME_HEADER: ZeroVector[16], FileSystemGuid, FvLength,
    # Signature, Attributes, HeaderLength, Checksum, ExtHeaderOffset,
    # Reserved[1], Revision, then the block map (NumBlocks, Length) pairs up
    # to a zero pair.
    (zero, fs, fv_length, sig, attributes, header_length, checksum, ext_offset, _reserved,
     revision) = struct.unpack_from("<16s16sQ4sIHHHBB", data, base)
    if sig != b"_FVH":
        return None
    words = struct.unpack_from("<%dH" % (header_length // 2), data, base)
    block_map = []
    at = base + 56
    while True:
        blocks, length = struct.unpack_from("<II", data, at)
        at += 8
        if blocks == 0 and length == 0:
            break
        block_map.append([blocks, length])
    file_system = uuid.UUID(bytes_le=fs)
    vol = {"offset": base, "fv_length": fv_length, "file_system": str(file_system),
           "ffs": file_system in (FFS2, FFS3), "header_checksum_ok": sum(words) & 0xFFFF == 0,
           "revision": revision, "block_map": block_map, "files": []}
    if not vol["ffs"]:
        return vol
    polarity = bool(attributes & EFI_FVB2_ERASE_POLARITY)
    start = header_length
    if ext_offset:
        # EFI_FIRMWARE_VOLUME_EXT_HEADER: FvName, ExtHeaderSize.
        (ext_size,) = struct.unpack_from("<I", data, base + ext_offset + 16)
        start = ext_offset + ext_size
    off = (start + 7) & ~7
    erased = b"\xff" * 24 if polarity else b"\x00" * 24
    while off + 24 <= fv_length:
        hdr = data[base + off:base + off + 24]
        if hdr == erased:
            break
        name, header_sum, file_sum, ftype, fattrs, size3, state = struct.unpack("<16sBBBB3sB", hdr)
        size = int.from_bytes(size3, "little")
        header_len = 24
        if fattrs & FFS_ATTRIB_LARGE_FILE:
            (size,) = struct.unpack_from("<Q", data, base + off + 24)
            header_len = 32
        # IntegrityCheck.Header: the header's 8-bit sum is zero with State and
        # IntegrityCheck.File counted as zero.
        summed = sum(data[base + off:base + off + header_len]) - state - file_sum
        vol["files"].append({
            "offset": off, "name": str(uuid.UUID(bytes_le=name)), "type": ftype, "attributes": fattrs,
            "size": size, "header_checksum_ok": summed & 0xFF == 0,
            "file_checksum_ok": bool(fattrs & FFS_ATTRIB_CHECKSUM) or file_sum == FFS_FIXED_CHECKSUM,
            "state": (state ^ 0xFF) if polarity else state})
        if size < header_len:
            break
        off = (off + size + 7) & ~7
    return vol


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("image")
    p.add_argument("--volume-size", type=lambda x: int(x, 0))
    a = p.parse_args(argv)
    with open(a.image, "rb") as f:
        data = f.read()
    step = a.volume_size or len(data)
    volumes = []
    for base in range(0, len(data), step):
        vol = read_volume(data, base)
        if vol is not None:
            volumes.append(vol)
    json.dump({"volumes": volumes}, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
