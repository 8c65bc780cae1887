#include "packages/file_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

#include "scan/walk.h"
#include "text/display.h"

namespace zantor {

namespace {

struct EvpContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = nullptr;
  ~EvpContext() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

constexpr size_t kBlock = 512 * 1024;

}  // namespace

Status file_digest(TreeReader& trees, const ScanRoot& root, std::string_view path,
                   const std::string& algorithm, std::string& hex, bool& have) {
  have = false;
  hex.clear();
  if (!root.dir || !path.starts_with(root.directory)) return Status::ok();
  EvpContext evp;
  if (evp.ctx == nullptr) return error(ENOMEM, "on memory allocation");
  evp.md = EVP_MD_fetch(nullptr, algorithm.c_str(), nullptr);
  if (evp.md == nullptr || EVP_DigestInit_ex(evp.ctx, evp.md, nullptr) != 1) return Status::ok();
  int err = 0;
  std::unique_ptr<LockedInput> in =
      trees.open_deny_write(*root.dir, path.substr(root.directory.size()), err);
  if (!in) {
    if (reading_failed(err)) return error(err, "on file reading " + shown(path));
    return Status::ok();
  }
  const uint64_t length = in->length();
  // A small file (most of a package's) gets a buffer of its own length, from the heap.
  const auto block = static_cast<size_t>(std::clamp<uint64_t>(length, 1, kBlock));
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[block]);
  if (!buffer) return error(ENOMEM, "on digest buffer allocation (file " + shown(path) + ")");
  uint64_t at = 0;
  while (at < length) {
    uint64_t start = 0, end = 0;
    in->next_data(at, start, end);
    start = std::clamp(start, at, length);
    end = end > start && end <= length ? end : length;
    // A hole reads as zeros.
    if (start > at) std::fill(buffer.get(), buffer.get() + block, '\0');
    for (; at < start;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(block, start - at));
      EVP_DigestUpdate(evp.ctx, buffer.get(), n);
      at += n;
    }
    for (; at < end;) {
      const auto want = static_cast<size_t>(std::min<uint64_t>(block, end - at));
      const size_t got = in->read(at, buffer.get(), want, err);
      if (reading_failed(err)) return error(err, "on file reading " + shown(path));
      if (got == 0) return Status::ok();  // cut short, or a read refused
      EVP_DigestUpdate(evp.ctx, buffer.get(), got);
      at += got;
    }
  }
  if (!in->unchanged()) return Status::ok();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(evp.ctx, digest, &size) != 1) return Status::ok();
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  have = true;
  return Status::ok();
}

}  // namespace zantor
