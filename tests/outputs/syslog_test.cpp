#include "outputs/syslog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "config/config.h"
#include "fake/fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

constexpr const char* kSocket = "/run/test-log";

// The datagrams that reached the fake's socket, after `events` were delivered in order.
class SyslogTest : public ::testing::Test {
 protected:
  SyslogTest() { fake.sockets[kSocket]; }
  std::vector<std::string>& sent() { return fake.sockets[kSocket].datagrams; }
  FakePlatform fake;
  SyslogDestination destination{fake, fake, fake.host_name(), fake.process_id(), kSocket, 10};
};

TEST_F(SyslogTest, EachEventIsOneDatagramWithItsPriorityHeaderAndCookie) {
  const struct {
    EventKind kind;
    const char* header;
  } cases[] = {
      // authpriv (10) * 8 + notice (5) for the changes, + info (6) for the rest.
      {EventKind::kStart, "<86>1 2024-12-02T13:30:16Z testhost zantor 4242 start - @cee:"},
      {EventKind::kAdded, "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 added - @cee:"},
      {EventKind::kDeleted, "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 deleted - @cee:"},
      {EventKind::kChanged, "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 changed - @cee:"},
      {EventKind::kDuplicate, "<86>1 2024-12-02T13:30:16Z testhost zantor 4242 duplicate - @cee:"},
      {EventKind::kSkipped, "<86>1 2024-12-02T13:30:16Z testhost zantor 4242 skipped - @cee:"},
      {EventKind::kEnd, "<86>1 2024-12-02T13:30:16Z testhost zantor 4242 end - @cee:"},
      // zantor --follow's: a change as it is made is a notice, like a run's.
      {EventKind::kCreated, "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 created - @cee:"},
      {EventKind::kModified, "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 modified - @cee:"},
      {EventKind::kMoved, "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 moved - @cee:"},
      {EventKind::kAttributes, "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 attributes - @cee:"},
      {EventKind::kFollow, "<86>1 2024-12-02T13:30:16Z testhost zantor 4242 follow - @cee:"},
      {EventKind::kOverflow, "<86>1 2024-12-02T13:30:16Z testhost zantor 4242 overflow - @cee:"},
  };
  for (const auto& c : cases) ASSERT_FALSE(destination.deliver("{\"a\":1}", c.kind).failed());
  ASSERT_EQ(std::size(cases), sent().size());
  for (size_t i = 0; i < sent().size(); ++i)
    EXPECT_EQ(std::string(cases[i].header) + "{\"a\":1}", sent()[i]);
  EXPECT_EQ(1, fake.sockets[kSocket].connections);  // one connection for the run
}

TEST_F(SyslogTest, FacilityHostAndTimeComeFromTheirSources) {
  fake.host = "bad host";  // no RFC 5424 host name: the nil value
  fake.clock = 1700000000;
  SyslogDestination local7{fake, fake, fake.host_name(), fake.process_id(), kSocket, 23};
  ASSERT_FALSE(local7.deliver("{}", EventKind::kAdded).failed());
  fake.clock += 61;
  ASSERT_FALSE(local7.deliver("{}", EventKind::kEnd).failed());
  EXPECT_EQ((std::vector<std::string>{"<189>1 2023-11-14T22:13:20Z - zantor 4242 added - @cee:{}",
                                      "<190>1 2023-11-14T22:14:21Z - zantor 4242 end - @cee:{}"}),
            sent());
}

TEST(SyslogFacility, NamesInAnyCase) {
  EXPECT_EQ(0, syslog_facility("kern"));
  EXPECT_EQ(10, syslog_facility("AuthPriv"));
  EXPECT_EQ(11, syslog_facility("ftp"));
  EXPECT_EQ(16, syslog_facility("local0"));
  EXPECT_EQ(23, syslog_facility("LOCAL7"));
  for (const char* bad : {"", "local8", "authpriv ", "security", "10"})
    EXPECT_FALSE(syslog_facility(bad).has_value()) << bad;
}

