#include "run/review.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/baseline.h"
#include "codec/seal.h"
#include "compare/pending.h"
#include "config/config.h"
#include "config/defaults.h"
#include "image/atomic_file.h"
#include "image/baseline.h"
#include "image/store.h"
#include "outputs/events.h"
#include "outputs/jsonreport.h"
#include "outputs/listing.h"
#include "outputs/pending.h"
#include "outputs/syslog.h"
#include "outputs/usage.h"
#include "platform/platform.h"
#include "scan/progress.h"
#include "text/display.h"
#include "text/patmat.h"
#include "text/rules.h"

namespace zantor {

namespace {

// What the command line of a review says.
struct ReviewArguments {
  const char* argv0 = "";
  std::string_view command;
  std::string keyPath;                // --key
  bool json = false;                  // --json
  const char* at = nullptr;           // @CONFIG
  std::vector<std::string> patterns;  // --accept's
};

Status parse(int argc, const char* const* argv, ReviewArguments& args) {
  args.argv0 = argv[0];
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == kKeyOption && args.command != kPendingOption) {
      if (i + 1 >= argc) return Status::failure(std::string(kKeyOption) + " needs a file.");
      args.keyPath = argv[++i];
    } else if (a == kJsonOption && args.command == kPendingOption) {
      args.json = true;
    } else if (a.starts_with('@') && args.at == nullptr) {
      args.at = argv[i];
    } else if (args.command == kAcceptOption && !a.starts_with('-')) {
      args.patterns.emplace_back(a);
    } else {
      return Status::failure("zantor " + std::string(args.command) + ": " + shown(a) +
                             " is not taken here; see zantor --help.");
    }
  }
  if (args.command == kAcceptOption && args.patterns.empty())
    return Status::failure(std::string(kAcceptOption) +
                           " needs the patterns of the paths to accept; nothing was changed.");
  return Status::ok();
}

