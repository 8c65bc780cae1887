// The previous image: read through the file the store found at the image path (by the
// image reader, reader.h), on a thread of its own while the run does other work, up to
// where it waits to be told where the image's entries or records go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "codec/formats.h"
#include "core/entry.h"
#include "core/status.h"
#include "image/reader.h"
#include "platform/workers.h"

namespace zantor {

class InputFile;
class Processors;

// The run's words for what it finds at the image path: what it says of a file the image
// reader refused, for a verdict other than kSound (a foreign file, an image of another
// version or damaged, one whose seal differs, one too large for memory, a read that
// failed, a reading stopped: the empty failure of a run that failed already).
Status image_refused(ImageVerdict verdict, int err, const std::string& image_path);
// The file at the image path is not the one the run looked at before.
Status image_changed_during_run(const std::string& image_path);

// The previous image's reading, for the store that found it. Its thread, if one is
// started, is stopped and joined before the reader goes, so that nothing it was handed
// is used after that.
class PreviousImage {
 public:
  // What is read, and what is known of it already.
  struct Source {
    InputFile* file = nullptr;  // the file found at the image path; null: none
    std::string image_path;     // for the messages
    std::string_view key;       // SEAL's key, kept by the store: the seal is checked
    // The store checked the file's seal before (ImageStore::check_seal()): the file read
    // must still be sealed, with the number then checked.
    bool checked_sealed = false;
    uint64_t checked_sequence = 0;
  };

  explicit PreviousImage(Processors& platform) : loader_(platform) {}
  ~PreviousImage();
  PreviousImage(const PreviousImage&) = delete;
  PreviousImage& operator=(const PreviousImage&) = delete;

  // Starts reading `source` on a thread of its own, once; without a thread to be had,
  // load() reads it. `source.file` must outlive the reading (until load() or the end of
  // this object). The reading goes as far as the image's watched records (or, without
  // them, its first name) and waits there to be told where they go: hand_to(), or load().
  void start(const Source& source);
  // Where the image goes as it is read (see ImageStore::hand_to()); `sink` must outlive
  // the reading.
  void hand_to(ImageSink& sink);
  // Has the reading stop at its next piece, or where it waits.
  void stop();
  // Stops the reading and waits for it to end; what it read, and an exception it threw,
  // are dropped. Allocates nothing and throws nothing; the destructor does it too.
  void abandon() noexcept;
  // Gives the image read into `previous`, and its outcome: waits for the reading that
  // start() began (throwing again what it threw), or reads `source` now.
  Status load(const Source& source, Image& previous);

 private:
  // The reading itself, on whichever thread.
  Status read(const Source& source, Image& previous);
  // Where the records go, once told: sink_ (null: kept). The reading waits at the records
  // until records_told_, or the stop.
  class Gate;
  bool wait_to_be_told();
  std::mutex gate_mutex_;
  std::condition_variable gate_told_;
  bool records_told_ = false;
  ImageSink* sink_ = nullptr;
  // The reading started by start() (on a thread whose exception load() throws again; its
  // stop flag is stop()'s), its image and its status.
  Image loaded_;
  Status loaded_status_;
  Workers loader_;
};

}  // namespace zantor
