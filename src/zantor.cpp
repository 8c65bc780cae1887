#include "run.h"

#include <cstring>
#include <iterator>
#include <new>

#include "changes.h"
#include "checksum.h"
#include "config.h"
#include "defaults.h"
#include "diffdata.h"
#include "display.h"
#include "dupes.h"
#include "events.h"
#include "formats.h"
#include "image.h"
#include "jsonreport.h"
#include "platform.h"
#include "progress.h"
#include "report.h"
#include "scan.h"
#include "syslog.h"
#include "usage.h"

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

// Where the run's events go, in the order each gets them; empty: the run makes none.
std::vector<std::unique_ptr<EventDestination>> event_destinations(Platform& platform,
                                                                  const RunSettings& settings) {
  std::vector<std::unique_ptr<EventDestination>> destinations;
  if (!settings.eventLog.empty()) destinations.push_back(event_log(platform, settings.eventLog));
  if (settings.syslog)
    destinations.push_back(std::make_unique<SyslogDestination>(platform, settings.syslogSocket,
                                                               settings.syslogFacility));
  return destinations;
}

// Everything one run owns, released when it goes out of scope.
class Run {
 public:
  // `installed` becomes true once the previous image is loaded or "New image created."
  // is said: from there on a failure needs telling that the image stays as it was.
  Run(Platform& platform, bool& installed)
      : platform_(platform),
        progress_(platform),
        finder_(current_, settings_.excludeList),
        image_(platform),
        installed_(installed) {}

  // Every phase up to the duplicate listing and the closing of the report file. The new
  // image is then written but not yet in place: see commit().
  Status execute(int argc, const char* const* argv) {
    // Start-up.
    start_ = platform_.now_utc();
    start_paths(platform_, argc > 0 ? argv[0] : "", argc > 1 ? argv[1] : nullptr, paths_);
    int screenColumns = progress_.querycolumns();
    const Charset charset = locale_charset(platform_);
    LineFormats screen = setwidth_screen(screenColumns, charset);
    platform_.out(banner());
    platform_.out("Loading configuration file " + shown(paths_.configPath) + "...\n");

    // Configuration.
    if (Status s = readconfig(platform_, paths_, settings_); s.failed()) return s;
    // A run over a configuration taken only in part would store other trees, or fewer,
    // as the baseline, and the next run would list their files as added.
    if (settings_.refusedLines > 0)
      return Status::failure("\nThe configuration has errors; nothing was scanned.");
    LineFormats report = setwidth_report(settings_.reportWidth, charset);
    image_.set_seal_key(settings_.sealKey);

    // One run at a time per image: nothing is looked at or changed before the lock is
    // held.
    if (Status s = image_.lock(paths_); s.failed()) return s;
    sweep_report_temporaries();

    // Validation of an existing image file, and of its seal when the image is sealed:
    // an image changed by someone without the key ends the run before anything is
    // written, the report files included. With a processor to spare, the previous
    // image is read from here on while the trees are walked; it is announced, and a
    // failure to read it reported, where it is loaded.
    if (Status s = checkimage(platform_, image_); s.failed()) return s;
    if (platform_.online_processors() > 1) image_.start_loading();

    // Scan and sort. The SCAN directories stay open for the checksums, which open
    // every file below the directory it was found in.
    ScanRoots roots;
    if (Status s = buildimage(platform_, settings_, progress_, current_, roots, &skipped_,
                              image_.previous_entries());
        s.failed())
      return s;

    // Checksums.
    if (settings_.crcScan) {
      platform_.out("Calculating CRC data...\nScanning ");
      platform_.flush_out();
      progress_.savecursor();
      if (Status s = crcimage(platform_, current_, roots, settings_.crcList, progress_,
                              checksum_threads(platform_));
          s.failed())
        return s;
      platform_.out("\n");
    }

    // The report files are created or emptied once the trees have been read: a run that
    // ends before (a SCAN directory missing, a checksum that could not be read) leaves
    // the last report as it was.
    open_reports();

    // The current image is complete: change detection goes along with the reading of the
    // previous image (on the loader's thread, while this one writes the new image), and
    // takes its entries (or, with watched values, its records) as they are read, so that
    // the two images of a large tree are never held whole at once.
    note_unwalked(roots);
    finder_.carry_below(&unwalked_);
    image_.hand_to(finder_);

    // Writing the new image, and the previous one. What the previous image holds below a
    // directory the walk could not enter is not known to be gone: the new image keeps it
    // as it was, and so is written once the previous one is read.
    bool loaded = false;
    if (!unwalked_.empty() && image_.found() == ImageFound::kImage) {
      if (Status s = installimage(platform_, image_, previous_, loaded); s.failed()) return s;
      installed_ = true;
      if (finder_.ended()) add_carried(current_, finder_.take_carried());
      if (Status s = saveimage(image_, current_); s.failed()) return s;
    } else {
      if (Status s = saveimage(image_, current_); s.failed()) return s;
      if (Status s = installimage(platform_, image_, previous_, loaded); s.failed()) return s;
      installed_ = true;
    }
    loaded_ = loaded;

    // Change detection and listings.
    if (loaded) {
      if (Status s = findchanges(platform_, finder_, changes_); s.failed()) return s;
      listchanges(platform_, screen, report, changes_, report_);
    }
    listnotverified(skipped_, report_);

    // Duplicates.
    if (settings_.dupeScan) {
      if (Status s = finddupes(platform_, current_, settings_, report_, duplicateList_);
          s.failed())
        return s;
    }

    // Change data file.
    if (Status s = writediffdata(platform_, loaded ? &changes_ : nullptr,
                                 settings_.dupeScan ? &duplicateList_ : nullptr);
        s.failed())
      return s;

    // End.
    if (Status s = listdupes(platform_, screen, report, duplicateList_, report_); s.failed())
      return s;

    // The whole outcome as JSON, the last file written before the commit; then the same
    // outcome as events.
    const JsonOutcome outcome{paths_.configPath,
                              paths_.imagePath,
                              start_,
                              current_.entries.size(),
                              loaded ? &changes_ : nullptr,
                              settings_.dupeScan ? &duplicateList_ : nullptr,
                              &skipped_};
    if (!settings_.jsonReport.empty())
      if (Status s = writejsonreport(platform_, settings_.jsonReport, outcome); s.failed())
        return s;
    return send_events(platform_, outcome, exit_status(),
                       event_destinations(platform_, settings_));
  }

