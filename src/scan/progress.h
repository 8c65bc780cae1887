// The console progress line: one place on the screen that shows what is being worked
// on, written straight to the terminal and never through standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "text/display.h"

namespace zantor {

// Number of cells the progress line always covers, whatever the console's width.
inline constexpr int kProgressCells = 122;

// The cells written for `text`: as many of its characters as fit in 122 columns of
// `charset` (a character is never cut, so a wide one that would end past the last
// column is left out), padded with blanks to 122 columns.
std::string progress_cells(std::string_view text, Charset charset = Charset::kCp437);

// A piece of text on one row of the screen.
struct ScreenRun {
  int row = 0;
  int column = 0;
  std::string cells;
};

// Where `cells` land when written from `row`, `column` on a screen of `rows` by
// `columns`: one run per row, going on at the start of the next row when a row is
// full, and stopping at the end of the screen. Nothing for an empty screen. The runs
// cover exactly as many cells as `cells` takes columns, so that each update covers
// the last one: a wide character that does not fit in a row's last cell goes on in
// the next row and a blank takes that cell, and the text loses as much at its end.
std::vector<ScreenRun> screen_runs(int row, int column, std::string_view cells, int rows,
                                   int columns, Charset charset = Charset::kCp437);

// The bytes that make a terminal show `runs` without moving its cursor or scrolling:
// save the cursor, automatic wrap off, each run at its place, wrap on, restore the
// cursor. Empty when there is nothing to show.
std::string positioned_write(const std::vector<ScreenRun>& runs);

// The request for the terminal's cursor position report, and the byte that ends the
// answer.
inline constexpr std::string_view kCursorRequest = "\x1b[6n";
inline constexpr char kCursorReportEnd = 'R';

// Reads the answer "ESC [ row ; column R" (counted from 1) into `row` and `column`
// counted from 0. Bytes before the report (keys typed meanwhile) are passed over.
bool parse_cursor_report(std::string_view answer, int& row, int& column);

class ProgressLine {
 public:
  ProgressLine(Console& console, ProcessFacts& facts) : console_(console), facts_(facts) {}

  // The console's width in text columns; 0 without a terminal.
  int querycolumns();
  // Remembers the cursor's position; keeps the old one when the terminal won't say.
  void savecursor();
  // Shows `text` as shown() shows a path, cut to 122 columns and blank-padded to 122,
  // at the saved position. Columns are counted in the locale's character set.
  void printcdir(std::string_view text);

  uint16_t curx = 0;  // saved row
  uint16_t cury = 0;  // saved column

 private:
  Console& console_;
  ProcessFacts& facts_;             // for the locale's character set
  std::optional<Charset> charset_;  // asked of the platform at the first update
};

}  // namespace zantor
