// METRICS on real trees, read as Prometheus reads them: a real node_exporter, started on a
// loopback port with its textfile collector alone over the metrics file's directory,
// serves every series after a complete run and after a failed one, with no scrape error;
// promtool finds the file sound, and the alerting rules of examples/zantor.rules.yml load
// and fire as they say (promtool's rule tests). Skipped, with a message, where the
// Debian packages prometheus-node-exporter or prometheus are not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* kPromtool = "/usr/bin/promtool";

bool installed(const char* program) { return ::access(program, X_OK) == 0; }

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The body of GET /metrics on 127.0.0.1:`port`, or nothing when it cannot be had.
std::optional<std::string> scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      std::string response;
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, n);
      const size_t end = response.find("\r\n\r\n");
      if (response.starts_with("HTTP/1.") && response.find(" 200 ") < end &&
          end != std::string::npos)
        body = response.substr(end + 4);
    }
  }
  ::close(fd);
  return body;
}

// The samples of an exposition, "NAME{LABELS}" to the value; the HELP and TYPE lines of
// each name apart.
struct Exposition {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
};
Exposition parse(const std::string& text) {
  Exposition e;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      e.types[name] = type;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    e.samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return e;
}

class MetricsEndToEnd : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!installed(kNodeExporter) || !installed(kPromtool))
      GTEST_SKIP() << "prometheus-node-exporter or promtool (package prometheus) is not "
                      "installed: tools/deps.sh installs them";
    make_dirs(path("t/sub"));
    make_dirs(path("textfile"));
    write_bytes(path("t/a.txt"), "alpha");
    write_bytes(path("t/sub/b.txt"), "beta");
  }
  void TearDown() override {
    if (exporter_ > 0) {
      ::kill(exporter_, SIGTERM);
      int status = 0;
      ::waitpid(exporter_, &status, 0);
    }
    TempDirTest::TearDown();
  }

  // Starts the node exporter with its textfile collector alone over textfile/, and waits
  // until it answers.
  void start_exporter() {
    for (int attempt = 0; attempt < 5 && exporter_ <= 0; ++attempt) {
      port_ = free_port();
      const std::string log = path("exporter.log");
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const pid_t pid = spawn_program(
          kNodeExporter,
          {"--web.listen-address=127.0.0.1:" + std::to_string(port_),
           "--collector.disable-defaults", "--collector.textfile",
           "--collector.textfile.directory=" + path("textfile")},
          dir_, fd, fd);
      ::close(fd);
      for (int i = 0; i < 100; ++i) {
        if (scrape(port_)) {
          exporter_ = pid;
          return;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // the port was taken
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (exporter_ <= 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    ASSERT_GT(exporter_, 0) << read_bytes(path("exporter.log"));
  }

  // promtool's verdict on the metrics file: 0 when it is sound, its lint messages else.
  RunResult promtool_check_metrics() {
    return run_program("/bin/sh",
                       {"-c", std::string(kPromtool) + " check metrics < '" +
                                  path("textfile/zantor.prom") + "'"},
                       dir_);
  }

  pid_t exporter_ = -1;
  int port_ = -1;
};

TEST_F(MetricsEndToEnd, TheNodeExporterServesEverySeriesAfterACompleteAndAFailedRun) {
  start_exporter();
  // A configuration file whose name needs escaping as a label value.
  const std::string cfg_name = "zantor \"nightly\".cfg";
  const std::string label = "config=\"" + path("zantor \\\"nightly\\\".cfg") + "\"";
  const std::string text = "SCAN " + path("t") + "/*\nDBNAME " + path("z.idx") +
                           "\nCHANGESTATUS 3\nMETRICS " + path("textfile/zantor.prom") + "\n";
  const std::string cfg = config(text, cfg_name);
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  write_bytes(path("t/c.txt"), "gamma");
  write_bytes(path("t/a.txt"), "alpha, longer");
  ASSERT_EQ(0, ::unlink(path("t/sub/b.txt").c_str()));

  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(3, run_zantor({cfg}, dir_).status);
  EXPECT_EQ(0644u, mode_of(path("textfile/zantor.prom")));
  const RunResult check = promtool_check_metrics();
  EXPECT_EQ(0, check.status) << check.out << check.err;
  EXPECT_EQ("", check.out + check.err);

  const auto served = [&] {
    std::optional<std::string> body = scrape(port_);
    EXPECT_TRUE(body.has_value());
    return parse(body.value_or(""));
  };
  Exposition good = served();
  EXPECT_EQ(0, good.samples.at("node_textfile_scrape_error")) << read_bytes(path("exporter.log"));
  const double now = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_NEAR(now, good.samples.at("zantor_run_timestamp_seconds{" + label + "}"), 2);
  EXPECT_EQ(1, good.samples.at("zantor_run_success{" + label + "}"));
  EXPECT_LE(0, good.samples.at("zantor_run_duration_seconds{" + label + "}"));
  EXPECT_GT(60, good.samples.at("zantor_run_duration_seconds{" + label + "}"));
  EXPECT_EQ(2, good.samples.at("zantor_files_scanned{" + label + "}"));  // a.txt, c.txt
  EXPECT_EQ(1, good.samples.at("zantor_changes{" + label + ",kind=\"added\"}"));
  EXPECT_EQ(1, good.samples.at("zantor_changes{" + label + ",kind=\"deleted\"}"));
  EXPECT_EQ(1, good.samples.at("zantor_changes{" + label + ",kind=\"changed\"}"));
  for (const char* name : {"zantor_run_timestamp_seconds", "zantor_run_success",
                           "zantor_run_duration_seconds", "zantor_files_scanned",
                           "zantor_changes"})
    EXPECT_EQ("gauge", good.types[name]) << name;

  // A run that fails once its changes are listed (its events cannot be written): how it
  // ended, and what it counted.
  write_bytes(path("t/d.txt"), "delta");
  write_bytes(cfg.substr(1), text + "EVENTLOG " + path("no/such/dir/events.jsonl") + "\n");
  ASSERT_EQ(1, run_zantor({cfg}, dir_).status);
  EXPECT_EQ(0, promtool_check_metrics().status);
  Exposition failed = served();
  EXPECT_EQ(0, failed.samples.at("node_textfile_scrape_error"));
  EXPECT_LE(good.samples.at("zantor_run_timestamp_seconds{" + label + "}"),
            failed.samples.at("zantor_run_timestamp_seconds{" + label + "}"));
  EXPECT_EQ(0, failed.samples.at("zantor_run_success{" + label + "}"));
  EXPECT_EQ(1, failed.samples.count("zantor_run_duration_seconds{" + label + "}"));
  EXPECT_EQ(3, failed.samples.at("zantor_files_scanned{" + label + "}"));
  EXPECT_EQ(1, failed.samples.at("zantor_changes{" + label + ",kind=\"added\"}"));
  EXPECT_EQ(0, failed.samples.at("zantor_changes{" + label + ",kind=\"deleted\"}"));
  EXPECT_EQ(0, failed.samples.at("zantor_changes{" + label + ",kind=\"changed\"}"));

  // A run whose configuration has errors ends before its walk: it says how it ended, and
  // counts nothing.
  write_bytes(cfg.substr(1), text + "SACN " + path("t") + "/*\n");
  ASSERT_EQ(1, run_zantor({cfg}, dir_).status);
  EXPECT_EQ(0, promtool_check_metrics().status);
  Exposition early = served();
  EXPECT_EQ(0, early.samples.at("node_textfile_scrape_error"));
  EXPECT_EQ(0, early.samples.at("zantor_run_success{" + label + "}"));
  EXPECT_EQ(0, early.samples.count("zantor_files_scanned{" + label + "}"));
  EXPECT_EQ(0, early.samples.count("zantor_changes{" + label + ",kind=\"added\"}"));
  EXPECT_EQ(std::vector<std::string>{"zantor.prom"}, list_dir(path("textfile")));
}

TEST_F(MetricsEndToEnd, TheAlertingRulesLoadAndFireAsTheySay) {
  const std::string rules = std::string(ZANTOR_SOURCE_DIR) + "/examples/zantor.rules.yml";
  const RunResult check = run_program(kPromtool, {"check", "rules", rules}, dir_);
  EXPECT_EQ(0, check.status) << check.out << check.err;
  // Three configurations scraped every hour for two days: one that runs every day and
  // succeeds, one whose last run failed, one that stopped after its first run; and
  // pending changes that are accepted on the second day.
  write_bytes(path("rules_test.yml"), R"(rule_files:
  - )" + rules + R"(
evaluation_interval: 1h
tests:
  - interval: 1h
    input_series:
      - series: 'zantor_run_success{config="/etc/daily.cfg"}'
        values: '1x48'
      - series: 'zantor_run_timestamp_seconds{config="/etc/daily.cfg"}'
        values: '0x23 86400x24 172800'
      - series: 'zantor_run_success{config="/etc/failed.cfg"}'
        values: '1x23 0x24'
      - series: 'zantor_run_timestamp_seconds{config="/etc/failed.cfg"}'
        values: '0x23 86400x24'
      - series: 'zantor_run_success{config="/etc/stopped.cfg"}'
        values: '1x48'
      - series: 'zantor_run_timestamp_seconds{config="/etc/stopped.cfg"}'
        values: '0x48'
      - series: 'zantor_pending_changes{config="/etc/daily.cfg"}'
        values: '0x23 2x12 0x12'
    alert_rule_test:
      - eval_time: 23h
        alertname: ZantorNoSuccessfulRun
        exp_alerts: []
      - eval_time: 25h
        alertname: ZantorNoSuccessfulRun
        exp_alerts:
          - exp_labels: {severity: warning, config: /etc/failed.cfg}
            exp_annotations:
              summary: 'zantor: no successful run of /etc/failed.cfg on '
              description: 'The last run of zantor with /etc/failed.cfg failed, or none has been made for 26 hours (cron or the timer stopped): changes to the trees it watches go unseen. Its output (the cron mail, the journal) says why.'
      - eval_time: 27h
        alertname: ZantorNoSuccessfulRun
        exp_alerts:
          - exp_labels: {severity: warning, config: /etc/failed.cfg}
            exp_annotations:
              summary: 'zantor: no successful run of /etc/failed.cfg on '
              description: 'The last run of zantor with /etc/failed.cfg failed, or none has been made for 26 hours (cron or the timer stopped): changes to the trees it watches go unseen. Its output (the cron mail, the journal) says why.'
          - exp_labels: {severity: warning, config: /etc/stopped.cfg}
            exp_annotations:
              summary: 'zantor: no successful run of /etc/stopped.cfg on '
              description: 'The last run of zantor with /etc/stopped.cfg failed, or none has been made for 26 hours (cron or the timer stopped): changes to the trees it watches go unseen. Its output (the cron mail, the journal) says why.'
      - eval_time: 22h
        alertname: ZantorPendingChanges
        exp_alerts: []
      - eval_time: 30h
        alertname: ZantorPendingChanges
        exp_alerts:
          - exp_labels: {severity: warning, config: /etc/daily.cfg}
            exp_annotations:
              summary: 'zantor: 2 changes of /etc/daily.cfg wait on '
              description: '2 differences from the baseline of /etc/daily.cfg are not accepted yet. Review them with `zantor --pending @/etc/daily.cfg` and accept what is expected with `zantor --accept`.'
      - eval_time: 40h
        alertname: ZantorPendingChanges
        exp_alerts: []
)");
  const RunResult test = run_program(kPromtool, {"test", "rules", path("rules_test.yml")}, dir_);
  EXPECT_EQ(0, test.status) << test.out << test.err;
}


// Without the exporter: what a run does when its metrics file cannot be written.
class MetricsRunTest : public TempDirTest {};

TEST_F(MetricsRunTest, AFileThatCannotBeWrittenFailsTheRunAfterItsImageIsInPlace) {
  make_dirs(path("t"));
  write_bytes(path("t/a.txt"), "alpha");
  const std::string text =
      "SCAN " + path("t") + "/*\nDBNAME " + path("z.idx") + "\nCHANGESTATUS 3\n";
  ASSERT_EQ(0, run_zantor({config(text)}, dir_).status);
  write_bytes(path("t/b.txt"), "beta");
  const std::string cfg = config(text + "METRICS " + path("none/zantor.prom") + "\n");
  const RunResult r = run_zantor({cfg}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\nError #2 (No such file or directory) on metrics file writing " +
                              path("none/zantor.prom") +
                              "\nThe new image is in place: the next run compares with it, and "
                              "does not list these changes again."))
      << r.out;
  EXPECT_EQ(1, count_of(r.out, "  Added: "));
  // The image took the change: the next run lists nothing.
  const RunResult next = run_zantor({config(text)}, dir_);
  EXPECT_EQ(0, next.status) << next.out;
  EXPECT_EQ(0, count_of(next.out, "  Added: "));
}

TEST_F(MetricsRunTest, AFifoIsNeitherWrittenNorReplaced) {
  make_dirs(path("t"));
  make_dirs(path("m"));
  ASSERT_EQ(0, ::mkfifo(path("m/fifo.prom").c_str(), 0600));
  const RunResult r = run_zantor(
      {config("SCAN " + path("t") + "/*\nDBNAME " + path("z.idx") + "\nMETRICS " +
              path("m/fifo.prom") + "\n")},
      dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\nMETRICS " + path("m/fifo.prom") +
                              " is not a regular file: the metrics file is replaced as a whole, "
                              "and only a regular file can be.\nThe new image is in place: the "
                              "next run compares with it, and does not list these changes again."))
      << r.out;
  EXPECT_EQ(std::vector<std::string>{"fifo.prom"}, list_dir(path("m")));
}

}  // namespace
}  // namespace zantor::e2e
