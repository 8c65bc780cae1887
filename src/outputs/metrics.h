// The run's metrics (METRICS): the Prometheus text exposition format, for node_exporter's
// textfile collector, written after every run that read its configuration, whether it
// succeeded or not. The file is replaced in one step (outputs/replace), so that a scrape
// finds the last run's file or the whole new one, never half of one.
//
// Each series has its HELP and TYPE lines and the label config="PATH", the configuration
// file as the run was given it (metrics_label_value()):
//   zantor_run_timestamp_seconds       when the run began, seconds since 1970 (UTC)
//   zantor_run_success                 1 after a complete run (status 0 or CHANGESTATUS's),
//                                      0 after a failure
//   zantor_run_duration_seconds        from start-up to the writing of the file
//   zantor_files_scanned               the entries of the current image, once the walk and
//                                      the checksum pass were done; absent before
//   zantor_changes{kind="added|deleted|changed"}
//                                      the files listed, once change detection was done
//                                      (0 on a first run, which lists none); absent before
//   zantor_pending_changes             what differs from the baseline and is not accepted
//                                      yet; only when the run knows it
//   zantor_baseline_timestamp_seconds  when the baseline was made; only when the run knows it
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

// The permissions of a metrics file the run makes: 0644.
inline constexpr unsigned kMetricsPermissions = 0644;

// What a run hands the writer. Every optional that is unset leaves its series out.
struct RunMetrics {
  std::string configPath;
  int64_t start = 0;         // seconds since the epoch, UTC
  uint64_t durationMs = 0;   // milliseconds, from the steady clock
  bool success = false;
  std::optional<uint64_t> filesScanned;
  struct Changes {
    uint64_t added = 0;
    uint64_t deleted = 0;
    uint64_t changed = 0;  // files, not the pairs' two lines
  };
  std::optional<Changes> changes;
  std::optional<uint64_t> pending;       // the pending list's length, with a baseline
  std::optional<int64_t> baselineTime;   // the baseline's date, seconds since the epoch
};

// `text` as a label value between the double quotes: shown() first, so that control
// characters and the characters that steer a terminal read as escapes, then every byte
// that is not part of well-formed UTF-8 (which the format requires) as a backslash and
// three octal digits, as shown() writes a control byte; then the format's own escapes,
// the backslash as "\\" and the double quote as "\"" (no line break is left by then).
std::string metrics_label_value(std::string_view text);

// The whole file for `metrics`, its series in the order above.
std::string metrics_text(const RunMetrics& metrics);

// Writes the file at `path`: looked at by the rule for outputs first, then replaced in one
// step, a new file keeping the permissions of the one it replaces. A first one is readable
// by everyone (kMetricsPermissions): the node exporter reads it as a user of its own and
// serves what it holds to whoever scrapes it. Anything but a regular file or nothing at `path` (a FIFO, a device, a
// directory) is refused: the collector reads files of a directory, nothing else.
Status writemetrics(ReportTargets& targets, OwnFiles& files, const std::string& path,
                    const RunMetrics& metrics);

}  // namespace zantor
