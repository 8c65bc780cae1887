#include "outputs/syslog.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/time.h"
#include "text/display.h"
#include "text/patmat.h"

namespace zantor {

namespace {

constexpr int kSeverityNotice = 5;
constexpr int kSeverityInfo = 6;
constexpr unsigned kLongestPause = 1000;  // ms

constexpr std::string_view kTruncated = "\"truncated\":true";

// The MSGID field: what the event tells.
const char* message_id(EventKind kind) {
  switch (kind) {
    case EventKind::kStart: return "start";
    case EventKind::kAdded: return "added";
    case EventKind::kDeleted: return "deleted";
    case EventKind::kChanged: return "changed";
    case EventKind::kDuplicate: return "duplicate";
    case EventKind::kSkipped: return "skipped";
    case EventKind::kEnd: return "end";
    case EventKind::kCreated: return "created";
    case EventKind::kModified: return "modified";
    case EventKind::kMoved: return "moved";
    case EventKind::kAttributes: return "attributes";
    case EventKind::kFollow: return "follow";
    case EventKind::kOverflow: return "overflow";
    case EventKind::kAccepted: return "accepted";
  }
  return "-";
}

// A header field of RFC 5424 (printable ASCII without the space, at most `longest`
// characters), or "-" when `text` is none.
std::string header_field(std::string_view text, size_t longest) {
  if (text.empty() || text.size() > longest) return "-";
  for (char c : text)
    if (c < 33 || c > 126) return "-";
  return std::string(text);
}

// The members of a JSON object, each as its text ("name":value), in order; empty when
// `object` is no object.
std::vector<std::string_view> members_of(std::string_view object) {
  std::vector<std::string_view> members;
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') return members;
  const size_t end = object.size() - 1;
  size_t start = 1;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 1; i < end; ++i) {
    const char c = object[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      members.push_back(object.substr(start, i - start));
      start = i + 1;
    }
  }
  if (end > start) members.push_back(object.substr(start, end - start));
  return members;
}

// Whether `member` is the one named `name` (a plain name, which needs no escape).
bool named(std::string_view member, std::string_view name) {
  return member.size() > name.size() + 2 && member[0] == '"' &&
         member.substr(1, name.size()) == name && member[name.size() + 1] == '"';
}

}  // namespace

std::string cut_event(std::string_view event, size_t limit) {
  if (event.size() <= limit) return std::string(event);
  const std::vector<std::string_view> members = members_of(event);
  // "{", the members kept each with its comma, the last member and "}".
  const size_t frame = 1 + kTruncated.size() + 1;
  size_t room = limit > frame ? limit - frame : 0;
  std::vector<bool> kept(members.size(), false);
  auto take = [&](size_t i) {
    if (!kept[i] && members[i].size() + 1 <= room) {
      kept[i] = true;
      room -= members[i].size() + 1;
    }
  };
  for (std::string_view first : {"event", "run", "path"})
    for (size_t i = 0; i < members.size(); ++i)
      if (named(members[i], first)) take(i);
  for (size_t i = 0; i < members.size(); ++i) take(i);
  std::string cut = "{";
  for (size_t i = 0; i < members.size(); ++i)
    if (kept[i]) cut.append(members[i]).append(",");
  cut.append(kTruncated).append("}");
  return cut;
}

SyslogDestination::SyslogDestination(WallClock& clock, LocalSockets& sockets, std::string_view host,
                                     int64_t process_id, std::string socket_path, int facility,
                                     unsigned timeout_seconds)
    : clock_(clock),
      sockets_(sockets),
      path_(std::move(socket_path)),
      facility_(facility),
      timeout_seconds_(timeout_seconds),
      host_(header_field(host, 255)),
      pid_(std::to_string(process_id)) {}

SyslogDestination::~SyslogDestination() = default;

Status SyslogDestination::failure(int err) const {
  return error(err, "on syslog socket " + shown(path_));
}

Status SyslogDestination::too_slow() const {
  return error(ETIMEDOUT,
               "on syslog socket " + shown(path_) + ": the events were not delivered within " +
                   std::to_string(timeout_seconds_) +
                   (timeout_seconds_ == 1 ? " second" : " seconds") + " (SYSLOGTIMEOUT)");
}

int SyslogDestination::connect() {
  int err = 0;
  socket_ = sockets_.connect_datagram(path_, err);
  return socket_ ? 0 : err;
}

std::string SyslogDestination::header(EventKind kind) {
  const int64_t now = clock_.now_utc();
  if (now != stamped_) {
    stamped_ = now;
    stamp_ = iso8601_from_seconds(now);
  }
  const int severity = is_change(kind) ? kSeverityNotice : kSeverityInfo;
  std::string text = "<";
  text.append(std::to_string(facility_ * 8 + severity)).append(">1 ");
  text.append(stamp_).append(" ").append(host_).append(" zantor ").append(pid_);
  text.append(" ").append(message_id(kind)).append(" - @cee:");
  return text;
}

Status SyslogDestination::deliver(std::string_view event, EventKind kind) {
  if (!deadline_) deadline_ = clock_.steady_ms() + uint64_t{timeout_seconds_} * 1000u;
  if (!socket_)
    if (int err = connect(); err != 0) return failure(err);
  std::string datagram = header(kind);
  datagram.append(cut_event(event, kSyslogMaxDatagram - datagram.size()));
  bool reconnected = false;
  unsigned waited = 0;  // the time the waits below were given, in all
  unsigned pause = 1;
  for (;;) {
    const int err = socket_->send(datagram);
    if (err == 0) return Status::ok();
    if ((err == ECONNREFUSED || err == ENOTCONN) && !reconnected) {
      // The daemon went away since the connection: a new one may be at the path.
      reconnected = true;
      if (int again = connect(); again != 0) return failure(again);
      continue;
    }
    if ((err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) || waited >= kSyslogRetryMs)
      return failure(err);
    // Only a full buffer makes the events slow: the clock is read only then.
    const uint64_t now = clock_.steady_ms();
    if (now >= *deadline_) return too_slow();
    const unsigned wait = static_cast<unsigned>(
        std::min<uint64_t>(std::min(pause, kSyslogRetryMs - waited), *deadline_ - now));
    waited += wait;
    if (err == ENOBUFS) {
      // The system is short of memory for buffers: no socket tells when that ends.
      clock_.sleep_ms(wait);
    } else if (int w = socket_->wait_writable(wait); w == 0) {
      // The daemon read: try again at once, and wait little if that fails too.
      pause = 1;
      continue;
    } else if (w != ETIMEDOUT) {
      return failure(w);
    }
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace zantor
