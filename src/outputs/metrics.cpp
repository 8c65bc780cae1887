#include "outputs/metrics.h"

#include <cstdio>

#include "core/settings.h"
#include "outputs/replace.h"
#include "text/display.h"

namespace zantor {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it does
// not begin with one (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8_sequence(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

void octal_escape(std::string& out, unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\%03o", byte);
  out += text;
}

void series(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::string& labels, std::string_view value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string metrics_label_value(std::string_view text) {
  const std::string seen = shown(text);
  std::string utf8;
  utf8.reserve(seen.size());
  for (size_t i = 0; i < seen.size();) {
    const size_t n = utf8_sequence(std::string_view(seen).substr(i));
    if (n == 0) {
      octal_escape(utf8, static_cast<unsigned char>(seen[i]));
      ++i;
    } else {
      utf8.append(seen, i, n);
      i += n;
    }
  }
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";  // shown() leaves none; the format's escape all the same
      continue;
    }
    out += c;
  }
  return out;
}

std::string metrics_text(const RunMetrics& m) {
  const std::string config = "config=\"" + metrics_label_value(m.configPath) + "\"";
  const std::string labels = "{" + config + "}";
  std::string out;
  series(out, "zantor_run_timestamp_seconds", "gauge",
         "When the last zantor run began, in seconds since 1970 (UTC).", labels,
         std::to_string(m.start));
  series(out, "zantor_run_success", "gauge",
         "1 when the last zantor run was complete (exit status 0 or CHANGESTATUS's), 0 when "
         "it failed.",
         labels, m.success ? "1" : "0");
  char duration[32];
  std::snprintf(duration, sizeof duration, "%llu.%03llu",
                static_cast<unsigned long long>(m.durationMs / 1000),
                static_cast<unsigned long long>(m.durationMs % 1000));
  series(out, "zantor_run_duration_seconds", "gauge", "How long the last zantor run took.", labels,
         duration);
  if (m.filesScanned)
    series(out, "zantor_files_scanned", "gauge",
           "The files and directories the last zantor run recorded.", labels,
           std::to_string(*m.filesScanned));
  if (m.changes) {
    out +=
        "# HELP zantor_changes The files the last zantor run listed as added, deleted or changed "
        "since the run before.\n"
        "# TYPE zantor_changes gauge\n";
    const struct {
      const char* kind;
      uint64_t count;
    } kinds[] = {{"added", m.changes->added},
                 {"deleted", m.changes->deleted},
                 {"changed", m.changes->changed}};
    for (const auto& k : kinds)
      out += "zantor_changes{" + config + ",kind=\"" + k.kind + "\"} " + std::to_string(k.count) +
             "\n";
  }
  if (m.pending)
    series(out, "zantor_pending_changes", "gauge",
           "The differences from the baseline that are not accepted yet.", labels,
           std::to_string(*m.pending));
  if (m.baselineTime)
    series(out, "zantor_baseline_timestamp_seconds", "gauge",
           "When the baseline was accepted, in seconds since 1970 (UTC).", labels,
           std::to_string(*m.baselineTime));
  return out;
}

Status writemetrics(ReportTargets& targets, OwnFiles& files, const std::string& path,
                    const RunMetrics& metrics) {
  const std::string dir = directory_of(path);
  const OutputTexts texts{"METRICS", shown(path), "on metrics file writing " + shown(path),
                          "on metrics file directory flush " + shown(dir.empty() ? "./" : dir),
                          "on metrics file renaming " + shown(path)};
  OutputTarget there;
  if (Status s = look_before_writing(targets, path, texts, there); s.failed()) return s;
  if (there.kind == FileKind::kOther)
    return Status::failure("\nMETRICS " + texts.shown_path +
                           " is not a regular file: the metrics file is replaced as a whole, "
                           "and only a regular file can be.");
  const unsigned permissions =
      there.kind == FileKind::kRegular ? there.permissions : kMetricsPermissions;
  const std::string text = metrics_text(metrics);
  return replace_output(files, path, permissions, texts,
                        [&text](OutputFile& file) { return file.write(text); });
}

}  // namespace zantor
