// The configuration reader: directive lines into RunSettings.
#pragma once

#include <string_view>

#include "core/settings.h"
#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

// Normalises whitespace in place: leading and trailing whitespace removed, every inner
// run of HT, LF, VT, FF, CR and blank turned into one blank. Returns `text`; null
// stays null.
char* trim(char* text);

// Reads the file at paths.configPath into `settings`. A DBNAME line changes
// paths.imagePath and paths.tempPath; a REPORT line adds its file to
// settings.reportPaths, for the run to open. Nothing is opened but the file itself (and
// directories, to look at them), nothing is written.
// Lines that name no directive or whose value is refused are reported on standard output,
// skipped and counted in settings.refusedLines; so are, once the whole file has been read,
// the REPORT and JSONREPORT lines whose file is (or leads to) the image, its lock or the
// configuration file, and a change data file that is one of these. A SCAN line whose
// pattern names a directory gets a notice and is taken as written.
Status readconfig(FileReader& file_reader, PathLookup& lookup, TreeReader& trees,
                  StandardStreams& streams, RunPaths& paths, RunSettings& settings);

// The same over the file's text, for callers that already hold it.
Status readconfig_text(std::string_view text, FileReader& file_reader, PathLookup& lookup,
                       TreeReader& trees, StandardStreams& streams, RunPaths& paths,
                       RunSettings& settings);

}  // namespace zantor
