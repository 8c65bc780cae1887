// The metrics file: its exact text, the escaping of the configuration's path as a label
// value, and how it replaces the file before it.
#include <gtest/gtest.h>

#include "fake/fake_platform.h"
#include "outputs/metrics.h"

namespace zantor {
namespace {

using testing::FakePlatform;

TEST(Metrics, EverySeriesWithHelpTypeAndTheConfigLabel) {
  RunMetrics m;
  m.configPath = "/etc/zantor/zantor.cfg";
  m.start = 1798996676;
  m.durationMs = 61042;
  m.success = true;
  m.filesScanned = 1200345;
  m.changes = RunMetrics::Changes{3, 0, 12};
  m.pending = 15;
  m.baselineTime = 1798000000;
  const std::string c = "{config=\"/etc/zantor/zantor.cfg\"}";
  EXPECT_EQ(
      "# HELP zantor_run_timestamp_seconds When the last zantor run began, in seconds since "
      "1970 (UTC).\n"
      "# TYPE zantor_run_timestamp_seconds gauge\n"
      "zantor_run_timestamp_seconds" + c + " 1798996676\n"
      "# HELP zantor_run_success 1 when the last zantor run was complete (exit status 0 or "
      "CHANGESTATUS's), 0 when it failed.\n"
      "# TYPE zantor_run_success gauge\n"
      "zantor_run_success" + c + " 1\n"
      "# HELP zantor_run_duration_seconds How long the last zantor run took.\n"
      "# TYPE zantor_run_duration_seconds gauge\n"
      "zantor_run_duration_seconds" + c + " 61.042\n"
      "# HELP zantor_files_scanned The files and directories the last zantor run recorded.\n"
      "# TYPE zantor_files_scanned gauge\n"
      "zantor_files_scanned" + c + " 1200345\n"
      "# HELP zantor_changes The files the last zantor run listed as added, deleted or "
      "changed since the run before.\n"
      "# TYPE zantor_changes gauge\n"
      "zantor_changes{config=\"/etc/zantor/zantor.cfg\",kind=\"added\"} 3\n"
      "zantor_changes{config=\"/etc/zantor/zantor.cfg\",kind=\"deleted\"} 0\n"
      "zantor_changes{config=\"/etc/zantor/zantor.cfg\",kind=\"changed\"} 12\n"
      "# HELP zantor_pending_changes The differences from the baseline that are not accepted "
      "yet.\n"
      "# TYPE zantor_pending_changes gauge\n"
      "zantor_pending_changes" + c + " 15\n"
      "# HELP zantor_baseline_timestamp_seconds When the baseline was accepted, in seconds "
      "since 1970 (UTC).\n"
      "# TYPE zantor_baseline_timestamp_seconds gauge\n"
      "zantor_baseline_timestamp_seconds" + c + " 1798000000\n",
      metrics_text(m));
}

TEST(Metrics, WhatTheRunDoesNotKnowIsLeftOut) {
  // A run that failed before its walk ended: how it ended, and nothing it did not count.
  RunMetrics m;
  m.configPath = "z.cfg";
  m.start = 5;
  m.durationMs = 7;
  const std::string text = metrics_text(m);
  EXPECT_NE(std::string::npos, text.find("\nzantor_run_success{config=\"z.cfg\"} 0\n"));
  EXPECT_NE(std::string::npos, text.find("\nzantor_run_duration_seconds{config=\"z.cfg\"} 0.007\n"));
  for (const char* absent : {"zantor_files_scanned", "zantor_changes", "zantor_pending_changes",
                             "zantor_baseline_timestamp_seconds"})
    EXPECT_EQ(std::string::npos, text.find(absent)) << absent;
}

TEST(Metrics, TheConfigurationsPathIsALabelValueOfWellFormedUtf8) {
  const struct {
    std::string path;
    std::string label;
  } cases[] = {
      {"/etc/zantor.cfg", "/etc/zantor.cfg"},
      {"/srv/\"quoted\" name.cfg", "/srv/\\\"quoted\\\" name.cfg"},
      // A backslash is two as shown(), each escaped: the value reads "a\\b".
      {"a\\b", "a\\\\\\\\b"},
      // A line break and an escape are shown() as octal; the backslash then escaped.
      {"a\nb\x1b", "a\\\\012b\\\\033"},
      {"caf\xc3\xa9.cfg", "caf\xc3\xa9.cfg"},
      // Bytes that are not UTF-8: a lone continuation, a cut sequence, an overlong form,
      // a surrogate.
      {"x\x80y", "x\\\\200y"},
      {"x\xe2\x82", "x\\\\342\\\\202"},
      {"\xc0\xaf", "\\\\300\\\\257"},
      {"\xed\xa0\x80", "\\\\355\\\\240\\\\200"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.label, metrics_label_value(c.path)) << c.path;
}

TEST(Metrics, TheFileIsReplacedInOneStepAndANewOneIsReadableByTheExporter) {
  FakePlatform fake;
  fake.add_dir("/var/lib/node");
  RunMetrics m;
  m.configPath = "/etc/z.cfg";
  ASSERT_FALSE(writemetrics(fake, fake, "/var/lib/node/zantor.prom", m).failed());
  EXPECT_EQ(metrics_text(m), fake.bytes_of("/var/lib/node/zantor.prom"));
  EXPECT_EQ(0644u, fake.nodes.at("/var/lib/node/zantor.prom").mode & 0777);
  const size_t nodes = fake.nodes.size();

  // One that is there keeps its mode; nothing else is left beside it.
  fake.nodes.at("/var/lib/node/zantor.prom").mode = 0640;
  m.success = true;
  ASSERT_FALSE(writemetrics(fake, fake, "/var/lib/node/zantor.prom", m).failed());
  EXPECT_EQ(metrics_text(m), fake.bytes_of("/var/lib/node/zantor.prom"));
  EXPECT_EQ(0640u, fake.nodes.at("/var/lib/node/zantor.prom").mode & 0777);
  EXPECT_EQ(nodes, fake.nodes.size());

  // Another user's file, a FIFO or a link is neither written nor replaced.
  fake.nodes.at("/var/lib/node/zantor.prom").other_owner = true;
  const Status theirs = writemetrics(fake, fake, "/var/lib/node/zantor.prom", m);
  ASSERT_TRUE(theirs.failed());
  EXPECT_NE(std::string::npos, theirs.text().find("METRICS /var/lib/node/zantor.prom is refused"))
      << theirs.text();
  fake.add_fifo("/var/lib/node/fifo.prom");
  const Status fifo = writemetrics(fake, fake, "/var/lib/node/fifo.prom", m);
  ASSERT_TRUE(fifo.failed());
  EXPECT_EQ("\nMETRICS /var/lib/node/fifo.prom is not a regular file: the metrics file is "
            "replaced as a whole, and only a regular file can be.",
            fifo.text());
}

}  // namespace
}  // namespace zantor
