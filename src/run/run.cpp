#include "run/run.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

#include "codec/baseline.h"
#include "codec/formats.h"
#include "codec/seal.h"
#include "compare/change_finder.h"
#include "compare/dupes.h"
#include "compare/moves.h"
#include "compare/dirs.h"
#include "compare/pending.h"
#include "compare/known.h"
#include "config/config.h"
#include "config/defaults.h"
#include "core/changes.h"
#include "follow/follower.h"
#include "image/baseline.h"
#include "image/store.h"
#include "outputs/diffdata.h"
#include "outputs/events.h"
#include "outputs/explain.h"
#include "outputs/jsonreport.h"
#include "outputs/listing.h"
#include "outputs/xattr_lines.h"
#include "outputs/pending.h"
#include "outputs/metrics.h"
#include "outputs/syslog.h"
#include "outputs/usage.h"
#include "packages/judge.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "run/review.h"
#include "scan/checksum.h"
#include "scan/progress.h"
#include "scan/walk.h"
#include "text/display.h"
#include "text/rules.h"

namespace zantor {

// --- Run sequence -------------------------------------------------------------------------

namespace {

// Built when it is shown, not when the program is loaded: a want of memory then is
// reported like any other.
std::string banner() {
  return std::string("Zantor version ") + kVersion +
         ". Reports what changed in directory trees since the last run.\n"
         "Image, report and change data file of fixed layout; see zantor(1).\n"
         "\n";
}

// What a failed run adds once it has said "New image created." or loaded the previous
// image: the listing may look complete, but the image stays as it was.
constexpr const char* kNotReplaced =
    "\nThe image was not replaced; the next run lists these changes again.";
// What a run adds whose new image took the old one's place, but whose directory could not
// be flushed after the rename: the next run compares with the new image, unless the
// system stops first and the old one is found again.
constexpr const char* kReplacedUnsure =
    "\nThe new image is in place, but may not be on the disk: should the system stop before "
    "it is, the next run finds the old image and lists these changes again.";

// What a run adds whose metrics could not be written after its image took the old one's
// place: its listing is not given again.
constexpr const char* kMetricsAfterCommit =
    "\nThe new image is in place: the next run compares with it, and does not list these "
    "changes again.";

// The paths a run starts from: the configuration file is `at_argument` without its "@"
// when that begins with "@", else the default zantor.cfg; the image is the default
// zantor.idx (see default_paths).
void start_paths(ProcessFacts& platform, const char* argv0, const char* at_argument,
                 RunPaths& paths) {
  DefaultPaths defaults = default_paths(platform, argv0);
  paths.programDir = std::move(defaults.programDir);
  paths.configPath = std::move(defaults.configPath);
  if (at_argument != nullptr && at_argument[0] == '@') paths.configPath = at_argument + 1;
  paths.imagePath = std::move(defaults.imagePath);
  paths.tempPath = directory_of(paths.imagePath);
}

// Everything one run owns, released when it goes out of scope.
class Run {
 public:
  // `installed` becomes true once the previous image is loaded or "New image created."
  // is said: from there on a failure needs telling that the image stays as it was.
  // `reseal`: zantor --reseal, which accepts the image as it is (see checkreseal()).
  // `dry_run`: zantor --dry-run, which does everything a run does but write.
  Run(Platform& platform, bool& installed, bool reseal, bool dry_run = false)
      : platform_(platform),
        progress_(platform, platform),
        finder_(current_, settings_.excludeList),
        image_(platform, platform, platform, platform),
        installed_(installed),
        reseal_(reseal),
        dry_run_(dry_run) {
    if (dry_run_) image_.read_only();
  }

  // Every phase up to the duplicate listing and the closing of the report file, in
  // order; the first that fails ends the run. The new image is then written but not yet
  // in place: see commit().
  Status execute(int argc, const char* const* argv) {
    start_up(argc, argv);
    if (Status s = configure(); s.failed()) return s;
    if (Status s = lock_image(); s.failed()) return s;
    // A reseal of the image as it is ends once the image is checked.
    bool resealed = false;
    if (Status s = check_image(resealed); s.failed() || resealed) return s;
    if (Status s = check_baseline(); s.failed()) return s;
    // The SCAN directories stay open for the checksums, which open every file below the
    // directory it was found in.
    ScanRoots roots;
    if (Status s = scan(roots); s.failed()) return s;
    std::vector<size_t> unread;  // the entries chosen for a checksum that got none
    if (Status s = checksums(roots, unread); s.failed()) return s;
    walked_ = true;
    // The report files are created or emptied once the trees have been read: a run that
    // ends before (a SCAN directory missing, a checksum that could not be read) leaves
    // the last report as it was.
    if (Status s = baseline_checked(); s.failed()) return s;
    if (Status s = open_reports(); s.failed()) return s;
    if (Status s = write_and_install(roots, unread); s.failed()) return s;
    if (Status s = list_changes(roots); s.failed()) return s;
    listed_ = true;
    if (Status s = list_pending(roots); s.failed()) return s;
    if (Status s = find_duplicates(); s.failed()) return s;
    if (Status s = write_change_data(); s.failed()) return s;
    if (Status s = list_duplicates(); s.failed()) return s;
    return report_outcome();
  }

