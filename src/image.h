// The image store: the image file that carries the image from one run to the next.
//
// The file's layout is in formats.h.
//
// The file is replaced, never rewritten: the new image goes to a fresh temporary file
// beside it, is flushed to the disk, and is renamed over the old one in one step, so a
// complete image is at the image path at every moment. The rename is the last thing a
// run does, so a run that fails leaves the old image, and the next run lists the same
// changes again. One run at a time holds the image's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "entry.h"
#include "formats.h"
#include "seal.h"
#include "settings.h"
#include "status.h"
#include "workers.h"

namespace zantor {

class AtomicFile;
class Platform;
class StandardStreams;
class FileLock;
class InputFile;

// --- The file on disk ------------------------------------------------------------------
// What checkimage() found at the image path.
enum class ImageFound {
  kNothing,       // a first run
  kImage,         // an image of this version: the previous image
  kOtherVersion,  // an image of another version: replaced as on a first run
  kNotAnImage,    // any other file, or no regular file at all
  kDamaged,       // an image whose header is cut short or absurd
};

// The image file's life in one run, in one place: the lock beside it, the file found at
// its path (opened once, classified and loaded through that one descriptor), the
// temporary file that holds the new image, and the rename that puts it in place, which
// is the run's very last step. Until commit() nothing at the image path is touched; a
// store destroyed without a commit removes its temporary file, and its lock goes with
// it.
class ImageStore {
 public:
  explicit ImageStore(Uses<OwnFiles, FileLocks, Processors> platform);
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // Takes the lock "IMAGE.lock" beside the image file before anything looks at the
  // image. A symbolic link at paths.imagePath is resolved first, once: paths.imagePath
  // becomes the path it leads to and paths.tempPath that path's directory. With the lock
  // held, removes the temporary files that earlier runs of this image left behind.
  Status lock(RunPaths& paths);
  // SEAL: the key under which the image read is checked and the image written is sealed
  // (formats.h, seal.h); empty, as it starts: no seal is checked nor written.
  void set_seal_key(std::string key) { seal_key_ = std::move(key); }
  // Opens the file at the image path and reads its header. Fails only when looking,
  // opening or reading fails; `found` says what is there.
  Status open(ImageFound& found);
  // With a seal key, after open(): reads the whole file found and ends the run when it
  // does not match its seal ("IMAGE does not match its seal: ..."): a file of image magic
  // whose header says it is sealed (whatever its version or header says besides), or an
  // image whose header says it is not but whose last bytes are the seal of the rest with
  // that flag set (only its flag was changed). An image that has no seal gives
  // `unsealed` true: the run goes on, and the image it writes is sealed. Without a key,
  // or with nothing sealed to check, does nothing.
  Status check_seal(bool& unsealed);
  // Writes the current image to a new temporary file beside the image file, flushed to
  // the disk and closed.
  Status write(const Image& current);
  // Reads the image found by open() into `previous`, through the same descriptor.
  Status load(Image& previous);
  // Starts reading the image found by open(), when it is an image, on a thread of its
  // own, so that it is read while the run does other work; load() then waits for it and
  // gives its outcome, as if it read the image then. Nothing is printed. Without a thread
  // to be had, load() reads it. The reading goes as far as the image's watched records
  // (or, without them, its first name, the rest of the file asked into memory meanwhile)
  // and waits there to be told where they go: hand_to(), or load().
  void start_loading();
  // The image goes to `sink` as it is read (ImageDecoder's ImageSink): the entries of an
  // image without extension one at a time, or the records of one with it, the sink then
  // having the loaded image's entries, names and pool, but no record; without a call
  // everything is kept in the image load() gives. Before load(); `sink` must outlive the
  // reading (until load() or the store's end).
  void hand_to(ImageSink& sink);
  // Reads the image found by open() now, as load() would, and keeps what it gives
  // (the image, the status, an exception) for load(), which then gives it as if it read
  // the image then. For a sink that must have seen the whole previous image before the
  // run goes on (ChangeFinder::carry_into()). Nothing is printed. At most once.
  void load_ahead();
  // Has the reading started by start_loading() stop at its next piece: the run has
  // failed and will not load the image. The destructor does it too, so that a failing
  // run ends without waiting for a large image to be read.
  void stop_loading();
  // Renames the temporary file onto the image path, as long as the file there is still
  // the one open() found (or there is still none).
  Status commit();

  ImageFound found() const { return found_; }
  // How many entries the previous image holds, from its header: 0 without one. A hint for
  // the size of the current image, which is most often about the same.
  size_t previous_entries();
  const std::string& image_path() const { return image_path_; }
  // The temporary file of the new image; empty before write() and after commit().
  const std::string& temp_file() const;

 private:
  // The run ends unless `bytes`, read for loading, begin with a whole image header of
  // this version.
  Status check_loaded(std::string_view bytes) const;
  // What load() does, on whichever thread.
  Status read_image(Image& previous);
  // Reads the whole file found, from its first byte, through an Unsealer under the key;
  // with `set_flag` as if the header's flags byte had kImageSealed.
  Status read_seal(bool set_flag, Unsealer::Verdict& verdict);
  // Writes the bytes of `current` to `file`, and its seal after them when there is a
  // key; 0 or the errno value of the write that failed.
  int write_sealed(AtomicFile& file, const Image& current) const;

  Uses<OwnFiles, FileLocks, Processors> platform_;
  std::string image_path_;
  std::string dir_;   // of the image, ending in the separator, or empty
  std::string name_;  // the image file's own name
  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<InputFile> file_;  // the file found at the image path
  ImageFound found_ = ImageFound::kNothing;
  std::unique_ptr<AtomicFile> temp_;  // the new image, from write() to commit()
  std::string seal_key_;
  bool checked_sealed_ = false;  // check_seal() found a sealed image matching its seal
  // Where the records go, once told: sink_ (null: kept). The reading waits at the records
  // until records_told_, or the stop.
  class Gate;
  bool wait_to_be_told();
  std::mutex gate_mutex_;
  std::condition_variable gate_told_;
  bool records_told_ = false;
  ImageSink* sink_ = nullptr;
  // The reading started by start_loading() (on a thread whose exception load() throws
  // again; its stop flag is stop_loading()'s), its image and its status.
  Image loaded_;
  Status loaded_status_;
  Workers loader_;
  // What load_ahead() read, for load().
  bool ahead_ = false;
  Image ahead_image_;
  Status ahead_status_;
  std::exception_ptr ahead_exception_;
};

// The run's steps over the store, in the order the run calls them.

// Phase 3: ends the run for a file that is not an image or is damaged, or, with a seal
// key, that does not match its seal (ImageStore::check_seal()); an image of another
// version is announced as deleted (it is replaced when the run commits), and the run
// goes on as a first run. With a seal key, an image without a seal is announced as one
// this run seals.
Status checkimage(StandardStreams& platform, ImageStore& store);

// Phase 6: writes the current image to the temporary file.
Status saveimage(ImageStore& store, const Image& current);

// Prints "Loading previous image...\n" and reads the previous image.
Status loadimage(StandardStreams& platform, ImageStore& store, Image& previous);

// Phase 7: with an image found, loads it into `previous` (`loaded` then true); without
// one, prints "New image created.\n". The new image takes the old one's place only when
// the whole run has succeeded (ImageStore::commit()).
Status installimage(StandardStreams& platform, ImageStore& store, Image& previous, bool& loaded);

}  // namespace zantor
