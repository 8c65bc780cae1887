#include "outputs/diffdata.h"

#include "codec/formats.h"
#include "core/settings.h"
#include "outputs/replace.h"
#include "platform/platform.h"

namespace zantor {

Status writediffdata(ReportTargets& targets, OwnFiles& files, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes) {
  std::string bytes = encode_diffdata(changes, dupes);
  // A new file in the current directory, renamed over the old one only once it is
  // complete: a reader never sees a half-written file. It keeps the permissions of the
  // file it replaces; a first one is private (0600). They are set through its descriptor
  // when it is made: the current directory may be one where others can swap its name for
  // a link.
  // A file another user put there (or linked to) is not replaced: the run was to end
  // before writing anything when it looked at its outputs, and the name may have been
  // given to another file since.
  const OutputTexts texts{"The change data file", kChangeDataName, "on change data file writing",
                          "on change data file directory flush", "on change data file renaming"};
  OutputTarget there;
  if (Status s = look_before_writing(targets, kChangeDataName, texts, there); s.failed()) return s;
  const unsigned permissions = there.kind == FileKind::kRegular ? there.permissions : kOwnerOnly;
  return replace_output(files, kChangeDataName, permissions, texts,
                        [&bytes](OutputFile& file) { return file.write(bytes); });
}

}  // namespace zantor