std::array<unsigned char, kSha256Size> digest_array(const std::string& bytes) {
  std::array<unsigned char, kSha256Size> out{};
  if (bytes.size() == out.size()) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// One review of the baseline: the configuration, the image's lock, the last image and the
// baseline, each checked as a run checks them, before anything is changed.
class Review {
 public:
  Review(Platform& platform, ReviewArguments args)
      : platform_(platform),
        args_(std::move(args)),
        store_(platform, platform, platform, platform) {}

  Status execute() {
    if (Status s = configure(); s.failed()) return s;
    if (args_.command != kPendingOption)
      if (Status s = take_private_key(); s.failed()) return s;
    if (Status s = load(); s.failed()) return s;
    if (args_.command == kPendingOption) return show();
    return accept();
  }

  int status() const { return status_; }

 private:
  Status configure() {
    DefaultPaths defaults = default_paths(platform_, args_.argv0);
    paths_.programDir = std::move(defaults.programDir);
    paths_.configPath = std::move(defaults.configPath);
    if (args_.at != nullptr) paths_.configPath = args_.at + 1;
    paths_.imagePath = std::move(defaults.imagePath);
    paths_.tempPath = directory_of(paths_.imagePath);
    if (!args_.json) platform_.out("Loading configuration file " + shown(paths_.configPath) + "...\n");
    if (Status s = readconfig(platform_, platform_, platform_, platform_, paths_, settings_);
        s.failed())
      return s;
    if (settings_.refusedLines > 0)
      return Status::failure("\nThe configuration has errors; nothing was changed.");
    keep_applicable_rules(settings_);  // as the run keeps them
    if (settings_.baselinePath.empty())
      return Status::failure(shown(paths_.configPath) +
                             " has no BASELINE line: there is no baseline to review.");
    if (!settings_.signKey.empty()) {
      if (public_key_from_pem(settings_.signKey, public_key_) != KeyFault::kNone)
        return Status::failure("SIGN " + shown(settings_.signKeyPath) + " holds no public key.");
      setup_.public_key = &public_key_;
      setup_.public_key_path = settings_.signKeyPath;
    }
    setup_.path = settings_.baselinePath;
    setup_.config = digest_array(settings_.configDigest);
    return Status::ok();
  }

  // --accept and --accept-all: with SIGN, the private key of SIGN's public key, from
  // --key alone; its passphrase, when it is encrypted, from the terminal alone.
  Status take_private_key() {
    if (settings_.signKey.empty()) {
      if (!args_.keyPath.empty())
        return Status::failure(std::string(kKeyOption) + " signs the baseline only with a SIGN "
                               "line, and " + shown(paths_.configPath) +
                               " has none; nothing was changed.");
      return Status::ok();
    }
    if (args_.keyPath.empty())
      return Status::failure("With SIGN, " + std::string(args_.command) + " needs " +
                             std::string(kKeyOption) +
                             " PRIVATE-KEY-FILE to sign the baseline; nothing was changed.");
    const std::string shown_key = shown(args_.keyPath);
    std::string pem;
    KeyFileFault fault = KeyFileFault::kNone;
    const int err = platform_.read_key_file(args_.keyPath, pem, fault);
    if (err != 0 || fault != KeyFileFault::kNone) {
      wipe(pem);
      return Status::failure("The private key file " + shown_key + " " +
                             key_file_problem(err, fault) + "; nothing was changed.");
    }
    std::string passphrase;
    if (pem_is_encrypted(pem) &&
        !platform_.console_read_secret("Passphrase for " + shown_key + ": ", passphrase)) {
      wipe(pem);
      wipe(passphrase);
      return Status::failure("The private key file " + shown_key +
                             " is encrypted, and there is no terminal to ask its passphrase "
                             "on; nothing was changed.");
    }
    const KeyFault key_fault = private_key_from_pem(pem, passphrase, private_key_);
    wipe(pem);
    wipe(passphrase);
    if (key_fault != KeyFault::kNone)
      return Status::failure("The private key file " + shown_key + " " +
                             std::string(describe(key_fault)) + "; nothing was changed.");
    if (private_key_.public_digest() != public_key_.public_digest())
      return Status::failure("The private key in " + shown_key + " is not the one of SIGN " +
                             shown(settings_.signKeyPath) + "; nothing was changed.");
    return Status::ok();
  }

  // Under the image's lock: the last image and the baseline, and what is pending.
  Status load() {
    if (Status s = store_.lock(paths_); s.failed()) return s;
    if (!settings_.sealKey.empty()) {
      const std::string location = platform_.locate(paths_.imagePath).path;
      store_.set_seal({settings_.sealKey, seal_state_path(settings_.sealKeyPath, location),
                       location, paths_.configPath});
    }
    if (Status s = checkimage(platform_, store_); s.failed()) return s;
    if (store_.found() != ImageFound::kImage)
      return Status::failure("There is no image " + shown(paths_.imagePath) +
                             " yet: a run makes one first; nothing was changed.");
    if (Status s = store_.load(last_); s.failed()) return s;
    if (Status s = resolve_baseline(platform_, setup_); s.failed()) return s;
    // The temporary files of killed reviews, under the lock.
    sweep_temporary_files(platform_, directory_of(setup_.path), base_name(setup_.path));
    if (Status s = load_baseline(platform_, setup_, baseline_); s.failed()) {
      // What --accept-all makes takes nothing of the baseline there: one refused (damaged,
      // unsigned, signed with another key) is replaced whole by the last image.
      if (!baseline_.refused || args_.command != kAcceptAllOption) return s;
      std::string text = s.text();
      if (const size_t end = text.rfind("; nothing was written."); end != std::string::npos)
        text.resize(end);
      platform_.out(text + ": --accept-all replaces it.\n");
      baseline_ = LoadedBaseline();
    }
    if (!baseline_.found && args_.command == kPendingOption)
      return Status::failure("There is no baseline " + shown(setup_.path) +
                             " yet; nothing is pending.");
    const PathRules rules(settings_);
    if (Status s = find_pending(baseline_.image, last_, settings_.excludeList, pending_.lists,
                                rules.any() ? &rules : nullptr);
        s.failed())
      return s;
    pending_.configChanged = baseline_.found && setup_.public_key != nullptr &&
                             baseline_.config_changed;
    pending_.baselineTime = baseline_.trailer.accepted;
    return Status::ok();
  }

  Status show() {
    if (args_.json) {
      const int err = write_pending_document(paths_.configPath, paths_.imagePath, setup_.path,
                                             pending_, [this](std::string_view piece) {
                                               platform_.out(piece);
                                               return 0;
                                             });
      if (err != 0) return error(err, "on standard output");
    } else {
      ProgressLine progress(platform_, platform_);
      const LineFormats formats =
          setwidth_screen(progress.querycolumns(), locale_charset(platform_));
      platform_.out(pending_text(formats, pending_));
    }
    status_ = pending_.count() > 0 ? settings_.changeStatus : 0;
    return Status::ok();
  }

  Status accept() {
    const bool all = args_.command == kAcceptAllOption;
    const std::vector<std::string> none;
    const std::vector<std::string_view> paths =
        pending_paths(pending_.lists, all ? none : args_.patterns);
    // The configuration's change is one of the pending: accepted by --accept-all, or by a
    // pattern that matches the configuration file's path.
    bool config = false;
    if (pending_.configChanged) {
      if (all) config = true;
      for (const std::string& p : args_.patterns)
        if (patmat(upper_ascii(paths_.configPath).c_str(), upper_ascii(p).c_str())) config = true;
    }
    // A first baseline is made by --accept-all even from an image in which nothing is.
    const bool first = !baseline_.found && all;
    if (paths.empty() && !config && !first) {
      status_ = 1;
      if (all) {
        platform_.out("Nothing is pending; the baseline " + shown(setup_.path) +
                      " was left as it is.\n");
        status_ = 0;
        return Status::ok();
      }
      std::string message = "Nothing pending matches";
      for (const std::string& p : args_.patterns) message.append(" ").append(shown(p));
      message.append("; nothing was changed.\n");
      platform_.out(message);
      return Status::ok();
    }
    const Image accepted = accept_into(baseline_.image, last_, paths);
    // The configuration recorded stays the one accepted before, unless it is accepted now.
    const auto config_digest =
        baseline_.found && !config && pending_.configChanged ? baseline_.trailer.config
                                                             : setup_.config;
    const int64_t now = platform_.now_utc();
    if (Status s = write_baseline(platform_, setup_, accepted, now, config_digest,
                                  private_key_.empty() ? nullptr : &private_key_);
        s.failed())
      return s;
    // A first baseline takes the whole image: its paths are not listed one by one.
    if (baseline_.found)
      for (std::string_view p : paths) platform_.out("Accepted: " + shown(p) + "\n");
    if (config) platform_.out(std::string("Accepted: ") + kConfigChangedLine + "\n");
    platform_.out(std::string(first ? "Baseline created: " : "Baseline updated: ") +
                  shown(setup_.path) + ", " + std::to_string(paths.size()) +
                  (paths.size() == 1 ? " path" : " paths") + " accepted" +
                  (private_key_.empty() ? "" : ", signed") + ".\n");
    const std::string user = platform_.login_user();
    const AcceptedOutcome outcome{paths_.configPath, paths_.imagePath, setup_.path, user, &paths,
                                  config};
    return send_accepted_event(platform_, platform_, outcome,
                               event_destinations(platform_, settings_));
  }

  Platform& platform_;
  ReviewArguments args_;
  RunPaths paths_;
  RunSettings settings_;
  SigningKey public_key_;
  SigningKey private_key_;
  BaselineSetup setup_;
  Image last_;
  LoadedBaseline baseline_;
  Pending pending_;
  ImageStore store_;  // last, so that its lock goes first
  int status_ = 0;
};

// --keygen PRIVATE PUBLIC: a new key pair, the private key encrypted when a passphrase is
// typed on the terminal; neither file is written over one that is there.
Status keygen(Platform& platform, int argc, const char* const* argv) {
  if (argc != 4)
    return Status::failure(std::string(kKeygenOption) +
                           " needs two files: PRIVATE PUBLIC; nothing was written.");
  const std::string private_path = argv[2];
  const std::string public_path = argv[3];
  for (const std::string* path : {&private_path, &public_path}) {
    FileId id;
    const int err = platform.file_id(*path, id);
    if (err == 0)
      return Status::failure(shown(*path) + " is there already; nothing was written.");
    if (err != ENOENT) return error(err, "on " + shown(*path));
  }
  std::string passphrase;
  bool encrypted = false;
  if (std::string again;
      platform.console_read_secret("Passphrase for the private key (empty: none): ",
                                   passphrase)) {
    if (!passphrase.empty() && (!platform.console_read_secret("The same again: ", again) ||
                                again != passphrase)) {
      wipe(passphrase);
      wipe(again);
      return Status::failure("The two passphrases differ; nothing was written.");
    }
    wipe(again);
    encrypted = !passphrase.empty();
  }
  std::string private_pem, public_pem;
  const bool made = make_key_pair(passphrase, private_pem, public_pem);
  wipe(passphrase);
  if (!made) return Status::failure("No key pair could be made; nothing was written.");
  auto write = [&](const std::string& path, std::string& text, unsigned mode) -> Status {
    AtomicFile file(platform, directory_of(path), std::string(base_name(path)));
    int err = file.create(mode);
    if (err == 0) err = file.writer().write(text);
    if (err == 0) err = file.finish();
    if (err != 0) return error(err, "on key file writing " + shown(path));
    switch (file.commit(CommitKind::kNoReplace, err)) {
      case CommitOutcome::kDone:
      case CommitOutcome::kNotDurable:
        return Status::ok();
      case CommitOutcome::kTargetChanged:
        return Status::failure(shown(path) + " is there already; nothing was written there.");
      case CommitOutcome::kFailed:
        break;
    }
    return error(err, "on key file renaming " + shown(path));
  };
  Status s = write(private_path, private_pem, kOwnerOnly);
  wipe(private_pem);
  if (s.failed()) return s;
  if (s = write(public_path, public_pem, 0644); s.failed()) return s;
  platform.out("Key pair made: the private key " + shown(private_path) +
               (encrypted ? " (encrypted)" : " (not encrypted)") + ", the public key " +
               shown(public_path) + " for SIGN.\n");
  return Status::ok();
}

}  // namespace