  // Puts the new image in place: the run's last step, once everything else succeeded.
  Status commit() {
    if (Status b = write_new_baseline(); b.failed()) return b;
    Status s = image_.commit();
    // The new image is in place: whatever fails now, it does not stay as it was (a
    // failed flush of its directory says so itself, see replaced_unsure()).
    if (image_.replaced() && !image_.replaced_unsure()) installed_ = false;
    if (!s.failed() && reseal_)
      platform_.out("The image " + shown(image_.image_path()) + " is sealed with sequence number " +
                    std::to_string(image_.sealed_with()) + ", kept in " +
                    shown(image_.seal().state_path) + ".\n");
    return s;
  }
  // The commit failed after the new image took the old one's place (ImageStore).
  bool replaced_unsure() const { return image_.replaced_unsure(); }
  bool dry_run() const { return dry_run_; }

  // METRICS: the metrics of the run as it ended (`success`: it was complete and committed),
  // once the configuration was read; a dry run writes none.
  Status write_metrics(bool success) {
    if (!configured_ || dry_run_ || settings_.metricsPath.empty()) return Status::ok();
    RunMetrics metrics;
    metrics.configPath = paths_.configPath;
    metrics.start = start_;
    metrics.durationMs = platform_.steady_ms() - start_ms_;
    metrics.success = success;
    if (walked_) metrics.filesScanned = current_.entries.size();
    if (listed_)
      metrics.changes = RunMetrics::Changes{loaded_ ? changes_.addedList.size() : 0,
                                            loaded_ ? changes_.deletedList.size() : 0,
                                            loaded_ ? changes_.changedList.size() / 2 : 0};
    if (pending_) {
      metrics.pending = pending_->count();
      metrics.baselineTime = pending_->baselineTime;
    }
    return writemetrics(platform_, platform_, settings_.metricsPath, metrics);
  }

  // The exit status once everything succeeded: CHANGESTATUS's after a run that listed a
  // change, else 0.
  int exit_status() const {
    const int status = complete_run_status(settings_, loaded_ ? &changes_ : nullptr, skipped_);
    // With BASELINE, CHANGESTATUS's status as long as anything is pending (with
    // "unexplained": anything no verdict explains; a changed configuration always counts).
    // With SIGN and no baseline (not made yet, or taken away), nothing is accepted: the
    // status stays CHANGESTATUS's until --accept-all makes one.
    if (status == 0 && !pending_ && !settings_.baselinePath.empty() &&
        !settings_.signKey.empty())
      return settings_.changeStatus;
    if (status != 0 || !pending_ || pending_->count() == 0) return status;
    if (pending_->configChanged) return settings_.changeStatus;
    return complete_run_status(settings_, &pending_->lists, {});
  }

  // BASELINE: what the run found of its baseline (its pending count and date), or null
  // without a baseline to compare with.
  const Pending* pending() const { return pending_ ? &*pending_ : nullptr; }

 private:
  // --- The phases of execute(), in order ---

  // Start-up: the time the run began, the paths it starts from, the console's width and
  // the character set, the banner.
  void start_up(int argc, const char* const* argv) {
    start_ = platform_.now_utc();
    start_ms_ = platform_.steady_ms();
    // The "@" argument follows the option of a reseal or a dry run.
    const int at = reseal_ || dry_run_ ? 2 : 1;
    start_paths(platform_, argc > 0 ? argv[0] : "", argc > at ? argv[at] : nullptr, paths_);
    int screenColumns = progress_.querycolumns();
    charset_ = locale_charset(platform_);
    screen_ = setwidth_screen(screenColumns, charset_);
    platform_.out(banner());
    platform_.out("Loading configuration file " + shown(paths_.configPath) + "...\n");
  }

  // Configuration.
  Status configure() {
    if (Status s = readconfig(platform_, platform_, platform_, platform_, paths_, settings_);
        s.failed())
      return s;
    configured_ = true;
    // A run over a configuration taken only in part would store other trees, or fewer,
    // as the baseline, and the next run would list their files as added.
    if (settings_.refusedLines > 0)
      return Status::failure("\nThe configuration has errors; nothing was scanned.");
    report_lines_ = setwidth_report(settings_.reportWidth, charset_);
    keep_applicable_rules(settings_);
    if (rules_.any()) finder_.rules(&rules_);
    if (reseal_ && settings_.sealKey.empty())
      return Status::failure("\n" + std::string(kResealOption) + " seals an image only with a "
                             "SEAL line, and " + shown(paths_.configPath) +
                             " has none; nothing was changed.");
    return Status::ok();
  }

