#include "core/entry.h"

#include <cstring>
#include <iterator>
#include <new>

namespace zantor {

int compare(const FileEntry& a, const FileEntry& b) {
  // string_view compares through char_traits<char>, which compares as unsigned char.
  int c = a.name.compare(b.name);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool NameStore::add(std::string_view name, std::string_view& stored) {
  size_t need = name.size() + 1;  // names are kept zero-terminated as well
  if (blocks_.empty() || kBlockSize - used_ < need) {
    size_t block = need > kBlockSize ? need : kBlockSize;
    std::unique_ptr<char[]> fresh(new (std::nothrow) char[block]);
    if (!fresh) return false;
    if (need > kBlockSize) {
      // An oversized name gets a block of its own; the current block stays in use.
      std::memcpy(fresh.get(), name.data(), name.size());
      fresh[name.size()] = '\0';
      stored = std::string_view(fresh.get(), name.size());
      blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(fresh));
      return true;
    }
    blocks_.push_back(std::move(fresh));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());  // an empty view may hold null
  at[name.size()] = '\0';
  used_ += need;
  stored = std::string_view(at, name.size());
  return true;
}

void NameStore::clear() {
  blocks_.clear();
  used_ = kBlockSize;
}

void NameStore::adopt(NameStore&& other) {
  if (other.blocks_.empty()) return;
  if (blocks_.empty()) {
    blocks_ = std::move(other.blocks_);
    used_ = other.used_;
  } else {
    // Names go on in this store's last block; the other's blocks go before it.
    blocks_.insert(blocks_.end() - 1, std::make_move_iterator(other.blocks_.begin()),
                   std::make_move_iterator(other.blocks_.end()));
  }
  other.clear();
}

}  // namespace zantor
