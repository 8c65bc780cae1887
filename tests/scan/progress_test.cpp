/*
 * Checks how a line of progress text is fitted to 122 screen columns and placed on a terminal. The
 * first tests take the steps one by one as plain functions: pad or cut the text, split it into
 * runs by screen row, turn the runs into escape sequences, and parse the terminal's cursor report.
 * The fixture tests then go through ProgressLine on a fake terminal, where savecursor() has to
 * come before printcdir(), since the text goes to the saved place and not to where the cursor is
 * now.
 */
#include "scan/progress.h"

#include <gtest/gtest.h>

#include "fake/fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

TEST(ProgressCells, AlwaysOneHundredTwentyTwoCells) {
  EXPECT_EQ(std::string(122, ' '), progress_cells(""));
  EXPECT_EQ("/a/" + std::string(119, ' '), progress_cells("/a/"));
  const std::string long_text = std::string(122, 'x') + "tail";
  EXPECT_EQ(std::string(122, 'x'), progress_cells(long_text));
  EXPECT_EQ(std::string(122, 'y'), progress_cells(std::string(300, 'y')));
}

TEST(ProgressCells, CutsAtOneHundredTwentyTwoColumnsNeverInsideACharacter) {
  const std::string e_acute = "\xC3\xA9", sun = "\xE6\x97\xA5";  // one column, two
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // In both cases that start with "a", 1 + 60 * 2 = 121 columns are used. Counting bytes, the last
  // column takes the first byte of the next letter; counting columns, a wide character would end
  // at 123, so a blank fills column 122. The short text takes 1 + 2 + 1 = 4 columns, leaving 118
  // blanks.
  struct Case {
    const char* what;
    std::string text;
    Charset charset;
    std::string cells;
  } cases[] = {
      {"letters of two bytes", times(e_acute, 200), Charset::kUtf8, times(e_acute, 122)},
      {"other locales count bytes", "a" + times(e_acute, 100), Charset::kCp437,
       "a" + times(e_acute, 60) + "\xC3"},
      {"a wide character that would end past the last column is left out", "a" + times(sun, 100),
       Charset::kUtf8, "a" + times(sun, 60) + " "},
      {"short: padded by columns", "/" + sun + "/", Charset::kUtf8,
       "/" + sun + "/" + std::string(118, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.cells, progress_cells(c.text, c.charset));
  }
}

// Gives each run as "row,column:length " with a trailing blank. The length is in bytes, which
// equals columns only for one-byte text such as the cells below.
std::string describe(const std::vector<ScreenRun>& runs) {
  std::string text;
  for (const ScreenRun& r : runs)
    text += std::to_string(r.row) + "," + std::to_string(r.column) + ":" +
            std::to_string(r.cells.size()) + " ";
  return text;
}

TEST(ScreenRuns, SplitsAtRowEndsAndStopsAtTheScreenEnd) {
  const std::string cells(122, 'c');
  // From column 9 of 80 the first row has room for 71 cells, and the other 51 start the next row
  // at column 0. A start column past the width carries over into later rows: 85 on 80 columns is
  // row 1, column 5.
  struct Case {
    int row, column, rows, columns;
    const char* runs;
  } cases[] = {
      {0, 9, 25, 80, "0,9:71 1,0:51 "},          // goes on in the next row
      {3, 9, 50, 132, "3,9:122 "},               // 132 columns: one row
      {3, 9, 50, 131, "3,9:122 "},               // exactly fills the row
      {3, 9, 50, 130, "3,9:121 4,0:1 "},
      {24, 9, 25, 80, "24,9:71 "},               // last row: the rest is not written
      {0, 9, 25, 40, "0,9:31 1,0:40 2,0:40 3,0:11 "},
      {1, 79, 3, 80, "1,79:1 2,0:80 "},
      {0, 85, 25, 80, "1,5:75 2,0:47 "},         // the screen shrank since the save
      {25, 0, 25, 80, ""},                       // below the screen
      {0, 0, 0, 0, ""},                          // no screen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column) + " on " +
                 std::to_string(c.rows) + "x" + std::to_string(c.columns));
    EXPECT_EQ(c.runs, describe(screen_runs(c.row, c.column, cells, c.rows, c.columns)));
  }
}