  // One run at a time per image: nothing is looked at or changed before the lock is
  // held.
  Status lock_image() {
    if (Status s = image_.lock(paths_); s.failed()) return s;
    if (!settings_.sealKey.empty()) {
      // The state file is named after where the image is, however its path is spelt.
      const std::string location = platform_.locate(paths_.imagePath).path;
      image_.set_seal({settings_.sealKey, seal_state_path(settings_.sealKeyPath, location),
                       location, paths_.configPath});
    }
    // Under the lock, before anything is written: a file the run would write into, or
    // replace, that another user could have put there or linked ends the run here.
    if (Status s = check_outputs(); s.failed()) return s;
    if (!dry_run_) sweep_report_temporaries();
    return Status::ok();
  }

  // Validation of an existing image file, and of its seal when the image is sealed:
  // an image changed by someone without the key, or one that is missing, unsealed or
  // older than the last one sealed, ends the run before anything is written, the
  // report files included. With a processor to spare, the previous image is read from
  // here on while the trees are walked; it is announced, and a failure to read it
  // reported, where it is loaded. `resealed` becomes true when a reseal took the image
  // as it is, and the run has nothing more to do.
  Status check_image(bool& resealed) {
    if (reseal_) {
      Reseal what = Reseal::kFirstImage;
      if (Status s = checkreseal(platform_, image_, start_, what); s.failed()) return s;
      // The image found is sealed again as it is: nothing is scanned, nothing listed, no
      // other file written.
      if (what == Reseal::kAsItIs) {
        resealed = true;
        if (Status s = loadimage(platform_, image_, previous_); s.failed()) return s;
        return saveimage(image_, previous_);
      }
    } else if (Status s = checkimage(platform_, image_); s.failed()) {
      return s;
    }
    if (platform_.online_processors() > 1) image_.start_loading();
    return Status::ok();
  }

  // Scan and sort.
  Status scan(ScanRoots& roots) {
    return buildimage(platform_, platform_, platform_, settings_, progress_, current_, roots,
                      &skipped_, image_.previous_entries());
  }

  // Checksums. Each file chosen that could not be read has its line, in image order,
  // after the progress line, as the walk's messages follow its own; `unread` receives
  // their entries.
  Status checksums(const ScanRoots& roots, std::vector<size_t>& unread) {
    if (!settings_.crcScan) return Status::ok();
    platform_.out("Calculating CRC data...\nScanning ");
    platform_.flush_out();
    progress_.savecursor();
    std::vector<Unchecksummed> not_read;
    if (Status s = previous_growth(); s.failed()) return s;
    const Status s = crcimage(platform_, platform_, current_, roots, settings_.crcList, progress_,
                              checksum_threads(platform_), allocate_crc_buffer, &not_read,
                              rules_.any() ? &rules_ : nullptr, &growth_);
    unread.reserve(not_read.size());
    for (const Unchecksummed& u : not_read) {
      skipped_.push_back(not_checksummed(current_, u));
      platform_.out("\n");
      platform_.out(skipped_line(skipped_.back()));
      unread.push_back(u.index);
    }
    if (s.failed()) return s;
    platform_.out("\n");
    return Status::ok();
  }

  // GROWING: the checksum pass needs the previous size and checksum of each growing file
  // before it reads it, so the previous image is taken whole here, waiting for its reading
  // (which began with the walk); it is announced, and a failure to read it reported, where
  // phase 7 loads it, as in any other run.
  Status previous_growth() {
    if (settings_.growingRules.empty() || image_.found() != ImageFound::kImage) return Status::ok();
    // Where no file is growing, the previous image is read alongside as in any run.
    std::string upper;
    if (std::none_of(current_.entries.begin(), current_.entries.end(), [&](const FileEntry& e) {
          return e.regular && e.size != 0 && rules_.growing(e.name, upper);
        }))
      return Status::ok();
    preloaded_ = true;
    preloaded_status_ = image_.load(previous_);
    if (preloaded_status_.failed()) return Status::ok();
    const std::vector<FileEntry>& old_entries = previous_.entries;
    for (size_t i = 0; i < current_.entries.size(); ++i) {
      const FileEntry& entry = current_.entries[i];
      if (!entry.regular || entry.size == 0 || !rules_.growing(entry.name, upper)) continue;
      const auto it = std::lower_bound(old_entries.begin(), old_entries.end(), entry, compare_less);
      if (it == old_entries.end() || compare(*it, entry) != 0 || !(it->attrib & ATTRIB_HAS_CRC))
        continue;
      GrowthCheck check;
      check.index = i;
      check.old_size = it->size;
      check.old_crc = it->crc;
      growth_.push_back(check);
    }
    finder_.growth(&growth_);
    return Status::ok();
  }

