// libFuzzer target: any bytes given to zantor-dump as a change data file. The decoder
// must never read past them, never crash, and whatever it accepts must be exactly what
// the writer makes of the lists it found (the reserved and spare bytes aside).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/formats.h"
#include "core/changes.h"

namespace {

using namespace zantor;

std::vector<FileEntry> entries_of(const ChangeDataList& list) {
  std::vector<FileEntry> entries;
  if (list.state == ListState::kOneUnnamed) entries.emplace_back();
  for (std::string_view name : list.names) {
    FileEntry e;
    e.name = name;
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ChangeData decoded;
  if (decode_diffdata(bytes, decoded) != ChangeDataFault::kNone) return 0;
  if (max_diffdata_size(bytes) < size) std::abort();

  ChangeLists lists;
  lists.addedList = entries_of(decoded.added);
  lists.deletedList = entries_of(decoded.deleted);
  lists.changedList = entries_of(decoded.changed);
  const std::vector<FileEntry> dupes = entries_of(decoded.duplicates);
  const bool changes = decoded.changed.state != ListState::kNotBuilt;
  const bool dupescan = decoded.duplicates.state != ListState::kNotBuilt;
  const std::string again =
      encode_diffdata(changes ? &lists : nullptr, dupescan ? &dupes : nullptr);

  std::string expected(bytes);
  expected[kReservedOffset] = '\0';
  for (size_t i = kChangeDataFieldsOffset + 16; i < kChangeDataHeaderSize; ++i) expected[i] = '\0';
  if (again != expected) std::abort();
  return 0;
}