TEST(ScreenRuns, AWideCharacterIsNeverSplitAtARowEnd) {
  std::string suns;
  for (int i = 0; i < 61; ++i) suns += "\xE6\x97\xA5";  // 122 columns
  // 80 columns from column 9: 35 characters and a blank in the 71 cells of the first
  // row; the second row gets the other 51 cells: 25 characters and a blank. The last
  // character does not fit: the line covers the same cells as any other.
  std::vector<ScreenRun> runs = screen_runs(0, 9, suns, 25, 80, Charset::kUtf8);
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(0, runs[0].row);
  EXPECT_EQ(9, runs[0].column);
  EXPECT_EQ(suns.substr(0, 3 * 35) + " ", runs[0].cells);
  EXPECT_EQ(1, runs[1].row);
  EXPECT_EQ(0, runs[1].column);
  EXPECT_EQ(suns.substr(0, 3 * 25) + " ", runs[1].cells);
  // An even start fits them all: 36 in the first row, 25 in the second.
  runs = screen_runs(0, 8, suns, 25, 80, Charset::kUtf8);
  // Columns 8 to 79 are 72 cells, so 36 characters fill them exactly; the remaining 25 take 50
  // columns, and no blank is needed.
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(suns.substr(0, 3 * 36), runs[0].cells);
  EXPECT_EQ(suns.substr(0, 3 * 25), runs[1].cells);
  // A screen one column wide has room for none of them, and still ends.
  runs = screen_runs(0, 0, suns.substr(0, 6), 10, 1, Charset::kUtf8);
  // Two wide characters make four columns, hence four rows of one blank each.
  ASSERT_EQ(4u, runs.size());
  for (const ScreenRun& r : runs) EXPECT_EQ(" ", r.cells);
}

TEST(PositionedWrite, SavesUnwrapsMovesWritesAndRestores) {
  std::vector<ScreenRun> runs = {{4, 9, "abc"}, {5, 0, "de"}};
  // Runs count from zero, the terminal from one, so row 4, column 9 becomes 5;10. The literals are
  // split after \x1b because a hex escape would otherwise swallow the digit that follows.
  EXPECT_EQ("\x1b" "7\x1b[?7l\x1b[5;10Habc\x1b[6;1Hde\x1b[?7h\x1b" "8", positioned_write(runs));
  // With no runs, not even the save and restore sequences are sent.
  EXPECT_EQ("", positioned_write({}));
}

TEST(ParseCursorReport, ReadsRowAndColumnFromZero) {
  struct Case {
    const char* answer;
    bool ok;
    int row, column;
  } cases[] = {
      {"\x1b[5;10R", true, 4, 9},
      {"\x1b[1;1R", true, 0, 0},
      {"typed\x1b[24;80R", true, 23, 79},  // keys typed before the answer
      {"", false, 0, 0},
      {"\x1b[5R", false, 0, 0},
      {"\x1b[0;1R", false, 0, 0},
      {"\x1b[5;10", false, 0, 0},
      {"\x1b[5;10Rx", false, 0, 0},
      {"\x1b[;10R", false, 0, 0},
      {"\x1b[99999;1R", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.answer)));
    // No case expects -1, so a success that leaves either value unset fails the test.
    int row = -1, column = -1;
    EXPECT_EQ(c.ok, parse_cursor_report(c.answer, row, column));
    if (c.ok) {
      EXPECT_EQ(c.row, row);
      EXPECT_EQ(c.column, column);
    }
  }
}

class ProgressLineTest : public ::testing::Test {
 protected:
  // Runs after line_ is constructed, so these settings count only because ProgressLine asks the
  // platform when it is called.
  void SetUp() override {
    fake_.terminal = true;
    fake_.console_rows = 25;
    fake_.console_columns = 80;
  }
  std::string row(int r) const { return fake_.screen.at(static_cast<size_t>(r)); }

  FakePlatform fake_;
  // Built from fake_, which therefore has to be declared before it.
  ProgressLine line_{fake_, fake_};
};