  // The current image is complete: change detection goes along with the reading of the
  // previous image (on the loader's thread, while this one writes the new image), and
  // takes its entries (or, with watched values, its records) as they are read, so that
  // the two images of a large tree are never held whole at once.
  //
  // What the run could not verify takes the last verified values, which only the
  // previous image holds: a file that could not be checksummed keeps its checksum (and
  // hash), and the files at or below a path the walk could not look at are kept as they
  // were, not known to be gone. Then the finder takes the whole previous image before
  // the new one is written with what it carried.
  Status write_and_install(const ScanRoots& roots, std::vector<size_t>& unread) {
    const bool previous = image_.found() == ImageFound::kImage;
    const bool carries = previous && !unread.empty();
    if (carries) finder_.carry_into(current_, std::move(unread));
    note_unwalked(roots);
    finder_.carry_below(&unwalked_);
    if (preloaded_) return install_preloaded();
    image_.hand_to(finder_);

    // Writing the new image, and the previous one: the previous one first where the new
    // one takes something of it.
    bool loaded = false;
    if (previous && (carries || !unwalked_.empty())) {
      if (Status s = install(loaded); s.failed()) return s;
      if (finder_.ended()) add_carried(current_, finder_.take_carried());
      if (Status s = save(); s.failed()) return s;
    } else {
      if (Status s = save(); s.failed()) return s;
      if (Status s = install(loaded); s.failed()) return s;
    }
    loaded_ = loaded;
    return Status::ok();
  }

  // With GROWING, the previous image was taken whole before the checksum pass: it is
  // announced here, compared with the current image, and the new image written after
  // what the finder carried went into it.
  Status install_preloaded() {
    platform_.out("Loading previous image...\n");
    if (preloaded_status_.failed()) return preloaded_status_;
    if (!dry_run_) installed_ = true;
    if (finder_.begin(previous_)) {
      const WatchTable& table = previous_.watch;
      for (size_t i = 0; i < table.size(); ++i)
        finder_.record(table.records().data() + i * table.record_size());
    }
    finder_.end();
    if (finder_.ended()) add_carried(current_, finder_.take_carried());
    if (Status s = save(); s.failed()) return s;
    loaded_ = true;
    return Status::ok();
  }

  // Change detection, the verdicts on what changed, and listings.
  Status list_changes(const ScanRoots& roots) {
    if (loaded_) {
      if (Status s = findchanges(platform_, finder_, changes_); s.failed()) return s;
      find_moves(changes_);
      find_directory_changes(previous_, current_, unwalked_, settings_.excludeList, changes_,
                             &rules_);
      if (Status s = look_up_acl_names(platform_, changes_); s.failed()) return s;
      if (Status s =
              judge_known(platform_, platform_, platform_, settings_.knownFiles, roots, changes_);
          s.failed())
        return s;
      if (Status s = judge_packages(roots); s.failed()) return s;
      count_known_verdicts(changes_);
      listchanges(platform_, screen_, report_lines_, changes_, report_);
    }
    listnotverified(skipped_, report_);
    return Status::ok();
  }

  // Duplicates.
  Status find_duplicates() {
    if (!settings_.dupeScan) return Status::ok();
    // finddupes() orders the entries by base name; the first baseline, written from the
    // image at the commit, takes them in the image's order.
    const bool keep = writes_baseline_ && !dry_run_ && pending_;
    std::vector<FileEntry> kept;
    try {
      if (keep) kept = current_.entries;
    } catch (const std::bad_alloc&) {
      return error(ENOMEM, "on duplicate list memory allocation");
    }
    Status s = finddupes(
        platform_, current_, settings_, [this] { listdupes_heading(report_); }, duplicateList_);
    if (keep) current_.entries = std::move(kept);
    return s;
  }

  // Change data file.
  Status write_change_data() {
    if (dry_run_) return Status::ok();
    return writediffdata(platform_, platform_, loaded_ ? &changes_ : nullptr,
                         settings_.dupeScan ? &duplicateList_ : nullptr);
  }

  // End.
  Status list_duplicates() {
    return listdupes(platform_, screen_, report_lines_, duplicateList_, report_);
  }

  // The whole outcome as JSON, the last file written before the commit; then the same
  // outcome as events.
  Status report_outcome() {
    const JsonOutcome outcome{paths_.configPath,
                              paths_.imagePath,
                              start_,
                              current_.entries.size(),
                              loaded_ ? &changes_ : nullptr,
                              settings_.dupeScan ? &duplicateList_ : nullptr,
                              &skipped_,
                              pending()};
    if (dry_run_) return Status::ok();
    if (!settings_.jsonReport.empty())
      if (Status s = writejsonreport(platform_, platform_, platform_, platform_, platform_,
                                     settings_.jsonReport, outcome);
          s.failed())
        return s;
    return send_events(platform_, platform_, outcome, exit_status(),
                       event_destinations(platform_, settings_));
  }

