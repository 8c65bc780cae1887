// The run's events for the system log (SYSLOG): one RFC 5424 datagram per event, sent to
// a local syslog socket (/dev/log unless the line names another), its message the event's
// JSON object after the "@cee:" cookie that rsyslog's mmjsonparse and journald read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "outputs/events.h"
#include "platform/platform.h"

namespace zantor {

// The longest datagram sent, header included: 8 KiB, rsyslog's default maximum message
// size, so that a daemon left at its defaults gets every event whole and parsable. A
// longer event is cut (cut_event()); none is dropped.
inline constexpr size_t kSyslogMaxDatagram = 8192;

// How long one datagram waits in all while the socket's buffer stays full: about 4
// seconds, in waits for room that double from 1 ms up to 1 s each (a wait that ends
// because the daemon read counts whole, and the next is 1 ms again). Then the run fails.
inline constexpr unsigned kSyslogRetryMs = 4000;

// `event`, a JSON object, as it is when it holds at most `limit` bytes; otherwise cut at
// a boundary between two of its members: whole members are kept in their order, as many
// as fit beside a last member "truncated":true (the event's "event", "run" and "path"
// chosen before the others), and the rest left out.
std::string cut_event(std::string_view event, size_t limit);

// Sends each event, as it comes, to the syslog socket at `socket_path` with the facility
// `facility`: severity notice (5) for an added, deleted or changed file, info (6) for the
// rest. Connects at the first event. A full buffer is waited for (kSyslogRetryMs), within
// `timeout_seconds` from the first event for all of them; a socket that is gone, refuses,
// stays full, or takes the events too slowly fails the run with "on syslog socket PATH".
// A daemon that restarted since the connection is connected to again, once per event.
class SyslogDestination final : public EventDestination {
 public:
  // `host` and `process_id` are the machine's name and the process's identifier, as the
  // header gives them.
  SyslogDestination(WallClock& clock, LocalSockets& sockets, std::string_view host,
                    int64_t process_id, std::string socket_path, int facility,
                    unsigned timeout_seconds = kSyslogDefaultTimeout);
  ~SyslogDestination() override;
  Status deliver(std::string_view event, EventKind kind) override;

 private:
  Status failure(int err) const;
  Status too_slow() const;
  int connect();
  // The header up to and including the cookie, for an event of `kind` sent now.
  std::string header(EventKind kind);

  WallClock& clock_;
  LocalSockets& sockets_;
  std::string path_;
  int facility_;
  unsigned timeout_seconds_;
  std::optional<uint64_t> deadline_;  // steady_ms(), set at the first event
  std::string host_;  // the HOSTNAME field: the host's name, or "-"
  std::string pid_;
  std::unique_ptr<DatagramSocket> socket_;
  int64_t stamped_ = -1;  // the second `stamp_` shows
  std::string stamp_;
};

}  // namespace zantor
