#include "progress.h"

#include "platform.h"

namespace zantor {

std::string progress_cells(std::string_view text) {
  std::string cells(text.substr(0, kProgressCells));
  cells.resize(kProgressCells, ' ');
  return cells;
}

std::vector<ScreenRun> screen_runs(int row, int column, std::string_view cells, int rows,
                                   int columns) {
  std::vector<ScreenRun> runs;
  if (rows <= 0 || columns <= 0 || row < 0 || column < 0) return runs;
  // A position beyond the row's end (the screen shrank since it was saved) goes on in
  // the rows below, like the text would.
  row += column / columns;
  column %= columns;
  while (!cells.empty() && row < rows) {
    size_t room = static_cast<size_t>(columns - column);
    std::string_view part = cells.substr(0, room);
    runs.push_back({row, column, part});
    cells.remove_prefix(part.size());
    ++row;
    column = 0;
  }
  return runs;
}

std::string positioned_write(const std::vector<ScreenRun>& runs) {
  std::string bytes;
  if (runs.empty()) return bytes;
  bytes += "\x1b" "7";     // save the cursor
  bytes += "\x1b[?7l";     // automatic wrap off: the last column never scrolls
  for (const ScreenRun& run : runs) {
    bytes += "\x1b[" + std::to_string(run.row + 1) + ';' + std::to_string(run.column + 1) + 'H';
    bytes += run.cells;
  }
  bytes += "\x1b[?7h";     // wrap on
  bytes += "\x1b" "8";     // restore the cursor
  return bytes;
}

namespace {

// Reads a decimal number of at most five digits at `at`; false without one.
bool read_number(std::string_view text, size_t& at, int& value) {
  size_t start = at;
  value = 0;
  while (at < text.size() && at - start < 5 && text[at] >= '0' && text[at] <= '9')
    value = value * 10 + (text[at++] - '0');
  return at > start;
}

}  // namespace

bool parse_cursor_report(std::string_view answer, int& row, int& column) {
  size_t at = answer.rfind("\x1b[");
  if (at == std::string_view::npos) return false;
  at += 2;
  int r = 0, c = 0;
  if (!read_number(answer, at, r) || at >= answer.size() || answer[at++] != ';') return false;
  if (!read_number(answer, at, c) || at >= answer.size() || answer[at++] != kCursorReportEnd)
    return false;
  if (at != answer.size() || r < 1 || c < 1 || r > 65535 || c > 65535) return false;
  row = r - 1;
  column = c - 1;
  return true;
}

int ProgressLine::querycolumns() {
  int rows = 0, columns = 0;
  if (!platform_.console_size(rows, columns)) return 0;
  return columns;
}

void ProgressLine::savecursor() {
  std::string answer;
  if (!platform_.console_ask(kCursorRequest, kCursorReportEnd, answer)) return;
  int row = 0, column = 0;
  if (!parse_cursor_report(answer, row, column)) return;
  curx = static_cast<uint16_t>(row);
  cury = static_cast<uint16_t>(column);
}

void ProgressLine::printcdir(std::string_view text) {
  int rows = 0, columns = 0;
  if (!platform_.console_size(rows, columns)) return;
  std::string cells = progress_cells(text);
  std::string bytes = positioned_write(screen_runs(curx, cury, cells, rows, columns));
  if (!bytes.empty()) platform_.console_write(bytes);
}

}  // namespace zantor