  // BASELINE, under the lock and before anything is written: the baseline read and, with
  // SIGN, its signature checked; a baseline refused ends the run here. Without one, the
  // run's image becomes the first baseline (without SIGN), or the run says how to make
  // it (with SIGN).
  Status check_baseline() {
    if (settings_.baselinePath.empty()) return Status::ok();
    baseline_setup_.path = settings_.baselinePath;
    if (settings_.configDigest.size() == kSha256Size)
      std::copy(settings_.configDigest.begin(), settings_.configDigest.end(),
                baseline_setup_.config.begin());
    if (!settings_.signKey.empty()) {
      if (public_key_from_pem(settings_.signKey, sign_key_) != KeyFault::kNone)
        return Status::failure("SIGN " + shown(settings_.signKeyPath) + " holds no public key.");
      baseline_setup_.public_key = &sign_key_;
      baseline_setup_.public_key_path = settings_.signKeyPath;
    }
    if (Status s = resolve_baseline(platform_, baseline_setup_); s.failed()) return s;
    if (!dry_run_)
      sweep_temporary_files(platform_, directory_of(baseline_setup_.path),
                            base_name(baseline_setup_.path));
    // With a processor to spare, read while the trees are walked; its outcome is taken
    // before the first file is written (baseline_checked()).
    auto read = [this] { baseline_status_ = load_baseline(platform_, baseline_setup_, baseline_); };
    if (platform_.online_processors() > 1 && baseline_reader_.start(read)) {
      baseline_reading_ = true;
      return Status::ok();
    }
    read();
    return baseline_checked();
  }

  // BASELINE, before the report files are opened: the baseline's reading has ended, and
  // a baseline refused ends the run.
  Status baseline_checked() {
    if (settings_.baselinePath.empty()) return Status::ok();
    if (baseline_reading_) {
      baseline_reading_ = false;
      baseline_reader_.join();
    }
    if (baseline_status_.failed()) return baseline_status_;
    if (!baseline_.found && settings_.signKey.empty()) writes_baseline_ = true;
    return Status::ok();
  }

  // BASELINE: the current image against the baseline, after the change listing.
  Status list_pending(const ScanRoots& roots) {
    if (settings_.baselinePath.empty()) return Status::ok();
    if (!baseline_.found) {
      if (writes_baseline_) {
        pending_.emplace();
        pending_->baselineTime = start_;
        platform_.out(dry_run_ ? "Baseline not created (dry run).\n" : "Baseline created.\n");
        listpending(platform_, screen_, report_lines_, *pending_, report_);
      } else {
        platform_.out("No baseline " + shown(settings_.baselinePath) +
                      " yet: zantor --accept-all --key PRIVATE @" + shown(paths_.configPath) +
                      " makes the first one from this run's image.\n");
      }
      return Status::ok();
    }
    pending_.emplace();
    if (Status s = find_pending(baseline_.image, current_, settings_.excludeList, pending_->lists,
                                rules_.any() ? &rules_ : nullptr);
        s.failed())
      return s;
    // What the package database and the KNOWN files say of what is pending, as of what
    // changed since the last run.
    if (pending_->count() > 0) {
      if (Status s = judge_known(platform_, platform_, platform_, settings_.knownFiles, roots,
                                 pending_->lists);
          s.failed())
        return s;
      PackageSources sources{platform_, platform_, platform_, platform_};
      if (Status s = judge_changes(sources, platform_, settings_, roots, pending_->lists);
          s.failed())
        return s;
      count_known_verdicts(pending_->lists);
    }
    pending_->configChanged = !settings_.signKey.empty() && baseline_.config_changed;
    pending_->baselineTime = baseline_.trailer.accepted;
    listpending(platform_, screen_, report_lines_, *pending_, report_);
    return Status::ok();
  }

  // The one place the run writes the baseline: its image as the first one, just before
  // the image's commit; a dry run writes none.
  Status write_new_baseline() {
    if (!writes_baseline_ || dry_run_ || !pending_) return Status::ok();
    return write_baseline(platform_, baseline_setup_, current_, start_, baseline_setup_.config,
                          nullptr);
  }

  // --- What the phases share ---

  // The new image written to its temporary file; a dry run writes none.
  Status save() {
    if (dry_run_) return Status::ok();
    return saveimage(image_, current_);
  }

  // The previous image loaded, or on a first run "New image created."; from here on a
  // failure leaves the image as it was, which a dry run never changes anyway.
  Status install(bool& loaded) {
    if (dry_run_ && image_.found() != ImageFound::kImage) {
      loaded = false;
      platform_.out("New image not created (dry run).\n");
      return Status::ok();
    }
    if (Status s = installimage(platform_, image_, previous_, loaded); s.failed()) return s;
    if (!dry_run_) installed_ = true;
    return Status::ok();
  }

