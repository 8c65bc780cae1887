#include "packages/rpm.h"

#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmfiles.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmpgp.h>
#include <rpm/rpmts.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "text/display.h"

namespace zantor {

namespace {

// libcrypto's name of an rpm digest algorithm; empty for one it does not name.
std::string algorithm_name(int algo) {
  switch (algo) {
    case PGPHASHALGO_MD5:
      return "MD5";
    case PGPHASHALGO_SHA1:
      return "SHA1";
    case PGPHASHALGO_SHA224:
      return "SHA224";
    case PGPHASHALGO_SHA256:
      return "SHA256";
    case PGPHASHALGO_SHA384:
      return "SHA384";
    case PGPHASHALGO_SHA512:
      return "SHA512";
    default:
      return {};
  }
}

// The library reads its configuration once; its messages stay off the console.
bool configure_library() {
  static std::once_flag once;
  static bool configured = false;
  std::call_once(once, [] {
    rpmlogSetMask(RPMLOG_UPTO(RPMLOG_EMERG));
    configured = rpmReadConfigFiles(nullptr, nullptr) == 0;
  });
  return configured;
}

struct Transaction {
  rpmts ts = rpmtsCreate();
  ~Transaction() { rpmtsFree(ts); }
};

}  // namespace

Status rpm_owners(const std::string& root, const std::vector<std::string>& paths, Ownership& out) {
  out.owners.assign(paths.size(), PathOwner{});
  out.packages.clear();
  const std::string where = (root.empty() ? std::string() : root) + kRpmDatabase;
  auto refuse = [&](const std::string& why) {
    out.problems.push_back(shown(where) + " " + why + ": no verdict is given");
    for (PathOwner& owner : out.owners) owner.left_out = true;
    return Status::ok();
  };
  if (!configure_library()) return refuse("cannot be read (librpm has no configuration)");
  rpmPushMacro(nullptr, "_dbpath", nullptr, kRpmDatabase, RMIL_CMDLINE);
  Transaction t;
  if (t.ts == nullptr) return error(ENOMEM, "on memory allocation");
  rpmtsSetRootDir(t.ts, root.empty() ? "/" : root.c_str());
  // Read only: the open mode 0 is O_RDONLY.
  if (rpmtsOpenDB(t.ts, 0) != 0) {
    rpmPopMacro(nullptr, "_dbpath");
    return refuse("cannot be opened");
  }
  std::map<std::string, int> package_of;  // "NAME EVR" -> index
  for (size_t i = 0; i < paths.size(); ++i) {
    rpmdbMatchIterator mi = rpmtsInitIterator(t.ts, RPMDBI_INSTFILENAMES, paths[i].c_str(), 0);
    if (mi == nullptr) continue;
    if (Header h = rpmdbNextIterator(mi); h != nullptr) {
      const char* name = headerGetString(h, RPMTAG_NAME);
      char* evr = headerGetAsString(h, RPMTAG_EVR);
      const std::string n = name ? name : "", v = evr ? evr : "";
      std::free(evr);
      if (fit_name(n) && fit_name(v)) {
        const std::string key = n + " " + v;
        auto [it, fresh] = package_of.emplace(key, static_cast<int>(out.packages.size()));
        if (fresh) out.packages.push_back({n, v});
        PathOwner& owner = out.owners[i];
        owner.package = it->second;
        const int index = rpmdbGetIteratorFileNum(mi);
        rpmfiles files = rpmfilesNew(nullptr, h, RPMTAG_BASENAMES, RPMFI_KEEPHEADER);
        if (files != nullptr && index >= 0 && index < static_cast<int>(rpmfilesFC(files))) {
          int algo = 0;
          size_t length = 0;
          const unsigned char* digest = rpmfilesFDigest(files, index, &algo, &length);
          static constexpr char kHex[] = "0123456789abcdef";
          for (size_t k = 0; digest != nullptr && k < length; ++k) {
            owner.digest += kHex[digest[k] >> 4];
            owner.digest += kHex[digest[k] & 15];
          }
          owner.algorithm = algorithm_name(algo);
          if (owner.algorithm.empty()) owner.digest.clear();
          owner.conffile = (rpmfilesFFlags(files, index) & RPMFILE_CONFIG) != 0;
        }
        rpmfilesFree(files);
      } else {
        out.problems.push_back(shown(where) + " names a package of characters no package has: "
                               "left out");
      }
    }
    rpmdbFreeIterator(mi);
  }
  rpmtsCloseDB(t.ts);
  rpmPopMacro(nullptr, "_dbpath");
  return Status::ok();
}

}  // namespace zantor
