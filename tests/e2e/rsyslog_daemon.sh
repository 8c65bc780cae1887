# Debian's rsyslogd as a private daemon for the tests and the bench, to be sourced:
#   rsyslog_start DIR   writes DIR/rsyslog.conf (examples/rsyslog-zantor.conf with its
#                       socket at DIR/log.sock and its files in DIR/out/, plus the raw
#                       message and the parsed header fields), starts rsyslogd in the
#                       foreground (-n) in the background, and waits for its socket
#   rsyslog_stop DIR    stops it (SIGTERM), waits for it to end; its socket goes with it
#   rsyslog_wait DIR N [FILE]
#                       waits until DIR/out/FILE (raw.log) has N lines (60 s at most)
# Nothing of the system's own syslog is touched: no /dev/log (sysSock.use="off"), no
# rate limit, messages up to 64 KiB (zantor cuts its own at 8 KiB), files in DIR only.
# The daemon writes DIR/out/raw.log (each message as it came), fields.log (facility,
# severity, host, application, process and message id as rsyslog parsed them) and
# events.json (what mmjsonparse made of the JSON, as the recipe keeps it). With
# RSYSLOG_RECIPE_ONLY=1 at the start it writes events.json alone, as the recipe does.

rsyslog_recipe="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../examples" && pwd)/rsyslog-zantor.conf"

rsyslog_start() {
  local dir=$1
  mkdir -p "$dir/out" "$dir/spool"
  if [ ! -f "$dir/rsyslog.conf" ]; then
    local extra='/action(type="mmjsonparse"/a\  action(type="omfile" file="'"$dir"'/out/raw.log" template="zantor-raw")\n  action(type="omfile" file="'"$dir"'/out/fields.log" template="zantor-fields")'
    [ "${RSYSLOG_RECIPE_ONLY:-0}" = 1 ] && extra=""
    sed -e "s|/run/zantor/syslog.sock|$dir/log.sock|" -e "s|/var/log/zantor/|$dir/out/|" \
      -e "$extra" "$rsyslog_recipe" >"$dir/zantor.conf"
    cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir/spool" maxMessageSize="64k")
module(load="imuxsock" sysSock.use="off")
template(name="zantor-raw" type="string" string="%rawmsg%\n")
template(name="zantor-fields" type="string"
         string="%syslogfacility% %syslogseverity% %hostname% %app-name% %procid% %msgid%\n")
include(file="$dir/zantor.conf")
CONF
  fi
  rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >>"$dir/rsyslogd.out" 2>&1 &
  echo $! >"$dir/daemon.pid"
  local i
  for i in $(seq 100); do
    [ -S "$dir/log.sock" ] && return 0
    sleep 0.1
  done
  echo "rsyslogd did not make its socket: $(cat "$dir/rsyslogd.out")" >&2
  return 1
}

rsyslog_stop() {
  local dir=$1 pid
  pid=$(cat "$dir/daemon.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "$dir/daemon.pid"
}

rsyslog_wait() {
  local dir=$1 want=$2 file="$1/out/${3:-raw.log}" i
  for i in $(seq 600); do
    [ "$(wc -l <"$file" 2>/dev/null || echo 0)" -ge "$want" ] && return 0
    sleep 0.1
  done
  echo "rsyslogd wrote $(wc -l <"$file" 2>/dev/null) of $want messages" >&2
  return 1
}