  // PACKAGES: the verdict of each listed change, read through the checksum pass's open
  // below the SCAN directories; nothing is read when nothing changed.
  Status judge_packages(const ScanRoots& roots) {
    PackageSources sources{platform_, platform_, platform_, platform_};
    return judge_changes(sources, platform_, settings_, roots, changes_);
  }

  // Under the image's lock: the temporary files of the JSON report and the change data
  // file that runs killed before their end left behind (the image's own are the store's).
  void sweep_report_temporaries() {
    if (!settings_.jsonReport.empty())
      sweep_temporary_files(platform_, directory_of(settings_.jsonReport),
                            base_name(settings_.jsonReport));
    sweep_temporary_files(platform_, "", kChangeDataName);
    if (!settings_.metricsPath.empty())
      sweep_temporary_files(platform_, directory_of(settings_.metricsPath),
                            base_name(settings_.metricsPath));
  }

  // Every file the run is to write, looked at by the rule for outputs before anything
  // is written: each REPORT line's, the JSON report, the event log and the change data
  // file. One that another user owns (or a FIFO of theirs), one of several names, or a
  // path through another user's link is refused, each with its reason, and the run
  // ends. What cannot be looked at is left for the step that writes it, which tells it
  // as before (a REPORT that cannot be opened gives no report).
  Status check_outputs() {
    std::string refused;
    auto look = [&](std::string_view what, const std::string& path) {
      OutputTarget there;
      if (platform_.look_at_output(path, there) == 0 && there.fault != OutputFault::kNone)
        refused += output_refusal(what, shown(path), there.fault);
    };
    for (const std::string& path : settings_.reportPaths) look("REPORT", path);
    if (!settings_.jsonReport.empty()) look("JSONREPORT", settings_.jsonReport);
    if (!settings_.eventLog.empty()) look("EVENTLOG", settings_.eventLog);
    look("The change data file", kChangeDataName);
    if (refused.empty()) return Status::ok();
    return Status::failure(refused + "\nNo file was written; nothing was scanned.");
  }

  // The paths the walk could not look at, and the SCAN directories it walked, for change
  // detection.
  void note_unwalked(const ScanRoots& roots) {
    for (const SkippedPath& skipped : skipped_)
      if (skipped.kind == SkipKind::kNotWalked) unwalked_.add_unwalked(skipped.path);
    if (unwalked_.empty()) return;
    for (const ScanRoot& root : roots)
      if (root.dir) unwalked_.add_walked_root(root.directory);
    unwalked_.finish();
  }

  // Creates or empties the file of each REPORT line in turn; the last one is the report.
  // A file that cannot be opened for a reason of its own gives no report and no message,
  // unless the rule for outputs refused it: another user gave its name to a file since
  // check_outputs(). An open that failed as such (an I/O error, no memory, no descriptor
  // left) ends the run: a report the administrator asked for is not lost without a word.
  Status open_reports() {
    if (dry_run_) return Status::ok();
    for (const std::string& path : settings_.reportPaths) {
      int err = 0;
      settings_.reportFile = platform_.open_truncate(path, err);
      if (settings_.reportFile) continue;
      if (reading_failed(err)) return error(err, "on report file opening " + shown(path));
      OutputTarget there;
      if (platform_.look_at_output(path, there) == 0 && there.fault != OutputFault::kNone)
        return Status::failure(output_refusal("REPORT", shown(path), there.fault));
    }
    report_ = ReportFile(std::move(settings_.reportFile));
    return Status::ok();
  }

