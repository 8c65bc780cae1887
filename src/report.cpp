#include "report.h"

#include "platform.h"

namespace zantor {

void findchanges(Platform& platform, const Image& previous, const Image& current,
                 const std::vector<std::string>& excludeList, ChangeLists& lists) {
  (void)platform;
  (void)previous;
  (void)current;
  (void)excludeList;
  (void)lists;
}

int name_width(int columns) { return columns - 48; }

LineFormats setwidth_screen(int columns, bool utf8) {
  (void)utf8;
  LineFormats f;
  f.added = f.deleted = f.changed_old = f.changed_new = f.duplicate = {"", name_width(columns)};
  return f;
}

LineFormats setwidth_report(int width) { return setwidth_screen(width, false); }

std::string fmtdata(const LineFormat& format, const FileEntry& entry) {
  return format.prefix + std::string(entry.name) + "\n";
}

void listchanges(Platform& platform, const LineFormats& screen, const LineFormats& report_formats,
                 const ChangeLists& lists, OutputFile* report) {
  (void)platform;
  (void)screen;
  (void)report_formats;
  (void)lists;
  (void)report;
}

Status listdupes(Platform& platform, const LineFormats& screen, const LineFormats& report_formats,
                 const std::vector<FileEntry>& duplicateList, RunSettings& settings) {
  (void)platform;
  (void)screen;
  (void)report_formats;
  (void)duplicateList;
  if (settings.reportFile) {
    settings.reportFile->close();
    settings.reportFile.reset();
  }
  return Status::ok();
}

}  // namespace zantor
