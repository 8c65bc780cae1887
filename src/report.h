// Comparison and reports: change detection, the listing lines, the duplicate finder
// and the change data file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zantor.h"

namespace zantor {

class Platform;
class OutputFile;

// The three lists of change detection. `changedList` holds two records per changed
// file: the previous one, then the current one.
struct ChangeLists {
  std::vector<FileEntry> addedList;
  std::vector<FileEntry> deletedList;
  std::vector<FileEntry> changedList;
};

// Prints "Comparing...\n" and fills `lists`.
void findchanges(Platform& platform, const Image& previous, const Image& current,
                 const std::vector<std::string>& excludeList, ChangeLists& lists);

// --- Listing lines ---------------------------------------------------------------------
// One line format: a prefix and the width of the name field.
struct LineFormat {
  std::string prefix;
  int width = 30;
};

// The five formats of one destination (console or report file).
struct LineFormats {
  LineFormat added, deleted, changed_old, changed_new, duplicate;
};

// Width of the name field for a line width of `columns`.
int name_width(int columns);
// The five console formats; `utf8` gives the console's bracket glyphs in UTF-8.
LineFormats setwidth_screen(int columns, bool utf8);
// The five report file formats.
LineFormats setwidth_report(int width);

// One listing line of `entry`, ending in "\n".
std::string fmtdata(const LineFormat& format, const FileEntry& entry);

// The change listing on the console and, when `report` is set, in the report file.
void listchanges(Platform& platform, const LineFormats& screen, const LineFormats& report_formats,
                 const ChangeLists& lists, OutputFile* report);

// --- Duplicates ------------------------------------------------------------------------
// Prints "Scaning for duplicates...\n", writes the report heading, sorts `current` by
// base name and fills `duplicateList`.
void finddupes(Platform& platform, Image& current, const RunSettings& settings,
               std::vector<FileEntry>& duplicateList);

// The duplicate lines on the console and in the report file, which is then closed.
Status listdupes(Platform& platform, const LineFormats& screen, const LineFormats& report_formats,
                 const std::vector<FileEntry>& duplicateList, RunSettings& settings);

// --- Change data file ------------------------------------------------------------------
// Writes "diffdata.znt" in the current directory. `changes` is null when change
// detection did not run, `dupes` when the duplicate scan did not.
Status writediffdata(Platform& platform, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes);

}  // namespace zantor