TEST(CutEvent, KeepsWholeMembersAndSaysSo) {
  const std::string event =
      R"({"event":"added","run":"r1","host":"h","path":"a,\"}b","size":5,"attributes":"--a-",)"
      R"("previous":{"x":[1,2],"y":"}"},"z":7})";
  EXPECT_EQ(event, cut_event(event, event.size()));  // fits: as it is
  const struct {
    size_t limit;
    const char* cut;
  } cases[] = {
      {event.size() - 1,
       R"({"event":"added","run":"r1","host":"h","path":"a,\"}b","size":5,"attributes":"--a-",)"
       R"("z":7,"truncated":true})"},
      {81, R"({"event":"added","run":"r1","host":"h","path":"a,\"}b","size":5,"truncated":true})"},
      // A member that does not fit is left out; a later, shorter one may still be kept.
      {80, R"({"event":"added","run":"r1","host":"h","path":"a,\"}b","z":7,"truncated":true})"},
      {69, R"({"event":"added","run":"r1","path":"a,\"}b","z":7,"truncated":true})"},
      {60, R"({"event":"added","run":"r1","host":"h","truncated":true})"},
      {20, R"({"truncated":true})"},
      {0, R"({"truncated":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string cut = cut_event(event, c.limit);
    EXPECT_EQ(c.cut, cut);
    EXPECT_LE(cut.size(), std::max<size_t>(c.limit, 18));
  }
}

TEST(CutEvent, KeepsEventRunAndPathBeforeEarlierMembers) {
  const std::string big(100, 'x');
  const std::string event = R"({"host":")" + big + R"(","event":"end","run":"r","path":"p"})";
  EXPECT_EQ(R"({"event":"end","run":"r","path":"p","truncated":true})", cut_event(event, 80));
}

TEST_F(SyslogTest, ALongEventIsCutToTheDatagramLimitNeverDropped) {
  const std::string event =
      R"({"event":"added","run":"r","path":")" + std::string(9000, 'p') + R"(","size":1})";
  ASSERT_FALSE(destination.deliver(event, EventKind::kAdded).failed());
  ASSERT_EQ(1u, sent().size());
  EXPECT_EQ("<85>1 2024-12-02T13:30:16Z testhost zantor 4242 added - "
            R"(@cee:{"event":"added","run":"r","size":1,"truncated":true})",
            sent()[0]);
  // Exactly at the limit it goes whole; one byte more and it is cut.
  const std::string header = "<85>1 2024-12-02T13:30:16Z testhost zantor 4242 added - @cee:";
  const std::string pad = R"({"event":"added","p":")";
  for (size_t extra : {0, 1}) {
    const size_t fill = kSyslogMaxDatagram - header.size() - pad.size() - 2 + extra;
    const std::string fits = pad + std::string(fill, 'q') + "\"}";
    ASSERT_FALSE(destination.deliver(fits, EventKind::kAdded).failed());
    EXPECT_EQ(extra == 0 ? header + fits : header + R"({"event":"added","truncated":true})",
              sent().back());
  }
}

TEST_F(SyslogTest, AFullBufferIsWaitedForWithGrowingWaitsUpToItsBound) {
  // Full three times while the daemon does not read: waits of 1, 2 and 4 ms; a
  // shortage of buffers is slept through the same way.
  fake.sockets[kSocket].send_errors = {EAGAIN, ENOBUFS, EAGAIN};
  ASSERT_FALSE(destination.deliver("{}", EventKind::kAdded).failed());
  EXPECT_EQ(1u, sent().size());
  EXPECT_EQ(7u, fake.slept_ms);
  EXPECT_EQ(1u, std::count(fake.operations.begin(), fake.operations.end(), "sleep_ms"));
  // A daemon that reads ends each wait at once, and the next wait starts small again.
  fake.slept_ms = 0;
  fake.sockets[kSocket].wakes = true;
  fake.sockets[kSocket].send_errors = {EAGAIN, EAGAIN, EAGAIN};
  ASSERT_FALSE(destination.deliver("{}", EventKind::kAdded).failed());
  EXPECT_EQ(2u, sent().size());
  EXPECT_EQ(0u, fake.slept_ms);
  // A buffer that stays full: every wait taken, then the run fails naming the socket.
  fake.sockets[kSocket].wakes = false;
  fake.sockets[kSocket].send_errors.assign(1000, EAGAIN);
  Status s = destination.deliver("{}", EventKind::kAdded);
  EXPECT_EQ("\nError #11 (Resource temporarily unavailable) on syslog socket /run/test-log",
            s.text());
  EXPECT_EQ(kSyslogRetryMs, fake.slept_ms);
  EXPECT_EQ(2u, sent().size());
}

