// The fake's Console: a screen of cells that plays what the program sends.
#include <cstdio>

#include "fake/fake_platform.h"

namespace zantor::testing {

bool FakePlatform::console_size(int& rows, int& columns) {
  auto lock = hold();
  record("console_size");
  if (!terminal) return false;
  rows = console_rows;
  columns = console_columns;
  return true;
}

bool FakePlatform::console_ask(std::string_view request, char end, std::string& answer) {
  auto lock = hold();
  record("console_ask");
  if (!terminal || !answers_cursor || request != "\x1b[6n" || end != 'R') return false;
  answer = "\x1b[" + std::to_string(cursor_row + 1) + ";" + std::to_string(cursor_column + 1) + "R";
  return true;
}

bool FakePlatform::console_read_secret(std::string_view /*prompt*/, std::string& secret) {
  auto lock = hold();
  record("console_read_secret");
  secret.clear();
  if (!terminal) return false;
  secret = typed_secret;
  return true;
}

void FakePlatform::console_write(std::string_view bytes) {
  auto lock = hold();
  record("console_write");
  if (!terminal) return;
  ++console_writes;
  screen.resize(static_cast<size_t>(console_rows),
                std::string(static_cast<size_t>(console_columns), ' '));
  int saved_row = cursor_row, saved_column = cursor_column;
  bool pending_wrap = false;  // the last column was written with wrap on
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1b') {
      std::string_view rest = bytes.substr(i + 1);
      size_t used = 0;
      int r = 0, col = 0;
      if (rest.starts_with("7")) {
        saved_row = cursor_row;
        saved_column = cursor_column;
        used = 1;
      } else if (rest.starts_with("8")) {
        cursor_row = saved_row;
        cursor_column = saved_column;
        used = 1;
      } else if (rest.starts_with("[?7l")) {
        autowrap = false;
        used = 4;
      } else if (rest.starts_with("[?7h")) {
        autowrap = true;
        used = 4;
      } else if (std::sscanf(std::string(rest.substr(0, 16)).c_str(), "[%d;%dH", &r, &col) == 2) {
        used = rest.find('H') + 1;
        cursor_row = r - 1;
        cursor_column = col - 1;
      } else {
        console_unknown += std::string(rest.substr(0, 8));
        return;
      }
      pending_wrap = false;
      i += used;
      continue;
    }
    if (pending_wrap) {
      pending_wrap = false;
      cursor_column = 0;
      if (++cursor_row == console_rows) {
        scrolled = true;
        return;
      }
    }
    screen[static_cast<size_t>(cursor_row)][static_cast<size_t>(cursor_column)] = c;
    if (cursor_column + 1 < console_columns)
      ++cursor_column;
    else if (autowrap)
      pending_wrap = true;
  }
}

}  // namespace zantor::testing
