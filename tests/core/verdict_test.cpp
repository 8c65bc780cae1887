// The verdicts' lines, their summary, and the exit status of CHANGESTATUS n unexplained.
#include "core/verdict.h"

#include <gtest/gtest.h>

#include "core/changes.h"
#include "core/settings.h"

namespace zantor {
namespace {

TEST(VerdictTest, EachVerdictHasItsLine) {
  struct Case {
    ChangeVerdict verdict;
    const char* lines;
  } cases[] = {
      {{PackageVerdict::kNone, "", "", false, ""}, ""},
      {{PackageVerdict::kAsShipped, "foo", "2.0", false, ""}, "    package foo 2.0: as shipped\n"},
      {{PackageVerdict::kDiffers, "foo", "2.0", false, ""},
       "    package foo 2.0: differs from the package\n"},
      {{PackageVerdict::kConffileEdited, "foo", "2.0", false, ""},
       "    package foo 2.0: conffile, edited\n"},
      {{PackageVerdict::kRemoved, "foo", "", false, ""}, "    package foo: removed\n"},
      {{PackageVerdict::kStillListed, "foo", "2.0", false, ""},
       "    package foo 2.0: still lists it\n"},
      {{PackageVerdict::kNone, "", "", true, ""}, "    package database edited without an upgrade\n"},
      // The known manifest's line is the listing's.
      {{PackageVerdict::kNone, "", "", false, "/etc/golden.sha256"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.lines, verdict_lines(c.verdict));
}

TEST(VerdictTest, OnlyAsShippedAndKnownExplainAChange) {
  ChangeVerdicts verdicts;
  verdicts.judged = true;
  verdicts.added = {{PackageVerdict::kNone, "", "", false, "/m"}, {}};
  verdicts.deleted = {{PackageVerdict::kRemoved, "foo", "", false, ""}};
  verdicts.changed = {{PackageVerdict::kAsShipped, "foo", "2", false, ""},
                      {PackageVerdict::kConffileEdited, "foo", "2", false, ""},
                      {PackageVerdict::kAsShipped, "foo", "2", false, "/m"}};
  const VerdictSummary s = summarize(verdicts);
  EXPECT_EQ(6u, s.changes);
  EXPECT_EQ(2u, s.shipped);
  EXPECT_EQ(1u, s.known);
  EXPECT_EQ(3u, s.unexplained);
  EXPECT_EQ("Of 6 changes: 2 as shipped by packages, 1 known, 3 unexplained.\n", summary_line(s));
  EXPECT_EQ("Of 6 changes: 2 as shipped by packages, 4 unexplained.\n",
            summary_line({6, 2, 0, 4}));
}

TEST(VerdictTest, ChangeStatusUnexplainedCountsOnlyWhatNoVerdictExplains) {
  RunSettings settings;
  settings.changeStatus = 3;
  settings.changeStatusUnexplained = true;
  ChangeLists lists;
  lists.changedList = {FileEntry{}, FileEntry{}};
  const std::vector<SkippedPath> none;
  // Not judged (no PACKAGES): every change is unexplained.
  EXPECT_EQ(3, complete_run_status(settings, &lists, none));
  lists.verdicts.judged = true;
  lists.verdicts.changed = {{PackageVerdict::kAsShipped, "foo", "2", false, ""}};
  EXPECT_EQ(0, complete_run_status(settings, &lists, none));
  // A path not walked hides what changed there.
  EXPECT_EQ(3, complete_run_status(settings, &lists, {{"/t/d/", SkipKind::kNotWalked}}));
  lists.verdicts.changed[0].package = PackageVerdict::kConffileEdited;
  EXPECT_EQ(3, complete_run_status(settings, &lists, none));
  settings.changeStatusUnexplained = false;
  lists.verdicts.changed[0].package = PackageVerdict::kAsShipped;
  EXPECT_EQ(3, complete_run_status(settings, &lists, none));
}

}  // namespace
}  // namespace zantor
