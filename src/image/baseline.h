// The baseline file on disk (BASELINE): what the administrator accepted, read and checked
// (its signature under SIGN) before a run or a review changes anything, and written by
// the atomic-file rules: the baseline at its path is always the old one or the new one,
// whole. Its layout is in codec/baseline.h.
#pragma once

#include <cstdint>
#include <string>

#include "codec/baseline.h"
#include "core/entry.h"
#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

// What a run or a review knows of its baseline before it reads it.
struct BaselineSetup {
  std::string path;                                   // BASELINE; empty: none
  std::array<unsigned char, kSha256Size> config{};    // of the configuration file's bytes
  const SigningKey* public_key = nullptr;             // SIGN's key; null without SIGN
  std::string public_key_path;                        // SIGN's file, for the messages
};

// The baseline as read.
struct LoadedBaseline {
  bool found = false;     // a baseline file was there
  Image image;            // its entries, names and watched values
  BaselineTrailer trailer;
  // SIGN: the configuration file is not the one the baseline was accepted under.
  bool config_changed = false;
  // load_baseline() failed because of what the file holds (damaged, not a baseline, its
  // signature refused), not because it could not be read.
  bool refused = false;
};

// A symbolic link at setup.path (root's or the run's user's, as for the image) resolved,
// once: setup.path becomes where it leads, where the baseline is read and written.
Status resolve_baseline(OwnFiles& files, BaselineSetup& setup);

// Reads the baseline at setup.path into `baseline`: nothing there is no failure (found
// false). A file that is not a whole baseline of this version, or, under SIGN, that has
// no signature, was signed with another key (the public key's digest differs) or whose
// signature does not match its bytes, ends the run: the message names the baseline.
Status load_baseline(OwnFiles& files, const BaselineSetup& setup, LoadedBaseline& baseline);

// Writes `image` as the baseline at setup.path, accepted at `accepted` under the
// configuration setup.config, signed with `private_key` when it is given: a temporary
// file beside it, flushed, renamed over the old one, the directory flushed.
Status write_baseline(OwnFiles& files, const BaselineSetup& setup, const Image& image,
                      int64_t accepted, const std::array<unsigned char, kSha256Size>& config,
                      const SigningKey* private_key);

}  // namespace zantor
