#include "image/baseline.h"

#include <cerrno>

#include "codec/formats.h"
#include "core/settings.h"
#include "image/atomic_file.h"
#include "image/reader.h"
#include "text/display.h"

namespace zantor {

namespace {

Status refusal(const BaselineSetup& setup, const std::string& why) {
  return Status::failure("The baseline " + shown(setup.path) + " " + why +
                         "; nothing was written.");
}

}  // namespace

Status resolve_baseline(OwnFiles& files, BaselineSetup& setup) {
  std::string target;
  if (int err = files.resolve_link(setup.path, target); err != 0)
    return error(err, "on baseline " + shown(setup.path));
  setup.path = std::move(target);
  return Status::ok();
}

Status load_baseline(OwnFiles& files, const BaselineSetup& setup, LoadedBaseline& baseline) {
  baseline = LoadedBaseline();
  auto refused = [&baseline](const BaselineSetup& on, const std::string& why) {
    baseline.refused = true;
    return refusal(on, why);
  };
  FileKind kind = FileKind::kMissing;
  int err = 0;
  std::unique_ptr<InputFile> file = files.open_regular(setup.path, kind, err);
  if (!file) {
    if (kind == FileKind::kMissing && (err == 0 || err == ENOENT)) return Status::ok();
    if (kind == FileKind::kOther) return refused(setup, "is not a regular file");
    return error(err, "on baseline " + shown(setup.path));
  }
  baseline.found = true;
  InputFileBytes input(*file);
  ImageReader reader(input, {});
  reader.take_baseline_trailer();
  ImageVerdict verdict = reader.begin();
  Digest digest(DigestKind::kSha256);
  if (verdict == ImageVerdict::kSound) {
    if (!reader.header().baseline) return refused(setup, "is an image, not a baseline");
    reader.observe([&digest](std::string_view bytes) { digest.update(bytes); });
    verdict = reader.read(baseline.image);
  }
  switch (verdict) {
    case ImageVerdict::kSound:
      break;
    case ImageVerdict::kUnreadable:
      return error(reader.error(), "on baseline " + shown(setup.path));
    case ImageVerdict::kNoMemory:
      return error(ENOMEM, "on baseline loading");
    case ImageVerdict::kForeign:
      return refused(setup, "is not a zantor baseline");
    case ImageVerdict::kOtherVersion:
      return refused(setup, "is of another version");
    default:
      return refused(setup, "is damaged");
  }
  if (!decode_trailer(reader.trailer(), baseline.trailer)) return refused(setup, "is damaged");
  baseline.config_changed = baseline.trailer.config != setup.config;
  if (setup.public_key == nullptr) return Status::ok();

  // SIGN: the baseline must carry a signature of the key SIGN names over all its bytes.
  if (!baseline.trailer.is_signed)
    return refused(setup, "has no signature, and SIGN " + shown(setup.public_key_path) +
                              " requires one: accept it with zantor --accept-all --key PRIVATE");
  if (baseline.trailer.public_key != setup.public_key->public_digest())
    return refused(setup, "was signed with another key than SIGN " +
                              shown(setup.public_key_path) + " names");
  digest.update(std::string_view(reader.trailer()).substr(0, kBaselineSignatureOffset));
  std::array<unsigned char, kSha256Size> sum{};
  digest.finish(sum.data());
  if (!setup.public_key->verify(sum, baseline.trailer.signature))
    return refused(setup, "does not match its signature: it was changed outside zantor");
  return Status::ok();
}

Status write_baseline(OwnFiles& files, const BaselineSetup& setup, const Image& image,
                      int64_t accepted, const std::array<unsigned char, kSha256Size>& config,
                      const SigningKey* private_key) {
  const std::string where = shown(setup.path);
  AtomicFile file(files, directory_of(setup.path), std::string(base_name(setup.path)));
  if (int err = file.create(kOwnerOnly); err != 0)
    return error(err, "on baseline creating " + where);
  Digest digest(DigestKind::kSha256);
  bool first = true;
  int err = encode_image(image, false, [&](std::string_view piece) {
    std::string marked;
    if (first && piece.size() > kImageFlagsOffset) {
      // The header says a trailer follows.
      marked.assign(piece);
      marked[kImageFlagsOffset] = static_cast<char>(marked[kImageFlagsOffset] | kImageBaseline);
      piece = marked;
    }
    first = false;
    digest.update(piece);
    return file.writer().write(piece);
  });
  if (err != 0) return error(err, "on baseline writing " + where);
  BaselineTrailer trailer;
  trailer.accepted = accepted;
  trailer.config = config;
  if (private_key != nullptr) {
    trailer.is_signed = true;
    trailer.public_key = private_key->public_digest();
  }
  std::string bytes = encode_trailer(trailer);
  if (private_key != nullptr) {
    digest.update(std::string_view(bytes).substr(0, kBaselineSignatureOffset));
    std::array<unsigned char, kSha256Size> sum{};
    digest.finish(sum.data());
    if (!private_key->sign(sum, trailer.signature))
      return Status::failure("The baseline " + where + " could not be signed.");
    bytes = encode_trailer(trailer);
  }
  if (err = file.writer().write(bytes); err != 0) return error(err, "on baseline writing " + where);
  if (err = file.finish(); err != 0) return error(err, "on baseline writing " + where);
  switch (file.commit(CommitKind::kReplace, err)) {
    case CommitOutcome::kDone:
      return Status::ok();
    case CommitOutcome::kNotDurable:
      return error(err, "on baseline directory flush " + where);
    case CommitOutcome::kTargetChanged:
    case CommitOutcome::kFailed:
      break;
  }
  return error(err, "on baseline renaming " + where);
}

}  // namespace zantor
