// Writes the seeds of image_decode_fuzz into the directory its argument names: images as
// the program writes them, without and with the extension of watched values (each word,
// values in the pool, entries without values), sealed or not, so that the fuzzer starts
// from bytes whose CRC-32 and lengths are right and mutates from there.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codec/baseline.h"
#include "codec/formats.h"

namespace {

using namespace zantor;

// An image of `count` entries under `words` (0: no extension); `sealed`: as the decoder
// sees a sealed image, with its flag and sequence number and without the seal the loader
// takes off.
std::string seed(size_t count, unsigned words, bool sealed = false) {
  Image image;
  image.watch.reset(words);
  for (size_t i = 0; i < count; ++i) {
    FileEntry e;
    const std::string name = "/t/" + std::string(1, static_cast<char>('a' + i));
    if (!image.names.add(name, e.name)) return {};
    e.size = static_cast<uint32_t>(i);
    e.attrib = i % 2 ? ATTRIB_HAS_CRC : 0;
    image.entries.push_back(e);
    Watched v;
    v.have = static_cast<uint8_t>(i % 2 ? kHaveStat | kHaveTarget | kHaveXattrs | kHaveLabel | kHaveHash
                                        : kHaveStat);
    v.uid = 1000;
    v.mode = 0100644;
    v.inode = i + 1;
    v.mtime_nsec = 5;
    v.target = "x";
    v.label = "l";
    v.hash.fill(0x5a);
    if (words != 0 && !image.watch.append(v)) return {};
  }
  return encode_image(image, sealed, sealed ? 0x0102030405060708 : 0);
}

}  // namespace

// A baseline of those bytes: marked in the header, its trailer after them.
std::string baseline_seed(std::string bytes) {
  bytes[kImageFlagsOffset] = static_cast<char>(bytes[kImageFlagsOffset] | kImageBaseline);
  BaselineTrailer trailer;
  trailer.accepted = 1767225600;
  return bytes + encode_trailer(trailer);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_fuzz_seeds DIRECTORY\n");
    return 2;
  }
  const std::vector<std::string> seeds = {
      seed(0, 0),
      seed(3, 0),
      seed(0, kWatchMode),
      seed(3, kWatchAllWords & ~kWatchSha512),
      seed(2, kWatchXattrs | kWatchSha512),
      seed(2, kWatchTarget),
      seed(1, kWatchOwner | kWatchCtime),
      seed(2, 0, true),
      seed(2, kWatchMode, true),
      seed(2, recorded_words(kWatchXattrs) | kWatchFlags | kWatchDirs),
      baseline_seed(seed(2, kWatchMode)),
      baseline_seed(seed(3, 0)),
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(std::string(argv[1]) + "/image-" + std::to_string(i), std::ios::binary);
    out << seeds[i];
    if (!out.flush()) return 1;
  }
  return 0;
}
