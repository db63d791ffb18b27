// check: judges an NVRAM image for what a dump can hide. Per area it checks
// the PI volume header and the FFS file header that hold the record store
// and the area's state; it says which area the driver takes and why (the
// flash layer's own rule, PreferMainArea); then it walks every store of the
// current area (the main store and the default stores nested in it) record
// by record, with the driver's store code (StoreView), and reports every
// record the driver skips or never reaches, torn and broken chain links,
// damaged checksums, GUID references that do not resolve and programmed
// bytes in the free space.
//
// Each finding either can hide or lose a variable ("error": check exits 1)
// or loses nothing and is printed for the record ("note"); README.md has the
// table. The image is only read.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/record_format.h"
#include "tools/area_format.h"
#include "tools/command.h"
#include "tools/image_file.h"
#include "tools/image_options.h"
#include "tools/output_format.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"
#include "write/flash_area.h"

namespace varstore::tool {
namespace {

using SortedJson = nlohmann::json;  // keys sorted

// PI layout offsets this file reads beyond those of store/record_format.h.
constexpr uint32_t kFvOffsetFileSystemGuid = 16;
constexpr uint32_t kFvOffsetAttributes = 44;
constexpr uint32_t kFvOffsetChecksum = 50;
constexpr uint32_t kFvOffsetRevision = 55;
constexpr uint32_t kFfsOffsetHeaderChecksum = 16;
constexpr uint32_t kFfsOffsetFileChecksum = 17;
constexpr uint32_t kFfsOffsetAttributes = 19;
constexpr uint8_t kFfsAttribChecksum = 0x40;  // FFS_ATTRIB_CHECKSUM: the file data has a checksum
constexpr uint8_t kFfsFixedChecksum = 0xAA;   // IntegrityCheck.File without FFS_ATTRIB_CHECKSUM

// One result of the judgement. The error flag decides more than a label: CheckResult::Errors
// counts the set ones, and that count drives the failure in RunCheck and loses_variables in the
// JSON.
struct Finding {
  bool error = false;              // can hide or lose a variable
  std::string area;                // "main" or "backup"
  std::string store;               // the store a record finding is about, else empty
  // Absent and 0 mean different things: 0 is the start of the area and gets printed, while no
  // value marks a finding about the area as a whole, which leaves the OFFSET cell blank and the
  // JSON key out.
  std::optional<uint64_t> offset;  // from the start of the area
  std::string code;
  std::string message;
};

// Collects findings in the order the checks make them: the area headers, then the area states,
// then each store. Nothing sorts them later, and RunCheck quotes the first error in its failure
// message, so changing the order of the checks changes which one is quoted.
struct Report {
  std::vector<Finding> findings;
  // The braces fill Finding by position, and area, store, code and message are all strings:
  // reordering those fields in the struct would still compile and would mix up the output here and
  // in Note.
  void Error(std::string area, std::string store, std::optional<uint64_t> offset, std::string code, std::string msg) {
    findings.push_back({true, std::move(area), std::move(store), offset, std::move(code), std::move(msg)});
  }
  void Note(std::string area, std::string store, std::optional<uint64_t> offset, std::string code, std::string msg) {
    findings.push_back({false, std::move(area), std::move(store), offset, std::move(code), std::move(msg)});
  }
};

// Matches whole state values, not single bits, so a combination that is none of the listed ones
// gets the last wording.
std::string StateWords(uint8_t state) {
  switch (state) {
    case AREA_STATE_REWRITING: return "being rewritten";
    case AREA_STATE_COMPLETE: return "complete, not taken over";
    case AREA_STATE_IN_USE: return "in use";
    case AREA_STATE_SUPERSEDED: return "superseded";
    case EFI_FILE_HEADER_INVALID: return "no store";
  }
  return "unexpected state bits";
}

// A store counts as valid once its data-valid bit is set and the header-invalid bit and those
// above it are clear. State 0x03 (a rewrite under way) lacks bit 0x04 and fails; 0x0F passes; 0x27
// has the bit but is not below 0x20 and fails. A superseded area still passes, so callers that
// care test EFI_FILE_DELETED themselves.
bool AreaValid(uint8_t state) { return (state & EFI_FILE_DATA_VALID) != 0 && state < EFI_FILE_HEADER_INVALID; }

// ---- the area headers --------------------------------------------------------------

// What the headers of one area hold, read by the PI layout.
struct AreaHeaders {
  std::string which;
  uint64_t offset = 0, size = 0;
  bool erased = false;        // the headers' bytes are all 0xFF
  uint32_t usableLength = 0;  // FvHeaderLength: 0 when the driver cannot use the volume header
  // Starts as "no store", so an area that ReadAreaHeaders leaves early fails AreaValid without a
  // special case.
  uint8_t state = EFI_FILE_HEADER_INVALID;
  uint8_t stateByte = 0xFF;
  EFI_GUID fileSystem{}, fileName{};
  // Both stay JSON null until their header has been read. WriteText tests for that before it calls
  // VolumeLine or FileLine, and WriteJson prints the null as it is.
  SortedJson volume, file;  // the fields, for --json and the text lines
};

// The result is more than display text: ReadAreaHeaders recognises an FFS volume by the prefix
// "EFI_FIRMWARE_FILE_SYSTEM", so the first two strings must keep it and the store file's name must
// not gain it. An unknown GUID gives "".
std::string GuidName(const EFI_GUID &g) {
  if (CompareMem(&g, &kFirmwareFileSystem2Guid, sizeof g) == 0) return "EFI_FIRMWARE_FILE_SYSTEM2_GUID";
  if (CompareMem(&g, &kFirmwareFileSystem3Guid, sizeof g) == 0) return "EFI_FIRMWARE_FILE_SYSTEM3_GUID";
  if (CompareMem(&g, &gNvarStoreFileGuid, sizeof g) == 0) return "the NVRAM store file";
  return "";
}

// Reads one area's headers in stages and returns early when the next stage has nothing to stand
// on: erased headers, an area shorter than a volume header, or no usable volume header. Fields of
// the stages not reached keep their defaults. Everything reported here is a note, because a header
// oddity loses no variable by itself; Judge and JudgeAreaStates raise the errors about whole
// areas. p points at the area's first byte, and reported offsets count from there.
AreaHeaders ReadAreaHeaders(const std::string &which, const uint8_t *p, uint64_t offset, uint64_t size,
                            Report &report) {
  AreaHeaders h;
  h.which = which;
  h.offset = offset;
  h.size = size;
  // Looks at the two headers alone, cut to the area's size when that is shorter. Programmed bytes
  // further into the area do not stop it from counting as erased.
  const uint64_t probe = std::min<uint64_t>(size, FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE);
  h.erased = std::all_of(p, p + probe, [](uint8_t b) { return b == 0xFF; });
  if (h.erased) return h;
  h.usableLength = FvHeaderLength(p, size);
  h.state = AreaFileState(p, size);
  if (size < FV_HEADER_LENGTH) return h;

  // EFI_FIRMWARE_VOLUME_HEADER.
  const bool signature = ReadLe32(p + FV_OFFSET_SIGNATURE) == FV_SIGNATURE;
  const uint64_t fvLength = ReadLe64(p + FV_OFFSET_FV_LENGTH);
  const uint16_t headerLength = ReadLe16(p + FV_OFFSET_HEADER_LENGTH);
  uint16_t sum = 0;
  // Clearing the low bit makes the sum end on a whole 16-bit word (73 becomes 72, which is 36
  // words), and the limit to the area size keeps a damaged HeaderLength from leading the loop past
  // the area's bytes.
  const uint32_t summed = std::min<uint32_t>(headerLength & ~1u, static_cast<uint32_t>(size));
  // The stored checksum is part of the sum, so an intact header adds up to 0 modulo 0x10000. A
  // HeaderLength of 0 would also give 0 by adding nothing, which is why the verdict further down
  // asks for at least FV_HEADER_LENGTH summed bytes as well.
  for (uint32_t i = 0; i + 1 < summed; i += 2) sum = static_cast<uint16_t>(sum + ReadLe16(p + i));
  EFI_GUID &fs = h.fileSystem;
  CopyMem(&fs, p + kFvOffsetFileSystemGuid, sizeof fs);
  // A non-empty name is not enough, since GuidName also knows the store file's GUID; the prefix
  // singles out the two file system GUIDs.
  const bool ffsVolume = !GuidName(fs).empty() && GuidName(fs).rfind("EFI_FIRMWARE_FILE_SYSTEM", 0) == 0;
  // VolumeLine reads these values back by key for the text output, so a renamed key has to change
  // in both places.
  h.volume = {{"signature", signature},
              {"fv_length", fvLength},
              {"header_length", headerLength},
              {"ext_header_offset", ReadLe16(p + FV_OFFSET_EXT_HEADER_OFFSET)},
              {"revision", p[kFvOffsetRevision]},
              {"attributes", ReadLe32(p + kFvOffsetAttributes)},
              {"checksum", ReadLe16(p + kFvOffsetChecksum)},
              {"checksum_ok", summed >= FV_HEADER_LENGTH && sum == 0},
              {"file_system_guid", FormatGuid(fs)},
              {"ffs_volume", ffsVolume}};
  const std::string at = which;
  // Without the signature the other volume fields mean little, so the checks after this one all
  // require it and a foreign header yields this one note instead of a string of them.
  if (!signature) {
    report.Note(at, "", 0, "volume-signature", "the volume header has no \"_FVH\" signature");
  }
  if (signature && headerLength != FV_HEADER_LENGTH) {
    report.Note(
        at, "", 0, "volume-header-length",
        "the volume header's HeaderLength is " + std::to_string(headerLength) + ", not 72 (one block-map entry)");
  }
  // Found by elimination: the signature and HeaderLength are both as expected, yet FvHeaderLength
  // still gave 0, which leaves the extension header as the cause. The two conditions keep this
  // note from doubling the ones above.
  if (signature && h.usableLength == 0 && headerLength == FV_HEADER_LENGTH) {
    report.Note(at, "", 0, "volume-ext-header", "the volume's extension header does not fit the area");
  }
  if (signature && fvLength != size) {
    report.Note(at, "", 0, "volume-length",
                "FvLength " + HexNumber(fvLength) + " is not the area size " + HexNumber(size));
  }
  if (signature && !(summed >= FV_HEADER_LENGTH && sum == 0)) {
    report.Note(at, "", 0, "volume-checksum",
                "the volume header's checksum does not add up (16-bit sum " + HexNumber(sum, 4) +
                    "): firmware-image parsers reject the volume");
  }
  if (signature && !ffsVolume) {
    report.Note(at, "", 0, "file-system-guid",
                "FileSystemGuid " + FormatGuid(fs) +
                    " is not an FFS file system: firmware-image parsers do not look for the store's FFS file in it "
                    "(the driver does not mind)");
  }
  // The FFS header's position depends on usableLength. With 0 the code below would read the volume
  // header's own bytes as a file header, so h.file stays null instead.
  if (h.usableLength == 0) return h;

  // EFI_FFS_FILE_HEADER after the volume header (and its extension).
  const uint8_t *f = p + h.usableLength;
  // The byte as it stands in the image, kept beside h.state, which is the value AreaFileState
  // makes of it; StateLine prints both.
  h.stateByte = f[FFS_OFFSET_STATE];
  EFI_GUID &name = h.fileName;
  CopyMem(&name, f + FFS_OFFSET_NAME, sizeof name);
  // An 8-bit sum over the FFS header, including its own checksum byte, which must come to 0: if
  // the other bytes add up to 0x134, the checksum byte has to be 0xCC. The file checksum and the
  // state byte are left out, as the PI format counts them as zero; the state can then change
  // during a rewrite without spoiling the sum.
  uint8_t headerSum = 0;
  for (uint32_t i = 0; i < FFS_FILE_HEADER_SIZE; ++i) {
    if (i != kFfsOffsetFileChecksum && i != FFS_OFFSET_STATE) headerSum = static_cast<uint8_t>(headerSum + f[i]);
  }
  const uint32_t fileSize = ReadLe24(f + FFS_OFFSET_SIZE);
  // The store's file is expected to fill the area from the end of the volume header to the area's
  // end. For an area of 0x10000 bytes with a 72-byte header that is 0x10000 - 0x48 = 0xFFB8.
  const uint64_t expectedSize = size - h.usableLength;
  const uint8_t attributes = f[kFfsOffsetAttributes];
  // With FFS_ATTRIB_CHECKSUM set the byte is accepted as it is, because no checksum over the file
  // data is calculated here. With the attribute clear it must equal the fixed value.
  const bool fileChecksumOk = (attributes & kFfsAttribChecksum) || f[kFfsOffsetFileChecksum] == kFfsFixedChecksum;
  const bool nameOk = CompareMem(&name, &gNvarStoreFileGuid, sizeof name) == 0;
  // "offset" counts from the start of the area, not of the image. FileLine reads these keys back.
  h.file = {{"offset", h.usableLength},
            {"name", FormatGuid(name)},
            {"type", f[FFS_OFFSET_TYPE]},
            {"attributes", attributes},
            {"size", fileSize},
            {"header_checksum_ok", headerSum == 0},
            {"file_checksum", f[kFfsOffsetFileChecksum]},
            {"state_byte", h.stateByte},
            {"state", h.state}};
  if (!nameOk) {
    report.Note(at, "", h.usableLength, "file-name",
                "the FFS file is " + FormatGuid(name) + ", not the NVRAM store file " + FormatGuid(gNvarStoreFileGuid));
  }
  if (f[FFS_OFFSET_TYPE] != FFS_FILE_TYPE_RAW) {
    report.Note(at, "", h.usableLength, "file-type",
                "the FFS file's type is " + HexNumber(f[FFS_OFFSET_TYPE], 2) + ", not raw (0x01)");
  }
  if (fileSize != expectedSize) {
    report.Note(at, "", h.usableLength, "file-size",
                "the FFS file's Size is " + HexNumber(fileSize) + ", not the " + HexNumber(expectedSize) +
                    " bytes after the volume header: firmware-image parsers see another extent of the store");
  }
  if (headerSum != 0) {
    report.Note(at, "", h.usableLength, "file-header-checksum",
                "the FFS file header's checksum does not add up (sum " + HexNumber(headerSum, 2) +
                    "): firmware-image parsers reject the file");
  }
  if (!fileChecksumOk) {
    report.Note(at, "", h.usableLength, "file-checksum",
                "IntegrityCheck.File is " + HexNumber(f[kFfsOffsetFileChecksum], 2) +
                    ", not 0xaa (FFS_ATTRIB_CHECKSUM is clear)");
  }
  return h;
}

// Needs h.volume to be filled, because it looks the keys up in a const JSON value, where a missing
// key is not created. The caller checks for null first.
std::string VolumeLine(const AreaHeaders &h) {
  const SortedJson &v = h.volume;
  std::string s = v["signature"].get<bool>() ? "\"_FVH\"" : "no \"_FVH\"";
  s += ", FvLength " + HexNumber(v["fv_length"].get<uint64_t>()) + ", HeaderLength " +
       std::to_string(v["header_length"].get<int>());
  // A usable length above the fixed header size means that the extension header was counted in, so
  // the FFS file starts later than HeaderLength suggests.
  if (h.usableLength > FV_HEADER_LENGTH) s += " (with the extension header " + std::to_string(h.usableLength) + ")";
  s += ", revision " + std::to_string(v["revision"].get<int>());
  s += v["checksum_ok"].get<bool>() ? ", checksum ok" : ", checksum BAD";
  const std::string name = GuidName(h.fileSystem);
  s += ", file system " + FormatGuid(h.fileSystem) + (name.empty() ? "" : " (" + name + ")");
  return s;
}

// Has the same precondition as VolumeLine, for h.file: the FFS header must have been read.
std::string FileLine(const AreaHeaders &h) {
  const SortedJson &f = h.file;
  const std::string name = GuidName(h.fileName);
  std::string s = FormatGuid(h.fileName) + (name.empty() ? "" : " (" + name + ")");
  s += ", type " + HexNumber(f["type"].get<int>(), 2) + (f["type"] == FFS_FILE_TYPE_RAW ? " raw" : "");
  s += ", Size " + HexNumber(f["size"].get<uint64_t>());
  s += f["header_checksum_ok"].get<bool>() ? ", header checksum ok" : ", header checksum BAD";
  s += ", file checksum " + HexNumber(f["file_checksum"].get<int>(), 2);
  return s;
}

// The erased test has to come first: an erased area also has usableLength 0 and would otherwise be
// described as having an unusable header.
std::string StateLine(const AreaHeaders &h) {
  if (h.erased) return "erased";
  if (h.usableLength == 0) return "no usable volume header";
  std::string s = HexNumber(h.state, 2) + " " + StateWords(h.state);
  s += " (stored byte " + HexNumber(h.stateByte, 2) + ")";
  return s;
}

// StateLine without the stored byte, for the "current:" line, where the states of the areas stand
// side by side.
std::string StateShort(const AreaHeaders &h) {
  if (h.erased) return "erased";
  if (h.usableLength == 0) return "no usable volume header";
  return HexNumber(h.state, 2) + " " + StateWords(h.state);
}

// The area PreferMainArea takes, and why, in words.
std::string CurrentReason(const AreaHeaders &main, const AreaHeaders *backup, bool usingBackup) {
  // Explains a choice already made and makes none itself, so the order of these tests must follow
  // PreferMainArea or the text will contradict the area shown. Validity comes first, then
  // supersession, then the in-use mark. Main 0x0F with backup 0x07 gives the "newer one" reason
  // when the backup was taken; main 0x07 with backup 0x0F falls through to "complete and not yet
  // taken over".
  if (!backup) return "the only area";
  const bool m = AreaValid(main.state), b = AreaValid(backup->state);
  if (!m && !b) return "no area holds a valid store";
  if (!b) return "the backup area holds no valid store";
  if (!m) return "the main area holds no valid store";
  // The backup is tested before the main area, so when both are superseded the reason given is the
  // one that speaks for the main area.
  if (backup->state & EFI_FILE_DELETED) return "the backup area is superseded";
  if (main.state & EFI_FILE_DELETED) return "the main area is superseded";
  if (usingBackup) return "the backup area is complete and not yet taken over, so it is the newer one";
  // By this line both areas are valid, neither is superseded and the main one was chosen. The
  // in-use bits then separate the remaining cases: set in main is a tie between areas in use, set
  // in the backup alone favours the completed main area, set in neither is the other tie.
  if (main.state & EFI_FILE_MARKED_FOR_UPDATE) return "both areas are in use: the main area wins the tie";
  if (backup->state & EFI_FILE_MARKED_FOR_UPDATE) return "the main area is complete and not yet taken over";
  return "both areas are complete and not taken over: the main area wins the tie";
}

// ---- the stores ----------------------------------------------------------------------

struct StoreCounts {
  // The counts overlap in one place: a malformed record the driver does not reach is in both
  // malformed and notRead. Other unread records are in notRead alone, so live, updates and deleted
  // describe what the driver reads.
  size_t live = 0, updates = 0, deleted = 0, unfinished = 0, malformed = 0, notRead = 0;
};

std::string Where(uint64_t offset) { return HexNumber(offset, 4); }

// Gives "" for a record without a readable name and GUID. Callers test for that to leave the name
// out of a message or to look for one through the chain.
std::string RecordName(const RecordInfo &r) { return r.id ? EfivarName(*r.id) : std::string(); }

// Judges one dumped store and returns its counts. It first indexes the records by offset and by
// incoming link, then goes through them once for the findings about single records, and last
// reports what concerns the store as a whole: unread records, gaps in the walk, cut-off records,
// an overlapping GUID table and programmed free space. The maps and lists hold pointers into
// d.records, so the dump must stay unchanged during the call.
StoreCounts CheckStore(const StoreDump &d, const std::string &area, Report &report) {
  StoreCounts c;
  const std::string &store = d.store.name;
  // Must be an ordered map: the gap loop below uses lower_bound to start at the first record
  // inside a gap. Link targets are looked up here too, and a miss means that no record starts at
  // that offset.
  std::map<uint64_t, const RecordInfo *> byOffset;
  for (const RecordInfo &r : d.records) byOffset[r.offset] = &r;
  auto nameOf = [&](std::optional<uint64_t> head) -> std::string {
    if (!head) return "";
    auto it = byOffset.find(*head);
    return it != byOffset.end() ? RecordName(*it->second) : "";
  };
  // Which record's Next reaches a record, and the variable a record's chain
  // belongs to.
  std::map<uint64_t, const RecordInfo *> linkedFrom;
  // Next is relative to the record that holds it: a record at 0x100 with Next 0x40 is entered
  // under 0x140. Damaged records are left out because their Next says nothing reliable, and if two
  // links meet at one offset, emplace keeps the first.
  for (const RecordInfo &r : d.records) {
    if (r.problem.empty() && r.next != NVAR_NEXT_NONE) linkedFrom.emplace(r.offset + r.next, &r);
  }
  // An update is named through its head. One that no chain reaches has no head and yields "",
  // which the messages below check for.
  auto chainOf = [&](const RecordInfo &r) { return r.kind == "update" ? nameOf(r.head) : RecordName(r); };
  // The last well-formed record the driver reads: unfinished records after
  // it were never published.
  uint64_t lastIntact = 0;
  // Covers the store with no intact record at all, where lastIntact is merely its initial 0 and
  // comparing offsets with it would say nothing.
  bool anyIntact = false;
  for (const RecordInfo &r : d.records) {
    if (r.read && r.problem.empty()) {
      lastIntact = r.offset;
      anyIntact = true;
    }
  }

  // Readers follow links up to the end of what they read: the main store's
  // free pointer, a default store's end (it is never scanned).
  const uint64_t readEnd = store == "main" ? d.store.freeOffset : d.store.offset + d.store.size;
  // Holds, per variable, the offset of the first live head met. The GUID is part of the key in its
  // text form, which gives the map an ordering to sort by.
  std::map<std::pair<std::u16string, std::string>, uint64_t> firstHead;
  std::vector<const RecordInfo *> notRead;
  for (const RecordInfo &r : d.records) {
    const bool wellFormed = r.problem.empty();
    if (!r.read) {
      // An unread record is counted here and, unless it is malformed, goes no further: its links
      // and its name do not matter to a driver that never gets to it.
      ++c.notRead;
      // Well-formed ones are reported together below (in the main store
      // with the gap the walk resumes past); a malformed one is reported as
      // such (it may be why the store reads as empty).
      if (wellFormed && d.store.gaps.empty()) notRead.push_back(&r);
      if (r.kind != "malformed") continue;
    }
    if (r.kind == "head") ++c.live;
    if (r.kind == "update") ++c.updates;
    if (r.kind == "deleted") ++c.deleted;
    if (r.kind == "unfinished") {
      ++c.unfinished;
      const bool trailing = !anyIntact || r.offset > lastIntact;
      report.Note(area, store, r.offset, "unfinished-record",
                  "unfinished record (" + std::to_string(r.size) + " bytes, signature never written): " +
                      (trailing ? "a write cut short and never published; the driver writes after it"
                                : "a write cut short and never published; the records after it are intact"));
    }
    if (r.kind == "malformed") {
      ++c.malformed;
      // Goes by how StoreView words the problem: a text that starts with "checksum" gets its own
      // finding code. Rewording it there would turn these into malformed-record findings.
      const bool checksum = r.problem.rfind("checksum", 0) == 0;
      // Tries to say which variable suffers. The record's own name is best; without one, the
      // intact record whose Next leads here identifies the chain. If that fails too, the message
      // gives just the size and the problem.
      std::string what = RecordName(r);
      if (what.empty()) {
        auto from = linkedFrom.find(r.offset);
        if (from != linkedFrom.end()) {
          const std::string chain = chainOf(*from->second);
          what = "linked from " + Where(from->second->offset) + (chain.empty() ? "" : " in the chain of " + chain);
        }
      }
      report.Error(area, store, r.offset, checksum ? "bad-checksum" : "malformed-record",
                   std::string(checksum ? "damaged checksum" : "malformed record") + " (" + std::to_string(r.size) +
                       " bytes" + (what.empty() ? "" : ", " + what) + "): " + r.problem +
                       "; the driver skips it and the value it holds is lost");
    }
    // A record with a problem stops here, since the link, chain and name checks below would reason
    // from damaged fields.
    if (!wellFormed) continue;

    // checksumOk is optional, so both its presence and its value are tested; a record without the
    // value passes silently.
    if (r.checksumOk && !*r.checksumOk) {
      report.Note(area, store, r.offset, "bad-checksum",
                  "damaged checksum on a deleted record of " + RecordName(r) + " (nothing reads it)");
    }
    // Chain links: the end marker, or a forward link to the next update of
    // the chain. A link that is neither ends the chain here; the update it
    // should reach is not read.
    if (r.next != NVAR_NEXT_NONE && r.kind != "deleted") {
      const std::string of = chainOf(r);
      const uint64_t target = r.offset + r.next;
      auto it = byOffset.find(target);
      // The tests run from coarse to fine. Take a record at 0x200 of size 0x30: Next 0x10 would
      // land inside the record itself and Next 0x30 reaches 0x230, the first offset allowed. A
      // target at or beyond readEnd is outside what readers follow; one that is in range but
      // missing from byOffset falls inside some record or between records.
      if (r.next < r.size || target >= readEnd) {
        report.Error(area, store, r.offset, "torn-link",
                     "torn link: Next " + HexNumber(r.next) + " leads past the store's records" +
                         (of.empty() ? "" : "; the chain of " + of + " ends here") +
                         " and an update written after it is not read");
      } else if (it == byOffset.end()) {
        report.Error(area, store, r.offset, "broken-link",
                     "Next " + HexNumber(r.next) + " points into the middle of a record (" + Where(target) + ")" +
                         (of.empty() ? "" : "; the chain of " + of + " ends here"));
      } else if (it->second->problem.empty() && it->second->kind != "update") {
        // A target that is itself malformed gets no finding here, because it already has its own
        // malformed-record error.
        report.Error(area, store, r.offset, "broken-link",
                     "Next " + HexNumber(r.next) + " points at the " + it->second->kind + " record at " +
                         Where(target) + ", which no chain may link to" +
                         (of.empty() ? "" : "; the chain of " + of + " ends here") +
                         " and the update written after it is not read");
      }
    }
    // Unread updates left the loop earlier, so this concerns an update the driver does walk over
    // but no head leads to.
    if (r.kind == "update" && !r.head) {
      report.Error(
          area, store, r.offset, "orphan-update",
          "no chain reaches this update (" + std::to_string(r.size) + " bytes): the value it holds is not read");
    }
    if (r.kind == "head") {
      if (!r.id) {
        report.Error(area, store, r.offset, "unlisted-variable",
                     "a live head whose name (empty or without terminator) or GUID cannot be read: "
                     "GetNextVariableName skips it");
        // Takes back the count made above, so live is the number of heads with a readable name and
        // GUID. The jump to the next record matters as well: the code below dereferences r.id.
        --c.live;
        continue;
      }
      // With NVAR_FLAG_GUID clear, the GUID comes from the table by index, and sixteen 0xFF bytes
      // are an entry that was never programmed. The head still goes on to the duplicate check, as
      // it is read under that GUID: two such heads with the same name collide there.
      if (!(r.flags & NVAR_FLAG_GUID) && std::all_of(reinterpret_cast<const uint8_t *>(&r.id->guid),
                                                     reinterpret_cast<const uint8_t *>(&r.id->guid) + sizeof(EFI_GUID),
                                                     [](uint8_t b) { return b == 0xFF; })) {
        report.Error(area, store, r.offset, "erased-guid-entry",
                     RecordName(r) +
                         " refers to an erased GUID table entry: it is read under that GUID, "
                         "not its own");
      }
      const auto key = std::make_pair(r.id->name, FormatGuid(r.id->guid));
      // emplace leaves the first head in place and hands back its offset, so a third head is also
      // reported against the first one, the value readers get.
      auto [first, inserted] = firstHead.emplace(key, r.offset);
      if (!inserted) {
        report.Error(area, store, r.offset, "duplicate-variable",
                     "a second live head of " + RecordName(r) + ": readers get the one at " + Where(first->second) +
                         ", this value is hidden");
      }
    }
  }

  // One finding stands for the whole run of unread records, placed at the first of them. The list
  // is filled only when the walk left no gaps; otherwise the gap loop below reports these records.
  if (!notRead.empty()) {
    std::string names;
    size_t named = 0;
    // Names just the live heads, at most three, while the counter runs on: with five hidden
    // variables the text shows three names and ", ...". Updates and deleted records still count in
    // the total.
    for (const RecordInfo *r : notRead) {
      if (r->kind != "head" || !r->id) continue;
      if (named++ < 3) names += (names.empty() ? "" : ", ") + RecordName(*r);
    }
    if (named > 3) names += ", ...";
    // The free pointer still standing where the records begin means that the driver accepted no
    // record at all, which calls for a different explanation than records lying beyond the last
    // one read.
    const bool readsEmpty = d.store.freeOffset == d.store.recordsFrom;
    std::string why = readsEmpty
                          ? "the store's first record (" + Where(d.store.recordsFrom) +
                                ") is not well-formed, so the driver reads the store as empty"
                          : "they lie past the end of the records the driver reads (" + Where(d.store.freeOffset) + ")";
    report.Error(area, store, notRead.front()->offset, "records-not-read",
                 std::to_string(notRead.size()) + " well-formed record(s) the driver never reads: " + why +
                     (names.empty() ? "" : "; variables hidden: " + names));
  }
  for (const WalkGap &g : d.store.gaps) {
    // The variables whose records lie in the gap: damaged ones (each also
    // has its malformed-record finding) and well-formed ones never read.
    std::vector<std::string> names;
    // Counts the intact, undeleted records in the gap and so decides between error and note below.
    // Damaged ones are listed by name but not counted, since each has its own error and one loss
    // should not be raised twice.
    size_t hidingValues = 0;
    // The gap is half-open: a record that starts exactly at g.end is where reading goes on and
    // does not belong to it.
    for (auto it = byOffset.lower_bound(g.begin); it != byOffset.end() && it->first < g.end; ++it) {
      const RecordInfo &r = *it->second;
      if (!r.problem.empty()) {
        if (r.id) names.push_back(RecordName(r) + " (lost with its damaged record)");
        continue;
      }
      if (r.kind != "deleted") ++hidingValues;
      if (r.kind == "head" && r.id) names.push_back(RecordName(r) + " (hidden)");
    }
    std::string list;
    for (size_t i = 0; i < names.size() && i < 4; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > 4) list += ", ...";
    const std::string span = Where(g.begin) + ".." + Where(g.end) + " (" + std::to_string(g.end - g.begin) + " bytes)";
    // Compares with the exact text that StoreView gives as the reason. A stretch that counts as
    // erased but contains programmed bytes gets the more fitting wording.
    const std::string why = g.why == "erased bytes" && g.programmed ? "bytes that are no record" : g.why;
    // resumedAt separates the two kinds of gap: with a value, the walk picked up again at that
    // offset; without one, it ended and the rest up to the free pointer stays unread. The finding
    // code below follows the same distinction.
    std::string msg = g.resumedAt ? why + ": the walk resumes at " + Where(*g.resumedAt) + ", passing over " + span
                                  : why + ": the walk ends there, " + span +
                                        " below the free pointer are never read and the free space begins after "
                                        "them";
    if (!g.hidden.empty()) {
      msg += "; " + std::to_string(g.hidden.size()) + " well-formed record(s) in them are never read" +
             (hidingValues ? "" : " (deleted ones: nothing is lost)");
    }
    if (!list.empty()) msg += "; variables: " + list;
    if (g.programmed) {
      msg += "; " + std::to_string(g.programmed) +
             " programmed byte(s) there belong to no record: nothing is programmed over them and the next rebuild "
             "drops them";
    } else if (!g.damaged && g.hidden.empty()) {
      // Reached when the gap has no programmed strays, no damage and no hidden records, so the one
      // consequence left to mention is the unused space.
      msg += "; the space stays unused until the next rebuild";
    }
    const char *code = g.resumedAt ? "walk-resumed" : "records-end-early";
    // Hidden deleted records or stray bytes alone lose nothing, so the severity depends on the
    // values counted above and not on the size of the gap.
    if (hidingValues) {
      report.Error(area, store, g.begin, code, msg);
    } else {
      report.Note(area, store, g.begin, code, msg);
    }
  }
  if (!d.store.strayRecords.empty()) {
    // The strays are counted as signatures, not as records: once no valid Size is found, record
    // boundaries past that point are unknown. The finding is placed where the walk stopped, and
    // the message gives the first signature's offset.
    report.Error(area, store, d.store.walkEnd, "records-cut-off",
                 "the record walk ends at " + Where(d.store.walkEnd) + " (no record has the Size found there); " +
                     std::to_string(d.store.strayRecords.size()) +
                     " \"NVAR\" signature(s) from there on, the first at " + Where(d.store.strayRecords.front()) +
                     ", are never read");
  }
  // Equal offsets are allowed and mean that the table touches the records with no free space
  // between them. With freeEnd at 0xED40 and freeOffset at 0xF000, the records reach 0x2C0 bytes
  // into the table.
  if (d.store.freeEnd < d.store.freeOffset) {
    report.Error(area, store, d.store.freeEnd, "guid-table-overlap",
                 "the GUID table the records' indices need (" + std::to_string(d.guids.size()) + " entries, from " +
                     Where(d.store.freeEnd) + ") overlaps the records (up to " + Where(d.store.freeOffset) +
                     "): the GUIDs read are record bytes");
  }
  // The free pointer lies after the last programmed byte below the GUID
  // table the driver counts (the table's programmed entries included), so
  // programmed bytes above it are GUID table entries no record uses: the
  // driver keeps them and writes nothing over them.
  if (d.store.programmedBytes != 0) {
    report.Note(area, store, d.store.firstProgrammed, "programmed-free-space",
                std::to_string(d.store.programmedBytes) + " programmed byte(s) in " + Where(d.store.freeOffset) + ".." +
                    Where(d.store.freeEnd) +
                    ", above the records, in GUID table entries no record uses: the driver keeps them as table "
                    "entries and writes nothing over them; the next rebuild drops them");
  }
  return c;
}

// ---- reading the file ----------------------------------------------------------------

// The file's bytes when it is a plain file that ReadNvramImageFile refused
// for its headers (it can still be judged), or none.
std::optional<std::vector<uint8_t>> ReadRefusedImage(const std::string &path) {
  namespace fs = std::filesystem;
  // The error_code overloads keep file system trouble from throwing, so the caller gets "none" and
  // can pass on the reader's original error.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  // The lower limit guarantees that the first volume header and FFS header fit in the bytes; the
  // upper one, two areas of the largest size, avoids loading a huge file that cannot be an image.
  if (ec || size < FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE || size > 2 * kMaxAreaSize) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  // A length other than the one just queried means a short read or a file that changed in between,
  // and judging such bytes would give misleading findings.
  if (bytes.size() != size) return std::nullopt;
  return bytes;
}

// The area size of a file whose headers the reader refused: half the file
// when its second half starts with a volume header for that size (or the
// first one says so), else the whole file.
uint64_t GuessAreaSize(const std::vector<uint8_t> &bytes) {
  // An example: a file of 0x20000 bytes is split at 0x10000 if a header with the signature and
  // FvLength 0x10000 stands at offset 0 or at 0x10000. If neither does, the file is judged as a
  // single area of 0x20000 bytes. An odd size cannot be two equal areas.
  const uint64_t size = bytes.size();
  if (size % 2 != 0) return size;
  const uint64_t half = size / 2;
  auto claims = [&](const uint8_t *p) {
    return ReadLe32(p + FV_OFFSET_SIGNATURE) == FV_SIGNATURE && ReadLe64(p + FV_OFFSET_FV_LENGTH) == half;
  };
  // The first header always fits, thanks to the minimum size ReadRefusedImage asks for; the second
  // needs its own length test, because half of a very small file can be shorter than a volume
  // header.
  if (claims(bytes.data()) || (half >= FV_HEADER_LENGTH && claims(bytes.data() + half))) return half;
  return size;
}

// ---- the judgement ------------------------------------------------------------------

struct CheckResult {
  // Index 0 is the main area and index 1, if present, the backup. JudgeAreaStates relies on this
  // when it finds the other area as 1 - current.
  std::vector<AreaHeaders> areas;
  bool readable = false;  // the image file reader took the image (else only its headers are judged)
  size_t current = 0;     // index into areas
  std::string reason;     // why that area is current
  // Stays empty when the reader refused the image.
  std::vector<std::pair<StoreDump, StoreCounts>> stores;
  Report report;
  size_t Errors() const {
    return static_cast<size_t>(
        std::count_if(report.findings.begin(), report.findings.end(), [](const Finding &f) { return f.error; }));
  }
};

// The states of the areas: is there a store the driver takes, is it the one
// a rewrite left last, does the other area compete with it.
void JudgeAreaStates(const std::vector<uint8_t> &bytes, uint64_t areaSize, CheckResult &r) {
  // Runs only for an image the reader accepted. It adds findings and changes neither the choice of
  // area nor its reason.
  const AreaHeaders &current = r.areas[r.current];
  const AreaHeaders *other = r.areas.size() == 2 ? &r.areas[1 - r.current] : nullptr;
  const bool otherValid = other && AreaValid(other->state);
  // When neither area has a store, this single error says everything, and the return keeps the
  // finer state findings from piling up on it.
  if (!AreaValid(current.state) && !otherValid) {
    r.report.Error(current.which, "", std::nullopt, "no-valid-area",
                   "no area holds a valid store: the driver formats the image at start-up and every variable is lost");
    return;
  }
  // The state byte's offset within the area: with a plain 72-byte volume header it is 72 + 23 =
  // 95, or 0x5F.
  const uint64_t stateAt = current.usableLength + FFS_OFFSET_STATE;
  if ((current.state & EFI_FILE_DELETED) && !otherValid) {
    r.report.Error(current.which, "", stateAt, "only-area-superseded",
                   std::string("the only area with a store is marked superseded: the store that replaced it ") +
                       (other ? "never completed in the other area" : "is not in this image (one area of two?)") +
                       ", and the variables written to it are lost");
  }
  if (current.state != AREA_STATE_IN_USE && current.state != AREA_STATE_SUPERSEDED) {
    r.report.Note(current.which, "", stateAt, "area-state",
                  "state " + HexNumber(current.state, 2) + " (" + StateWords(current.state) + ")" +
                      (current.state == AREA_STATE_COMPLETE ? ": the start-up takes the area over" : ""));
  }
  if (!other) return;
  // Two valid areas that PreferMainArea can only tell apart by position.
  const uint8_t tieBits = EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE;
  // A tie needs neither area superseded and equal in-use bits: 0x0F with 0x0F is a tie, 0x07 with
  // 0x0F is not, because the in-use mark alone separates them.
  if (otherValid && !((current.state | other->state) & EFI_FILE_DELETED) &&
      (current.state & tieBits) == (other->state & tieBits)) {
    const auto half = static_cast<ptrdiff_t>(areaSize);
    // The bytes hold exactly two areas of areaSize here, so the second range ends at the end of
    // the vector. The comparison covers the whole areas, headers and free space included, and any
    // difference makes the tie an error.
    if (std::equal(bytes.begin(), bytes.begin() + half, bytes.begin() + half)) {
      r.report.Note(other->which, "", std::nullopt, "tied-areas", "both areas hold the same store in the same state");
    } else {
      r.report.Error(other->which, "", std::nullopt, "tied-areas",
                     "both areas hold a store in the same state (" + StateWords(current.state) +
                         "): the driver takes the main area and the backup's store, which differs, is ignored");
    }
  }
  if (!other->erased && other->usableLength != 0 && other->state == AREA_STATE_REWRITING) {
    r.report.Note(other->which, "", std::nullopt, "area-state",
                  "a rewrite into this area was cut short (state 0x03); nothing in it is read");
  }
}

// Has three outcomes. An accepted image gets the full judgement; one refused for its headers gets
// the header findings and a single error; a file that cannot be read as an image ends in the
// reader's exception, passed on unchanged.
CheckResult Judge(const std::string &path, uint8_t storeConfig) {
  CheckResult r;
  std::optional<NvramImageFile> file;
  std::vector<uint8_t> refused;
  std::string refusal;
  try {
    file = ReadNvramImageFile(path);
  } catch (const ToolError &e) {
    // A file the reader refuses for its headers is still judged (that is
    // what check is for); one that cannot be read at all is bad input.
    if (e.ExitCode() != kExitUsage) throw;
    auto bytes = ReadRefusedImage(path);
    // Still inside the handler, so the bare throw passes on the reader's own message and exit
    // code.
    if (!bytes) throw;
    refused = std::move(*bytes);
    refusal = e.what();
  }
  r.readable = file.has_value();
  const std::vector<uint8_t> &bytes = file ? file->bytes : refused;
  const uint64_t areaSize = file ? file->areaSize : GuessAreaSize(refused);
  const bool twoAreas = file ? file->hasBackup : areaSize * 2 == refused.size();
  r.areas.push_back(ReadAreaHeaders("main", bytes.data(), 0, areaSize, r.report));
  if (twoAreas) r.areas.push_back(ReadAreaHeaders("backup", bytes.data() + areaSize, areaSize, areaSize, r.report));
  // For a refused file 0 is just a filler index and not a choice by the driver; the outputs check
  // readable before they call an area current.
  r.current = file && file->usingBackup ? 1 : 0;
  r.reason = CurrentReason(r.areas[0], twoAreas ? &r.areas[1] : nullptr, r.current == 1);
  // The return leaves stores empty: walking records needs an image the reader accepts.
  if (!file) {
    r.report.Error(r.areas[r.current].which, "", std::nullopt, "no-usable-header",
                   refusal + ": the driver formats the area at start-up and every variable in it is lost");
    return r;
  }
  JudgeAreaStates(bytes, areaSize, r);

  StoreView view = StoreView::Open(path, storeConfig);
  for (const std::string &name : view.Stores()) {
    StoreDump d = view.Dump(name);
    // The counts are taken before the dump is moved into the result; after the move d would have
    // no records to judge.
    const StoreCounts c = CheckStore(d, r.areas[r.current].which, r.report);
    r.stores.emplace_back(std::move(d), c);
  }
  return r;
}

// ---- output --------------------------------------------------------------------------

struct CheckOptions {
  ImageOptions image;
};

// Leaves out "store" and "offset" when they do not apply, so consumers must test for the keys. The
// offset is a plain number here, while the messages give offsets in hexadecimal.
SortedJson FindingJson(const Finding &f) {
  SortedJson j = {{"severity", f.error ? "error" : "note"}, {"area", f.area}, {"finding", f.code}, {"message", f.message}};
  if (!f.store.empty()) j["store"] = f.store;
  if (f.offset) j["offset"] = *f.offset;
  return j;
}

void WriteJson(const CheckResult &r, std::ostream &out) {
  SortedJson areas = SortedJson::array();
  for (size_t i = 0; i < r.areas.size(); ++i) {
    const AreaHeaders &h = r.areas[i];
    areas.push_back({{"which", h.which},
                     {"offset", h.offset},
                     {"size", h.size},
                     {"current", r.readable && i == r.current},
                     {"erased", h.erased},
                     {"state", h.state},
                     {"state_text", StateWords(h.state)},
                     {"volume_header", h.volume},
                     {"ffs_file", h.file}});
  }
  SortedJson stores = SortedJson::array();
  for (const auto &[d, c] : r.stores) {
    stores.push_back({{"name", d.store.name},
                      {"offset", d.store.offset},
                      {"size", d.store.size},
                      {"live", c.live},
                      {"updates", c.updates},
                      {"deleted", c.deleted},
                      {"unfinished", c.unfinished},
                      {"malformed", c.malformed},
                      {"not_read", c.notRead},
                      {"guids", d.guids.size()},
                      {"free_offset", d.store.freeOffset},
                      {"free_bytes", d.store.freeBytes},
                      {"free_erased", d.store.freeErased}});
  }
  SortedJson findings = SortedJson::array();
  for (const Finding &f : r.report.findings) findings.push_back(FindingJson(f));
  // Null when the reader refused the image, to match the per-area "current" flags, which are all
  // false in that case.
  const SortedJson current = r.readable ? SortedJson{{"which", r.areas[r.current].which}, {"reason", r.reason}} : SortedJson(nullptr);
  SortedJson doc = {{"areas", std::move(areas)},
              {"current", current},
              {"stores", std::move(stores)},
              {"findings", std::move(findings)},
              {"loses_variables", r.Errors() != 0}};
  // With its default settings dump throws on a string that is not valid UTF-8, so text that goes
  // into names and messages has to be UTF-8.
  out << doc.dump(2) << '\n';
}

void WriteText(const CheckResult &r, std::ostream &out) {
  for (const AreaHeaders &h : r.areas) {
    out << "area " << h.which << " at " << HexNumber(h.offset) << ", " << HexNumber(h.size)
        << " bytes: " << StateLine(h) << '\n';
    if (!h.volume.is_null()) out << "  volume header: " << VolumeLine(h) << '\n';
    if (!h.file.is_null()) out << "  FFS file: " << FileLine(h) << '\n';
  }
  if (r.readable) {
    out << "current: " << r.areas[r.current].which << ", " << r.reason << " (";
    for (size_t i = 0; i < r.areas.size(); ++i)
      out << (i ? "; " : "") << r.areas[i].which << ": " << StateShort(r.areas[i]);
    out << ")\n";
  }
  for (const auto &[d, c] : r.stores) {
    out << "store " << d.store.name;
    if (d.store.name != "main")
      out << " at " << HexNumber(d.store.offset) << ", " << HexNumber(d.store.size) << " bytes";
    out << ": " << c.live << " live, " << c.updates << " updates, " << c.deleted << " deleted, " << c.unfinished
        << " unfinished, " << c.malformed << " malformed";
    if (c.notRead) out << ", " << c.notRead << " not read";
    out << "; " << d.guids.size() << " GUIDs; free space " << HexNumber(d.store.freeOffset) << ".."
        << HexNumber(d.store.freeEnd) << " (" << d.store.freeBytes << " bytes"
        << (d.store.freeErased ? ", erased)" : ", NOT erased)") << '\n';
  }
  if (!r.report.findings.empty()) {
    out << "findings:\n";
    TextTable t({"", "AREA", "STORE", "OFFSET", "FINDING"});
    for (const Finding &f : r.report.findings) {
      t.Add({f.error ? "error" : "note", f.area, f.store, f.offset ? Where(*f.offset) : "", f.code + ": " + f.message});
    }
    t.Write(out, "  ");
  }
  // Says nothing when there are errors, as RunCheck then ends with the failure message as the
  // closing verdict.
  if (r.Errors() == 0)
    out << (r.report.findings.empty() ? "store OK\n" : "store OK: none of the findings loses a variable\n");
}

// The report is written in full before any failure is raised, so the findings reach the output
// even when the command ends with an error.
void RunCheck(const CheckOptions &o, CommandIo &io) {
  const CheckResult r = Judge(o.image.image, ParseStoreConfig(o.image.storeConfig));
  if (o.image.json) {
    WriteJson(r, io.out);
  } else {
    WriteText(r, io.out);
  }
  if (const size_t errors = r.Errors()) {
    // Dereferencing the result is sound because the count above is not zero, so at least one
    // finding matches.
    const Finding &first =
        *std::find_if(r.report.findings.begin(), r.report.findings.end(), [](const Finding &f) { return f.error; });
    Fail("damaged store: " + std::to_string(errors) + " finding(s) can hide or lose a variable (first: " + first.code +
         (first.offset ? " at " + Where(*first.offset) : "") + " in the " + first.area + " area)");
  }
}

}  // namespace

// The callback runs after this function has returned, so it holds the options through a shared_ptr
// copy that keeps them alive. io is captured by reference and has to outlive the parsing of the
// command line.
void RegisterCheckCommands(CLI::App &app, CommandIo &io) {
  auto o = std::make_shared<CheckOptions>();
  CLI::App *cmd = app.add_subcommand(
      "check",
      "judge the area headers, the area states and every record; exit 1 when something can hide or lose a variable");
  AddImageOptions(cmd, o->image);
  cmd->callback([o, &io] { RunCheck(*o, io); });
}

}  // namespace varstore::tool