std::vector<std::unique_ptr<EventDestination>> event_destinations(Platform& platform,
                                                                  const RunSettings& settings) {
  std::vector<std::unique_ptr<EventDestination>> destinations;
  if (!settings.eventLog.empty()) destinations.push_back(event_log(platform, settings.eventLog));
  if (settings.syslog) {
    // The header's facts, read as the destination is made.
    const std::string host = platform.host_name();
    const int64_t pid = platform.process_id();
    destinations.push_back(
        std::make_unique<SyslogDestination>(platform, platform, host, pid, settings.syslogSocket,
                                            settings.syslogFacility, settings.syslogTimeout));
  }
  return destinations;
}


bool is_review_command(std::string_view first) {
  return first == kAcceptOption || first == kAcceptAllOption || first == kPendingOption ||
         first == kKeygenOption;
}

int review(Platform& platform, int argc, const char* const* argv) {
  Status status;
  int complete = 0;
  try {
    if (std::string_view(argv[1]) == kKeygenOption) {
      status = keygen(platform, argc, argv);
    } else {
      ReviewArguments args;
      status = parse(argc, argv, args);
      if (!status.failed()) {
        Review review(platform, std::move(args));
        status = review.execute();
        complete = review.status();
      }
    }
  } catch (const std::bad_alloc&) {
    status = error(ENOMEM, "on memory allocation");
  }
  if (status.failed()) {
    std::string text = status.text();
    while (!text.empty() && text.front() == '\n') text.erase(0, 1);
    platform.out(text + "\n");
  }
  if (int err = platform.check_out(); err != 0) {
    platform.write_stderr("zantor: standard output: " + std::string(std::strerror(err)) + "\n");
    return 1;
  }
  return status.failed() ? 1 : complete;
}

}  // namespace zantor
