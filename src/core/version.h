// The program's version, written once: the program prints it, both file formats store
// it, and the build reads it from here for the project and its package.
#pragma once

namespace zantor {

inline constexpr const char* kVersion = "0.9.9";

}  // namespace zantor