TEST_F(ProgressLineTest, WritesAtTheSavedPlaceWithoutMovingTheCursor) {
  fake_.cursor_row = 10;
  fake_.cursor_column = 9;
  line_.savecursor();
  // curx holds the row and cury the column.
  EXPECT_EQ(10, line_.curx);
  EXPECT_EQ(9, line_.cury);
  fake_.cursor_row = 11;  // output went on meanwhile
  fake_.cursor_column = 0;
  const std::string text = std::string(100, 'a') + std::string(30, 'b');
  line_.printcdir(text);
  // Both rows go out in a single write.
  EXPECT_EQ(1, fake_.console_writes);
  EXPECT_EQ(std::string(9, ' ') + std::string(71, 'a'), row(10));
  EXPECT_EQ(std::string(29, 'a') + std::string(22, 'b') + std::string(29, ' '), row(11));
  EXPECT_EQ(11, fake_.cursor_row);
  EXPECT_EQ(0, fake_.cursor_column);
  EXPECT_TRUE(fake_.autowrap);
  EXPECT_FALSE(fake_.scrolled);
  EXPECT_EQ("", fake_.console_unknown);

  // A shorter text covers the longer one wholly.
  line_.printcdir("/x/");
  // The padding does the erasing: of the 119 blanks, 68 end row 10 and 51 clear the start of row
  // 11.
  EXPECT_EQ(std::string(9, ' ') + "/x/" + std::string(68, ' '), row(10));
  EXPECT_EQ(std::string(80, ' '), row(11));
}

TEST_F(ProgressLineTest, ANameCannotSteerTheTerminal) {
  fake_.cursor_row = 3;
  fake_.cursor_column = 9;
  line_.savecursor();
  // Set the title, clear the screen, move the cursor, with a backslash among them.
  line_.printcdir("/t/\x1b]0;owned\x07\x1b[2J\x1b[1;1H\r\n\\/");
  EXPECT_EQ("", fake_.console_unknown);
  // Control bytes appear as a backslash and three octal digits, and a backslash is doubled so that
  // the two cannot be confused. The escaped text takes 46 cells, leaving 25 of the 71.
  EXPECT_EQ(std::string(9, ' ') + "/t/\\033]0;owned\\007\\033[2J\\033[1;1H\\015\\012\\\\/" +
                std::string(25, ' '),
            row(3));
  EXPECT_EQ(3, fake_.cursor_row);
  EXPECT_EQ(9, fake_.cursor_column);
}

TEST_F(ProgressLineTest, HeadingOnTheLastRowScrollsNothing) {
  fake_.cursor_row = 24;
  fake_.cursor_column = 9;
  line_.savecursor();
  line_.printcdir(std::string(122, 'z'));
  // The 51 cells that do not fit are dropped, as a further row would scroll the screen.
  EXPECT_EQ(std::string(9, ' ') + std::string(71, 'z'), row(24));
  EXPECT_FALSE(fake_.scrolled);
  EXPECT_EQ(24, fake_.cursor_row);
  EXPECT_EQ(9, fake_.cursor_column);
}

TEST_F(ProgressLineTest, KeepsThePositionWhenTheTerminalDoesNotAnswer) {
  fake_.cursor_row = 7;
  fake_.cursor_column = 9;
  line_.savecursor();
  fake_.answers_cursor = false;
  fake_.cursor_row = 12;
  line_.savecursor();
  // The unanswered query leaves the earlier position in place, although the cursor is now on row
  // 12.
  EXPECT_EQ(7, line_.curx);
  EXPECT_EQ(9, line_.cury);
  EXPECT_EQ(80, line_.querycolumns());
}

TEST_F(ProgressLineTest, DoesNothingWithoutATerminal) {
  fake_.terminal = false;
  line_.savecursor();
  line_.printcdir("/a/");
  EXPECT_EQ(0, line_.querycolumns());
  EXPECT_EQ(0, fake_.console_writes);
  EXPECT_EQ("", fake_.output);
}

}  // namespace
}  // namespace zantor
