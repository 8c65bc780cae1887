#include "config/defaults.h"

#include "config/install_dirs.h"

namespace zantor {

DefaultPaths default_paths(ProcessFacts& platform, const char* argv0) {
  DefaultPaths paths;
  paths.programDir = platform.program_dir(argv0);
  std::string installed(kInstalledBinDir);
  if (!installed.ends_with(kSeparator)) installed += kSeparator;
  if (paths.programDir != installed) {
    paths.configPath = paths.programDir + "zantor.cfg";
    paths.imagePath = paths.programDir + "zantor.idx";
    return paths;
  }
  paths.configPath = std::string(kInstalledConfigDir) + kSeparator + "zantor.cfg";
  std::string state = platform.state_directory();
  if (state.empty()) state = kInstalledStateDir;
  paths.imagePath = state + kSeparator + "zantor.idx";
  return paths;
}

}  // namespace zantor
