// The console progress line: one place on the screen that shows what is being worked
// on, written straight to the terminal and never through standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zantor {

class Platform;

// Number of cells the progress line always covers.
inline constexpr int kProgressCells = 122;

// The cells written for `text`: its first 122 characters, padded with blanks.
std::string progress_cells(std::string_view text);

class ProgressLine {
 public:
  explicit ProgressLine(Platform& platform) : platform_(platform) {}

  // The console's width in text columns; 0 without a terminal.
  int querycolumns();
  // Remembers the cursor's position; keeps the old one when the terminal won't say.
  void savecursor();
  // Shows `text` at the saved position.
  void printcdir(std::string_view text);

  uint16_t curx = 0;  // saved row
  uint16_t cury = 0;  // saved column

 private:
  Platform& platform_;
};

}  // namespace zantor