  // Puts the new image in place: the run's last step, once everything else succeeded.
  Status commit() { return image_.commit(); }

  // The exit status once everything succeeded: CHANGESTATUS's after a run that listed a
  // change, else 0.
  int exit_status() const {
    return complete_run_status(settings_, loaded_ ? &changes_ : nullptr, skipped_);
  }

 private:
  // Under the image's lock: the temporary files of the JSON report and the change data
  // file that runs killed before their end left behind (the image's own are the store's).
  void sweep_report_temporaries() {
    if (!settings_.jsonReport.empty())
      sweep_temporary_files(platform_, directory_of(settings_.jsonReport),
                            base_name(settings_.jsonReport));
    sweep_temporary_files(platform_, "", kChangeDataName);
  }

  // The directories the walk could not enter, and the SCAN directories it walked, for
  // change detection.
  void note_unwalked(const ScanRoots& roots) {
    for (const SkippedPath& skipped : skipped_)
      if (skipped.kind == SkipKind::kNotWalked) unwalked_.add_directory(skipped.path);
    if (unwalked_.empty()) return;
    for (const ScanRoot& root : roots)
      if (root.dir) unwalked_.add_walked_root(root.directory);
    unwalked_.finish();
  }

  // Creates or empties the file of each REPORT line in turn; the last one is the report.
  // A file that cannot be opened gives no report and no message.
  void open_reports() {
    for (const std::string& path : settings_.reportPaths) {
      int err = 0;
      settings_.reportFile = platform_.open_truncate(path, err);
    }
    report_ = ReportFile(std::move(settings_.reportFile));
  }

  Platform& platform_;
  ProgressLine progress_;
  RunPaths paths_;
  RunSettings settings_;
  Image current_;
  Image previous_;
  UnwalkedDirectories unwalked_;  // from the walk, for the finder
  ChangeFinder finder_;  // over current_, from the loader's thread
  // After the images and the finder, so that it goes first: its loader, which may still
  // be comparing with current_, is stopped and joined before they go.
  ImageStore image_;
  ReportFile report_;
  ChangeLists changes_;
  std::vector<FileEntry> duplicateList_;
  int64_t start_ = 0;                 // when the run began, for the JSON report
  // What the walk and the checksum pass passed over, in the order met.
  std::vector<SkippedPath> skipped_;
  bool& installed_;
  bool loaded_ = false;  // a previous image was loaded: the changes were looked for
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
    status = readconfig(platform, paths, settings);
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

}  // namespace

int run(Platform& platform, int argc, const char* const* argv) {
  if (refuse_unknown_option(platform, argc, argv)) return kUnknownOptionStatus;
  if (answer_help_or_version(platform, argc, argv)) return 0;
  if (argc > 1 && std::string_view(argv[1]) == kCheckConfigOption)
    return check_config(platform, argc, argv);
  Status status;
  int out_err = 0;
  int complete = 0;  // the status of a complete run
  bool installed = false;
  try {
    Run run(platform, installed);
    status = run.execute(argc, argv);
    // Everything the run had to say must have reached standard output before the new
    // image takes the old one's place: a run that fails never replaces the image, and
    // the next run lists the same changes again.
    if (!status.failed()) {
      out_err = platform.check_out();
      if (out_err == 0) status = run.commit();
      if (!status.failed()) complete = run.exit_status();
    }
  } catch (const std::bad_alloc&) {
    // Whatever was not written through is released with the run; its temporary file is
    // removed.
    status = error(ENOMEM, "on memory allocation");
  }
  if (out_err == 0) {
    platform.out(status.failed() ? status.text()
                                 : "Exit OK - Errorlevel " + std::to_string(complete));
    if (status.failed() && installed) platform.out(kNotReplaced);
    out_err = platform.check_out();
  }
  if (out_err != 0) {
    report_out_failure(platform, out_err);
    return 1;
  }
  return status.failed() ? 1 : complete;
}
}  // namespace zantor