TEST_F(SyslogTest, ASocketGoneOrRefusingFailsAtOnce) {
  const struct {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    std::string text;
  } cases[] = {
      {"no socket", [](FakePlatform& f) { f.sockets.clear(); },
       "\nError #2 (No such file or directory) on syslog socket /run/test-log"},
      {"no daemon", [](FakePlatform& f) { f.sockets[kSocket].connect_error = ECONNREFUSED; },
       "\nError #111 (Connection refused) on syslog socket /run/test-log"},
      {"a stream socket", [](FakePlatform& f) { f.sockets[kSocket].connect_error = EPROTOTYPE; },
       "\nError #91 (Protocol wrong type for socket) on syslog socket /run/test-log"},
      {"too long", [](FakePlatform& f) { f.sockets[kSocket].max_datagram = 10; },
       "\nError #90 (Message too long) on syslog socket /run/test-log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fresh;
    fresh.sockets[kSocket];
    c.arrange(fresh);
    SyslogDestination d{fresh, fresh, fresh.host_name(), fresh.process_id(), kSocket, 10};
    EXPECT_EQ(c.text, d.deliver("{}", EventKind::kStart).text());
    EXPECT_EQ(0u, fresh.slept_ms);
  }
}

TEST_F(SyslogTest, ADaemonThatRestartedIsConnectedToAgainOnce) {
  ASSERT_FALSE(destination.deliver("{\"n\":1}", EventKind::kStart).failed());
  // The daemon went away and a new one listens at the path.
  fake.sockets[kSocket].send_errors = {ECONNREFUSED};
  ASSERT_FALSE(destination.deliver("{\"n\":2}", EventKind::kAdded).failed());
  EXPECT_EQ(2, fake.sockets[kSocket].connections);
  EXPECT_EQ(2u, sent().size());
  // Gone for good: the second refusal of one event ends the run.
  fake.sockets[kSocket].send_errors = {ECONNREFUSED, ECONNREFUSED};
  EXPECT_EQ("\nError #111 (Connection refused) on syslog socket /run/test-log",
            destination.deliver("{\"n\":3}", EventKind::kAdded).text());
  fake.sockets.clear();
  EXPECT_EQ("\nError #2 (No such file or directory) on syslog socket /run/test-log",
            destination.deliver("{\"n\":3}", EventKind::kAdded).text());
}

// A daemon that takes a datagram now and then, never so slowly that one datagram waits
// past kSyslogRetryMs, cannot hold the run beyond SYSLOGTIMEOUT: the last wait is cut
// to the deadline, and the next full buffer ends the run.
TEST_F(SyslogTest, ASlowReaderEndsTheRunAtTheOverallDeadline) {
  SyslogDestination slow{fake, fake, fake.host_name(), fake.process_id(), kSocket, 10, 5};
  FakePlatform::FakeSocket& socket = fake.sockets[kSocket];
  socket.wakes = true;
  socket.wake_after_ms = 500;  // each datagram after waits of 1 to 256 ms and one of 500
  for (int i = 0; i < 20; ++i) {
    socket.send_errors.insert(socket.send_errors.end(), 10, EAGAIN);
    socket.send_errors.push_back(0);
  }
  int delivered = 0;
  Status s;
  while (delivered < 20 && !(s = slow.deliver("{}", EventKind::kAdded)).failed()) ++delivered;
  EXPECT_EQ(
      "\nError #110 (Connection timed out) on syslog socket /run/test-log: the events were not "
      "delivered within 5 seconds (SYSLOGTIMEOUT)",
      s.text());
  // Four in 1011 ms of waits each; the fifth's last wait cut to end at the deadline, and
  // the sixth refused there.
  EXPECT_EQ(5, delivered);
  EXPECT_EQ(5000u, fake.slept_ms);
  EXPECT_EQ(5u, sent().size());
}

TEST(SyslogConfig, DirectivesAndTheirRefusals) {
  const struct {
    const char* text;
    bool syslog;
    const char* socket;
    int facility;
    const char* output;
    unsigned timeout = kSyslogDefaultTimeout;
  } cases[] = {
      {"", false, "/dev/log", 10, ""},
      {"SYSLOG\n", true, "/dev/log", 10, ""},
      {"syslog /run/my log\nSYSLOGFACILITY local3\n", true, "/run/my log", 19, ""},
      {"SysLogFacility LOCAL0\n", false, "/dev/log", 16, ""},
      {"SYSLOG /a\nSYSLOG\n", true, "/dev/log", 10, ""},  // the last line wins
      {"SYSLOGFACILITY local8\n", false, "/dev/log", 10,
       "\aLine 1: SYSLOGFACILITY needs one of kern, user, mail, daemon, auth, syslog, lpr, "
       "news, uucp, cron, authpriv, ftp, local0 to local7: 'SYSLOGFACILITY local8'\n"},
      {"SYSLOGX /a\n", false, "/dev/log", 10,
       "\aLine 1: Unknown configuration directive 'SYSLOGX /a'\n"},
      {"SYSLOGFACILITY\n", false, "/dev/log", 10,
       "\aLine 1: Unknown configuration directive 'SYSLOGFACILITY'\n"},
      {"SYSLOG\nsyslogtimeout 300\n", true, "/dev/log", 10, "", 300},
      {"SYSLOGTIMEOUT 1\nSYSLOGTIMEOUT 86400\n", false, "/dev/log", 10, "", 86400},
      {"SYSLOGTIMEOUT 0\n", false, "/dev/log", 10,
       "\aLine 1: SYSLOGTIMEOUT needs a number from 1 to 86400: 'SYSLOGTIMEOUT 0'\n"},
      {"SYSLOGTIMEOUT 86401\n", false, "/dev/log", 10,
       "\aLine 1: SYSLOGTIMEOUT needs a number from 1 to 86400: 'SYSLOGTIMEOUT 86401'\n"},
      {"SYSLOGTIMEOUT 1m\n", false, "/dev/log", 10,
       "\aLine 1: SYSLOGTIMEOUT needs a number from 1 to 86400: 'SYSLOGTIMEOUT 1m'\n"},
      {"SYSLOGTIMEOUT\n", false, "/dev/log", 10,
       "\aLine 1: Unknown configuration directive 'SYSLOGTIMEOUT'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakePlatform fake;
    RunPaths paths;
    paths.imagePath = "/opt/zantor/zantor.idx";
    RunSettings settings;
    ASSERT_FALSE(readconfig_text(c.text, fake, fake, fake, fake, paths, settings).failed());
    EXPECT_EQ(c.syslog, settings.syslog);
    EXPECT_EQ(c.socket, settings.syslogSocket);
    EXPECT_EQ(c.facility, settings.syslogFacility);
    EXPECT_EQ(c.timeout, settings.syslogTimeout);
    EXPECT_EQ(c.output, fake.output);
    EXPECT_EQ(c.output[0] == '\0' ? 0 : 1, settings.refusedLines);
  }
}

}  // namespace
}  // namespace zantor
