// The configuration reader: directive lines into RunSettings.
#pragma once

#include <string_view>

#include "zantor.h"

namespace zantor {

class Platform;

// Normalises whitespace in place: leading and trailing whitespace removed, every inner
// run of HT, LF, VT, FF, CR and blank turned into one blank. Returns `text`; null
// stays null.
char* trim(char* text);

// Reads the file at paths.configPath into `settings`. A DBNAME line changes
// paths.imagePath and paths.tempPath; a REPORT line adds its file to
// settings.reportPaths, for the run to open.
// Lines that name no directive are reported on standard output and skipped.
Status readconfig(Platform& platform, RunPaths& paths, RunSettings& settings);

// The same over the file's text, for callers that already hold it.
Status readconfig_text(std::string_view text, Platform& platform, RunPaths& paths,
                       RunSettings& settings);

}  // namespace zantor
