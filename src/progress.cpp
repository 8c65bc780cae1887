#include "progress.h"

#include "platform.h"

namespace zantor {

std::string progress_cells(std::string_view text) {
  std::string cells(text.substr(0, kProgressCells));
  cells.resize(kProgressCells, ' ');
  return cells;
}

int ProgressLine::querycolumns() {
  int rows = 0, columns = 0;
  if (!platform_.console_size(rows, columns)) return 0;
  return columns;
}

void ProgressLine::savecursor() {
  int row = 0, column = 0;
  if (!platform_.console_cursor(row, column)) return;
  curx = static_cast<uint16_t>(row);
  cury = static_cast<uint16_t>(column);
}

void ProgressLine::printcdir(std::string_view text) {
  platform_.console_write_at(curx, cury, progress_cells(text));
}

}  // namespace zantor