  Platform& platform_;
  ProgressLine progress_;
  RunPaths paths_;
  RunSettings settings_;
  PathRules rules_{settings_};  // the rules per path of settings_
  // GROWING: the growing files the previous image holds with a checksum, and that image,
  // taken whole before the checksum pass (preloaded_), with its outcome.
  std::vector<GrowthCheck> growth_;
  bool preloaded_ = false;
  Status preloaded_status_;
  Image current_;
  Image previous_;
  UnwalkedPaths unwalked_;  // from the walk, for the finder
  ChangeFinder finder_;  // over current_, from the loader's thread
  // After the images and the finder, so that it goes first: its loader, which may still
  // be comparing with current_, is stopped and joined before they go.
  ImageStore image_;
  Charset charset_ = Charset::kCp437;  // of the user's locale
  LineFormats screen_;                 // the listing lines on the console
  LineFormats report_lines_;           // and in the report file
  ReportFile report_;
  ChangeLists changes_;
  std::vector<FileEntry> duplicateList_;
  int64_t start_ = 0;                 // when the run began, for the JSON report
  // What the walk and the checksum pass passed over, in the order met.
  std::vector<SkippedPath> skipped_;
  bool& installed_;
  const bool reseal_;
  bool loaded_ = false;  // a previous image was loaded: the changes were looked for
  const bool dry_run_;
  uint64_t start_ms_ = 0;    // the steady clock as the run began, for its duration
  bool configured_ = false;  // the configuration was read: the METRICS line is known
  bool walked_ = false;      // the walk and the checksum pass were done
  bool listed_ = false;      // change detection and the listing were done
  // BASELINE (at the end, as they were added).
  BaselineSetup baseline_setup_;
  SigningKey sign_key_;     // SIGN's public key
  LoadedBaseline baseline_;
  std::optional<Pending> pending_;
  bool writes_baseline_ = false;  // the commit writes the first baseline
  Status baseline_status_;        // of the baseline's reading
  bool baseline_reading_ = false;  // on baseline_reader_, not yet joined
  // Last, so that it is joined before the baseline it reads into goes.
  Workers baseline_reader_{platform_};
};

// The one message that cannot go to standard output, because standard output failed.
void report_out_failure(StandardStreams& platform, int err) {
  platform.write_stderr(std::string("zantor: standard output: ") + std::strerror(err) + "\n");
}

// --check-config [@CONFIG]: the configuration read as a run reads it, its messages, and
// a verdict; nothing else is looked at, nothing is written.
int check_config(Platform& platform, int argc, const char* const* argv) {
  RunPaths paths;
  RunSettings settings;
  Status status;
  try {
    start_paths(platform, argc > 0 ? argv[0] : "", argc > 2 ? argv[2] : nullptr, paths);
    platform.out("Checking configuration file " + shown(paths.configPath) + "...\n");
    status = readconfig(platform, platform, platform, platform, paths, settings);
    // A SCAN directory that is not there ends a run after its walk: said here too.
    if (!status.failed()) {
      for (const IncludeEntry& entry : settings.includeList) {
        int err = 0;
        if (platform.open_directory(entry.directory, err)) continue;
        platform.out("\aSCAN directory cannot be read: " + shown(entry.directory) + " (" +
                     std::strerror(err) + ")\n");
        ++settings.refusedLines;
      }
      // A KNOWN file that cannot be read gives a run no verdict, and the run goes on: said
      // here, so that a mistyped name is found before the changes it was to explain.
      for (const std::string& known : settings.knownFiles) {
        int err = 0;
        if (std::unique_ptr<SequentialInput> input = platform.open_sequential(known, err)) {
          if (input->length()) continue;
          platform.out("KNOWN file " + shown(known) +
                       " is not a regular file; a run gives no verdict of its lines.\n");
          continue;
        }
        platform.out("KNOWN file " + shown(known) + " cannot be read (" + std::strerror(err) +
                     "); a run gives no verdict of its lines.\n");
      }
    }
  } catch (const std::bad_alloc&) {
    status = error(ENOMEM, "on memory allocation");
  }
  const bool sound = !status.failed() && settings.refusedLines == 0;
  if (status.failed())
    platform.out(status.text() + "\n");
  else
    platform.out(sound ? "The configuration is sound.\n" : "The configuration has errors.\n");
  if (int err = platform.check_out(); err != 0) {
    report_out_failure(platform, err);
    return 1;
  }
  return sound ? 0 : 1;
}

// --explain [@CONFIG] PATH...: the configuration read as a run reads it, then for each
// path the lines that apply to it and what the last image holds of it. No lock is taken
// and nothing is written; the image is read as it is, read-only.
int explain(Platform& platform, int argc, const char* const* argv) {
  RunPaths paths;
  RunSettings settings;
  Status status;
  bool sound = false;
  try {
    const bool at = argc > 2 && argv[2][0] == '@';
    start_paths(platform, argc > 0 ? argv[0] : "", at ? argv[2] : nullptr, paths);
    platform.out("Explaining with configuration file " + shown(paths.configPath) + "...\n");
    status = readconfig(platform, platform, platform, platform, paths, settings);
    sound = !status.failed() && settings.refusedLines == 0;
    if (sound) {
      Image image;
      const std::string state = read_last_image(platform, paths.imagePath, settings.sealKey, image);
      for (int i = at ? 3 : 2; i < argc; ++i)
        platform.out(explain_path(argv[i], settings, state.empty() ? &image : nullptr, state));
    }
  } catch (const std::bad_alloc&) {
    status = error(ENOMEM, "on memory allocation");
    sound = false;
  }
  if (status.failed())
    platform.out(status.text() + "\n");
  else if (!sound)
    platform.out("The configuration has errors; nothing was explained.\n");
  if (int err = platform.check_out(); err != 0) {
    report_out_failure(platform, err);
    return 1;
  }
  return sound ? 0 : 1;
}

// --follow [@CONFIG] (or --follow-watches): the configuration read as a run reads it, then
// every change below its trees as it is made, until SIGTERM or SIGINT; a full check run
// (this program's run() over the same configuration) wherever changes were lost.
int follow_changes(Platform& platform, int argc, const char* const* argv) {
  const bool watches = std::string_view(argv[1]) == kFollowWatchesOption;
  RunPaths paths;
  RunSettings settings;
  Status status;
  try {
    start_paths(platform, argc > 0 ? argv[0] : "", argc > 2 ? argv[2] : nullptr, paths);
    platform.out(banner());
    platform.out("Loading configuration file " + shown(paths.configPath) + "...\n");
    status = readconfig(platform, platform, platform, platform, paths, settings);
    if (!status.failed() && settings.refusedLines > 0)
      status = Status::failure("\nThe configuration has errors; nothing is followed.");
    if (!status.failed() && settings.includeList.empty())
      status = Status::failure("\nThe configuration names no SCAN tree; nothing is followed.");
    if (!status.failed() && settings.eventLog.empty() && !settings.syslog)
      status = Status::failure(
          "\nThe configuration names neither EVENTLOG nor SYSLOG; nothing is followed.");
    if (!status.failed() && !settings.eventLog.empty()) {
      OutputTarget there;
      if (platform.look_at_output(settings.eventLog, there) == 0 &&
          there.fault != OutputFault::kNone)
        status = Status::failure(output_refusal("EVENTLOG", shown(settings.eventLog), there.fault) +
                                 "\nNothing is followed.");
    }
    if (!status.failed()) {
      // The full check run's command line: the same configuration.
      std::vector<const char*> check{argc > 0 ? argv[0] : "zantor"};
      if (argc > 2) check.push_back(argv[2]);
      FollowWorld world{platform,
                        platform,
                        platform,
                        platform,
                        [&] { return event_destinations(platform, settings); },
                        [&] { return run(platform, static_cast<int>(check.size()), check.data()); }};
      status = follow(world, settings, paths, watches);
    }
  } catch (const std::bad_alloc&) {
    status = error(ENOMEM, "on memory allocation");
  }
  platform.out(status.failed() ? status.text() : "Exit OK - Errorlevel 0");
  if (int err = platform.check_out(); err != 0) {
    report_out_failure(platform, err);
    return 1;
  }
  return status.failed() ? 1 : 0;
}

}  // namespace

int run(Platform& platform, int argc, const char* const* argv) {
  if (refuse_unknown_option(platform, argc, argv)) return kUnknownOptionStatus;
  if (answer_help_or_version(platform, platform, argc, argv)) return 0;
  if (argc > 1 && std::string_view(argv[1]) == kCheckConfigOption)
    return check_config(platform, argc, argv);
  if (argc > 1 && is_review_command(argv[1])) return review(platform, argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == kExplainOption) return explain(platform, argc, argv);
  if (argc > 1 && (std::string_view(argv[1]) == kFollowOption ||
                   std::string_view(argv[1]) == kFollowWatchesOption))
    return follow_changes(platform, argc, argv);
  Status status;
  int out_err = 0;
  int complete = 0;  // the status of a complete run
  bool installed = false;
  bool replaced = false;  // the commit failed after the rename
  bool dry_run = false;
  try {
    Run run(platform, installed,
            argc > 1 && std::string_view(argv[1]) == kResealOption,
            argc > 1 && std::string_view(argv[1]) == kDryRunOption);
    status = run.execute(argc, argv);
    // Everything the run had to say must have reached standard output before the new
    // image takes the old one's place: a run that fails never replaces the image, and
    // the next run lists the same changes again.
    if (!status.failed()) {
      out_err = platform.check_out();
      if (out_err == 0 && !run.dry_run()) status = run.commit();
      if (!status.failed()) complete = run.exit_status();
      replaced = run.replaced_unsure();
    }
    dry_run = run.dry_run();
    // After the commit, or the failure: the metrics say how the run ended. A file that
    // cannot be written fails the run, though its image may already be in place.
    const bool success = !status.failed() && out_err == 0;
    // A run that failed already says both; one that succeeded has replaced its image.
    if (Status s = run.write_metrics(success); s.failed())
      status = Status::failure(success ? s.text() + kMetricsAfterCommit : status.text() + s.text());
  } catch (const std::bad_alloc&) {
    // Whatever was not written through is released with the run; its temporary file is
    // removed.
    status = error(ENOMEM, "on memory allocation");
  }
  if (out_err == 0) {
    if (dry_run && !status.failed()) platform.out("Dry run: no file was written.\n");
    platform.out(status.failed() ? status.text()
                                 : "Exit OK - Errorlevel " + std::to_string(complete));
    if (status.failed() && installed) platform.out(replaced ? kReplacedUnsure : kNotReplaced);
    out_err = platform.check_out();
  }
  if (out_err != 0) {
    report_out_failure(platform, out_err);
    return 1;
  }
  return status.failed() ? 1 : complete;
}
}  // namespace zantor
