// The run sequence: the one place that calls the phases in order, commits the new image
// when all of them succeeded, and turns a failure into output and the exit status. Only
// the program's main files include this header; no module does.
#pragma once

namespace zantor {

class Platform;

// Runs the program once; returns the exit status (0 after a complete run, 1 after a
// failure).
int run(Platform& platform, int argc, const char* const* argv);

}  // namespace zantor
