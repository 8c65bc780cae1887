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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/formats.h"
#include "codec/seal.h"
#include "core/entry.h"
#include "core/settings.h"
#include "core/status.h"
#include "image/previous.h"
#include "platform/platform.h"

namespace zantor {

class AtomicFile;

// --- The file on disk ------------------------------------------------------------------
// What checkimage() found at the image path.
enum class ImageFound {
  kNothing,       // a first run
  kImage,         // an image of this version: the previous image
  kOtherVersion,  // an image of another version: replaced as on a first run
  kNotAnImage,    // any other file, or no regular file at all
  kDamaged,       // an image whose header is cut short or absurd
};

// SEAL: what the store needs to check the image's seal and its sequence number, and to
// seal the image it writes.
struct SealSetup {
  std::string key;             // the key itself; empty: nothing is checked nor sealed
  std::string state_path;      // the seal's state file (seal_state_path())
  std::string image_location;  // where the image is (PathLookup::locate()): the state file names it
  std::string config_path;     // the configuration, named in the way out a refusal gives
};

// What a store with a seal key found at the image path and in the seal's state file.
struct SealFinding {
  enum class Image {
    kNothing,       // no file at the image path
    kUnsealed,      // an image of this version without a seal
    kOtherVersion,  // an image of another version (whose seal, if it has one, matched)
    kSealed,        // an image of this version that matches its seal
  };
  enum class State {
    kMissing,
    kDamaged,  // not the bytes of a state file of this image under this key
    kKept,
  };
  Image image = Image::kNothing;
  uint64_t sequence = 0;  // kSealed: the number under its seal (0: sealed before numbers were)
  State state = State::kMissing;
  uint64_t kept = 0;  // kKept: the number the state file holds
};

// The image file's life in one run, in one place: the lock beside it, the file found at
// its path (opened once, classified and loaded through that one descriptor, by the image
// reader, reader.h; its reading ahead is the PreviousImage's), the temporary file that
// holds the new image, and the rename that puts it in place, which is the run's very last
// step. Until commit() nothing at the image path is touched; a store destroyed without a
// commit removes its temporary file, and its lock goes with it.
class ImageStore {
 public:
  ImageStore(OwnFiles& files, FileLocks& locks, FileReader& file_reader, Processors& processors);
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // Takes the lock "IMAGE.lock" beside the image file before anything looks at the
  // image. A symbolic link at paths.imagePath is resolved first, once: paths.imagePath
  // becomes the path it leads to and paths.tempPath that path's directory. With the lock
  // held, removes the temporary files that earlier runs of this image left behind.
  Status lock(RunPaths& paths);
  // Before lock(): a run that changes nothing (zantor --dry-run). lock() then takes the
  // lock only where its file is there (made, it would be a file the run left), and
  // removes no temporary file; prepare_state() makes none. write() and commit() are
  // never to be called.
  void read_only() { read_only_ = true; }
  bool is_read_only() const { return read_only_; }
  // SEAL: the key under which the image read is checked and the image written is sealed
  // (formats.h, seal.h), and the state file that keeps the number of its last seal;
  // without a key, as it starts, no seal is checked nor written.
  void set_seal(SealSetup setup) { seal_ = std::move(setup); }
  const SealSetup& seal() const { return seal_; }
  // Opens the file at the image path and reads its header. Fails only when looking,
  // opening or reading fails; `found` says what is there.
  Status open(ImageFound& found);
  // With a seal key, after open(): reads the whole file found and ends the run when it
  // does not match its seal ("IMAGE does not match its seal: ..."): a file of image magic
  // whose header says it is sealed (whatever its version or header says besides), or an
  // image whose header says it is not but whose last bytes are the seal of the rest with
  // that flag set (only its flag was changed). `finding.image` and `finding.sequence`
  // say what is there. Without a key, or with nothing sealed to check, does nothing
  // more.
  Status check_seal(SealFinding& finding);
  // With a seal key: reads the seal's state file into `finding.state` and `finding.kept`.
  // Ends the run when it cannot be read, or is there but refused as a key file would be
  // (a link, not a regular file, another owner's, open to others): nothing but this
  // program makes that file, so something else is at work in the key's directory.
  Status read_state(SealFinding& finding);
  // With a seal key, once the run is to go on: removes the state file's temporary files
  // that killed runs left, and makes the temporary file of the new state file, so that a
  // state file that cannot be written ends the run before anything is changed.
  Status prepare_state();
  // The sequence number that the image write() writes is sealed with, and that commit()
  // keeps in the state file.
  void seal_with(uint64_t sequence) { sequence_ = sequence; }
  uint64_t sealed_with() const { return sequence_; }
  // Writes the current image to a new temporary file beside the image file, flushed to
  // the disk and closed.
  Status write(const Image& current);
  // Reads the image found by open() into `previous`, through the same descriptor.
  Status load(Image& previous);
  // Starts reading the image found by open(), when it is an image, on a thread of its
  // own (the store's PreviousImage, previous.h), so that it is read while the run does
  // other work; load() then waits for it and gives its outcome, as if it read the image
  // then. Nothing is printed. Without a thread to be had, load() reads it. The reading
  // goes as far as the image's watched records (or, without them, its first name, the
  // rest of the file asked into memory meanwhile) and waits there to be told where they
  // go: hand_to(), or load().
  void start_loading();
  // The image goes to `sink` as it is read (ImageDecoder's ImageSink): the entries of an
  // image without extension one at a time, or the records of one with it, the sink then
  // having the loaded image's entries, names and pool, but no record; without a call
  // everything is kept in the image load() gives. Before load(); `sink` must outlive the
  // reading (until load() or the store's end).
  void hand_to(ImageSink& sink);
  // Has the reading started by start_loading() stop at its next piece: the run has
  // failed and will not load the image. The destructor does it too, so that a failing
  // run ends without waiting for a large image to be read.
  void stop_loading();
  // Renames the temporary file onto the image path, as long as the file there is still
  // the one open() found (or there is still none), and flushes the image's directory,
  // so that the rename is on the disk before anything else is. With a seal key, then
  // replaces the state file by one that keeps the sequence number of the new image: a
  // crash in between leaves an image whose number is higher than the state file's, which
  // the next run accepts.
  Status commit();
  // Whether commit() put the new image in place (whatever became of the state file, or
  // of the directory's flush).
  bool replaced() const { return replaced_; }
  // Whether commit() put the new image in place, though it failed: the directory's flush
  // after the rename failed, and the old image may come back after a crash.
  bool replaced_unsure() const { return replaced_unsure_; }

