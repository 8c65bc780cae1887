#include "scan/progress.h"

#include "platform/platform.h"

namespace zantor {

std::string progress_cells(std::string_view text, Charset charset) {
  std::string cells;
  size_t used = 0;
  while (!text.empty()) {
    Glyph g = first_glyph(text, charset);
    if (used + g.columns > static_cast<size_t>(kProgressCells)) break;
    cells.append(text.substr(0, g.bytes));
    text.remove_prefix(g.bytes);
    used += g.columns;
  }
  cells.append(static_cast<size_t>(kProgressCells) - used, ' ');
  return cells;
}

std::vector<ScreenRun> screen_runs(int row, int column, std::string_view cells, int rows,
                                   int columns, Charset charset) {
  std::vector<ScreenRun> runs;
  if (rows <= 0 || columns <= 0 || row < 0 || column < 0) return runs;
  // A position beyond the row's end (the screen shrank since it was saved) goes on in
  // the rows below, like the text would.
  row += column / columns;
  column %= columns;
  size_t budget = display_width(cells, charset);  // cells still to cover
  while (budget > 0 && !cells.empty() && row < rows) {
    ScreenRun run{row, column, {}};
    size_t room = static_cast<size_t>(columns - column);
    while (room > 0 && budget > 0 && !cells.empty()) {
      Glyph g = first_glyph(cells, charset);
      if (g.columns > room || g.columns > budget) {
        run.cells += ' ';  // a wide character is never split
        --room;
        --budget;
        continue;
      }
      run.cells.append(cells.substr(0, g.bytes));
      cells.remove_prefix(g.bytes);
      room -= g.columns;
      budget -= g.columns;
    }
    runs.push_back(std::move(run));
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
  if (!console_.console_size(rows, columns)) return 0;
  return columns;
}

void ProgressLine::savecursor() {
  std::string answer;
  if (!console_.console_ask(kCursorRequest, kCursorReportEnd, answer)) return;
  int row = 0, column = 0;
  if (!parse_cursor_report(answer, row, column)) return;
  curx = static_cast<uint16_t>(row);
  cury = static_cast<uint16_t>(column);
}

void ProgressLine::printcdir(std::string_view text) {
  int rows = 0, columns = 0;
  if (!console_.console_size(rows, columns)) return;
  if (!charset_) charset_ = locale_charset(facts_);
  // Escaped first: a name's control bytes must neither reach the terminal nor be cut
  // into pieces that the cells could not show.
  std::string cells = progress_cells(shown(text), *charset_);
  std::string bytes = positioned_write(screen_runs(curx, cury, cells, rows, columns, *charset_));
  if (!bytes.empty()) console_.console_write(bytes);
}

}  // namespace zantor
