#include "config.h"

#include "platform.h"

namespace zantor {

char* trim(char* text) { return text; }

Status readconfig(Platform& platform, RunPaths& paths, RunSettings& settings) {
  std::string text;
  if (int err = platform.read_file(paths.configPath, text); err != 0)
    return error(err, "on configuration file loading");
  return readconfig_text(text, platform, paths, settings);
}

Status readconfig_text(std::string_view text, Platform& platform, RunPaths& paths,
                       RunSettings& settings) {
  (void)text;
  (void)platform;
  (void)paths;
  (void)settings;
  return Status::ok();
}

}  // namespace zantor