  ImageFound found() const { return found_; }
  // How many entries the previous image holds, from its header: 0 without one. A hint for
  // the size of the current image, which is most often about the same.
  size_t previous_entries();
  const std::string& image_path() const { return image_path_; }
  // The temporary file of the new image; empty before write() and after commit().
  const std::string& temp_file() const;

 private:
  // What the previous image's reading reads: the file found, and what check_seal() found.
  PreviousImage::Source previous_source() const;
  // Reads the whole file found, from its first byte, through an Unsealer under the key;
  // with `set_flag` as if the header's flags byte had kImageSealed.
  Status read_seal(bool set_flag, Unsealer::Verdict& verdict);
  // Writes the bytes of `current` to `file`, and its seal after them when there is a
  // key; 0 or the errno value of the write that failed.
  int write_sealed(AtomicFile& file, const Image& current) const;

  OwnFiles& files_;
  FileLocks& locks_;
  FileReader& file_reader_;
  std::string image_path_;
  std::string dir_;   // of the image, ending in the separator, or empty
  std::string name_;  // the image file's own name
  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<InputFile> file_;  // the file found at the image path
  ImageFound found_ = ImageFound::kNothing;
  std::unique_ptr<AtomicFile> temp_;  // the new image, from write() to commit()
  // Writes the state file that keeps sequence_, after the image's commit.
  Status keep_sequence();

  SealSetup seal_;
  uint64_t sequence_ = 0;
  std::unique_ptr<AtomicFile> state_;  // the new state file, from prepare_state() to commit()
  bool replaced_ = false;
  bool replaced_unsure_ = false;
  bool read_only_ = false;  // read_only(): nothing is made, removed or replaced
  bool checked_sealed_ = false;  // check_seal() found a sealed image matching its seal ...
  uint64_t checked_sequence_ = 0;  // ... under this number
  // The reading of the file found, on a thread of its own once start_loading() began it:
  // after file_, so that it ends before the file goes.
  PreviousImage previous_;
};

// The run's steps over the store, in the order the run calls them.

// Phase 3: ends the run for a file that is not an image or is damaged, or, with a seal
// key, that does not match its seal (ImageStore::check_seal()); an image of another
// version is announced as deleted (it is replaced when the run commits), and the run
// goes on as a first run. With a seal key the run goes on only from a sealed image of
// this version whose number is no lower than the one its state file keeps: no image, an
// image without a seal or of another version, a state file missing or damaged, and an
// older image put back each end the run, naming the image and the way out (zantor
// --reseal). The image written is then sealed with the next number.
Status checkimage(StandardStreams& platform, ImageStore& store);

// What zantor --reseal does with the image it found (checkreseal()).
enum class Reseal {
  kFirstImage,  // nothing there, or an image of another version: a first run makes one
  kAsItIs,      // an image of this version: sealed again as it is, nothing scanned
};

// Phase 3 of zantor --reseal (with a seal key): ends the run, as checkimage() does, for a
// file that is not an image, is damaged or does not match its seal, or for a state file
// that cannot be read or is refused; otherwise says what it found, and has the store seal
// the image it writes with a number above every number known (reseal_sequence(), from
// `now_utc`).
Status checkreseal(StandardStreams& platform, ImageStore& store, int64_t now_utc, Reseal& what);

// Phase 6: writes the current image to the temporary file.
Status saveimage(ImageStore& store, const Image& current);

// Prints "Loading previous image...\n" and reads the previous image.
Status loadimage(StandardStreams& platform, ImageStore& store, Image& previous);

// Phase 7: with an image found, loads it into `previous` (`loaded` then true); without
// one, prints "New image created.\n". The new image takes the old one's place only when
// the whole run has succeeded (ImageStore::commit()).
Status installimage(StandardStreams& platform, ImageStore& store, Image& previous, bool& loaded);

}  // namespace zantor
