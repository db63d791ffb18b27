// The tool's read-only view of an NVRAM image, answered by the driver's own
// store code: the image file is loaded (choosing the current area when it
// holds a main and a backup area), the main store and its default stores are
// opened and arranged as the driver arranges them, and variables are read
// with the driver's GetVariable and GetNextVariableName. Only this file and
// its .cpp know the driver's interfaces; the commands deal in the plain
// values below.
//
// The image file is never written: it is read once into memory. The driver
// keeps its stores in one global context, so one StoreView is open at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/var_naming.h"

namespace varstore::tool {

struct ListedVariable {
  VariableId id;
  uint32_t attributes = 0;
  uint64_t size = 0;
  std::string store;  // "main", "volatile", "StdDefaults", "MfgDefaults"
};

struct VariableValue {
  VariableId id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  std::string store;
};

struct AreaInfo {
  uint64_t size = 0;               // one area (the volume's FvLength)
  uint32_t fvHeaderLength = 0;     // volume header (+ extension header)
  uint32_t headerLength = 0;       // offset of the first record: volume header + FFS file header
  uint8_t stateByte = 0;           // the FFS State byte as stored
  uint8_t state = 0;               // the state as read (stored byte XOR 0xFF; 0xFF reads as 0x20)
  std::string which;               // "main" or "backup"
  bool hasBackup = false;          // the file holds two areas
  std::optional<uint8_t> otherState;  // the other area's state, when there is one
  uint64_t freeOffset = 0;         // the main store's free pointer, as an offset in the area
  uint64_t freeEnd = 0;            // where its GUID table begins (below freeOffset when it overlaps records)
  uint64_t freeBytes = 0;          // freeEnd - freeOffset, 0 when the table overlaps records
  bool freeErased = true;          // every byte from freeOffset to freeEnd is 0xFF
};

struct RecordInfo {
  uint64_t offset = 0;  // from the start of the area (also for default stores)
  uint32_t size = 0;
  uint32_t next = 0;    // the stored Next field; 0xFFFFFF = end of chain
  uint8_t flags = 0;
  std::string kind;     // "head", "update", "deleted", "unfinished", "malformed"
  std::string problem;  // unfinished and malformed records: the first rule of the well-formed test they break
  // FALSE for a record the driver's walk never reaches: it lies in bytes the
  // walk resumes past (behind a Size it cannot trust), or, in a default
  // store, the store reads as empty because its first record is not
  // well-formed. A damaged record the walk steps over by its Size is
  // reached (its kind says that it is not taken).
  bool read = true;
  std::optional<bool> checksumOk;  // well-formed records whose extended header asks for the checksum
  std::optional<VariableId> id;    // the name and GUID a head record carries
  std::optional<uint64_t> head;    // update records: offset of the head whose chain reaches them
  // What a well-formed record carries (head, update and deleted records):
  std::optional<uint32_t> attributes;  // head and deleted records: the UEFI attributes they give
  std::vector<uint8_t> data;           // the value bytes of this record alone (not the chain's)
  std::optional<uint8_t> extFlags;     // the extended header's flags byte, when there is one
  // The AuthCounter in the extended header of an authenticated record: for
  // time-based variables seconds since 1970-01-01, for count-based ones the
  // monotonic count (which one the head's extFlags tell).
  std::optional<uint64_t> authCounter;
};

// Bytes below the free pointer that the driver's walk does not step through
// record by record: from a record whose Size it cannot trust (or erased or
// programmed bytes that are no record) to the record where it resumes, or to
// the free pointer when no usable record follows.
struct WalkGap {
  uint64_t begin = 0, end = 0;          // from the start of the area
  std::optional<uint64_t> resumedAt;    // the record the walk resumes at (= end); none: the walk ends
  std::optional<uint64_t> damaged;      // the record with the untrusted Size the gap begins with
  std::string why;                      // what the walk could not pass, in words
  uint64_t programmed = 0;              // bytes other than 0xFF that belong to no record in the dump
  std::vector<uint64_t> hidden;         // well-formed records inside the gap: never read
};

// The store a dump walks: the main store or a default store nested in the
// data of its variable.
struct StoreInfo {
  std::string name;         // "main", "StdDefaults", "MfgDefaults"
  uint64_t offset = 0;      // first byte of the store image, from the start of the area
  uint64_t size = 0;
  uint64_t recordsFrom = 0; // where the first record lies
  uint64_t freeOffset = 0;  // after the last record (as a scan of the store finds it)
  uint64_t freeEnd = 0;     // where the GUID table begins (below freeOffset when it overlaps records)
  uint64_t freeBytes = 0;   // freeEnd - freeOffset, 0 when the table overlaps records
  bool freeErased = true;
  uint64_t programmedBytes = 0;           // bytes other than 0xFF from freeOffset to freeEnd
  std::optional<uint64_t> firstProgrammed;  // the first of them
  // Where the record walk ended (at freeEnd, or at the first Size no record
  // can have), and the "NVAR" signatures in the bytes after that point up to
  // freeEnd: records no walk over the store reaches. Default stores only: a
  // walk over any other store resumes behind such a Size (gaps).
  uint64_t walkEnd = 0;
  std::vector<uint64_t> strayRecords;
  std::vector<WalkGap> gaps;  // address order; the main store only
};

struct StoreDump {
  AreaInfo area;
  StoreInfo store;
  std::vector<RecordInfo> records;  // address order
  // GUID table, index order: the entries the records refer to (one past the
  // highest index a record carries; none when every record stores its GUID
  // in full).
  std::vector<EFI_GUID> guids;
};

// StoreConfig bits that matter when reading (the rest are start-up actions).
inline constexpr uint8_t kReadableStoreConfig = 0x01 | 0x04;

class StoreView {
 public:
  // Loads and opens the image; ToolError (exit 2) when the file cannot be
  // read or holds no usable area. storeConfig: the hand-over StoreConfig
  // byte (kReadableStoreConfig bits).
  static StoreView Open(const std::string &path, uint8_t storeConfig);

  StoreView(StoreView &&) noexcept;
  StoreView &operator=(StoreView &&) noexcept;
  ~StoreView();

  // Every variable in GetNextVariableName order.
  std::vector<ListedVariable> List();
  // The variable a GetVariable call returns, or none.
  std::optional<VariableValue> Get(const VariableId &id);
  // One store record by record: "main" or a default store ("StdDefaults",
  // "MfgDefaults"; Fail when the image has no such variable).
  StoreDump Dump(const std::string &store = "main");
  // The stores Dump can walk: "main", then the default stores the image holds.
  std::vector<std::string> Stores() const;
  // A warning about the image worth one line on stderr (empty if none).
  const std::string &Warning() const;

 private:
  struct State;
  explicit StoreView(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace varstore::tool
