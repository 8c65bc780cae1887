// Where a run finds its configuration file and keeps its image when nothing names them:
// beside the program, or, for an installed program, where Linux keeps such files.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zantor {

struct DefaultPaths {
  std::string programDir;  // the program's own directory, ending in the separator
  std::string configPath;  // zantor.cfg
  std::string imagePath;   // zantor.idx
};

// The defaults of the program started as `argv0`.
//
// A program whose own directory is the directory the build installs programs in (the
// install prefix's bin directory, as configured) is an installed one: its configuration
// file is zantor.cfg in the configuration directory (/etc/zantor/ for the prefix /usr),
// and its image zantor.idx in the directory systemd made for its service's state
// (STATE_DIRECTORY), or, outside such a service, in the state directory
// (/var/lib/zantor/ for the prefix /usr). Any other program, one run from its build tree
// among them, keeps both beside itself.
DefaultPaths default_paths(ProcessFacts& platform, const char* argv0);

}  // namespace zantor
