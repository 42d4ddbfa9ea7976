#!/usr/bin/env bash
# winhost.exe under Wine against the native exchange simulator.
#
#   winhost_test.sh collect|hangup|command tcp|com WORKDIR WINHOST_DIR WINEPREFIX PBXSIM...
#
# WINHOST_DIR holds winhost.exe and pbxdriver.dll; both are copied into a
# fresh WORKDIR, so that the driver's daily trace file (written beside the
# executable) is this test's alone. PBXSIM is one or more candidate paths of
# the native pbxsim; the first that exists is used, and with none the test is
# skipped (exit 77), never passed.
#
# collect: the simulator sends N generated records; the CSV must equal the
#   simulator's outgoing calls, the trace must hold exactly the records, and
#   Ctrl+C (SIGINT, which Wine turns into CTRL_C_EVENT) must end the host.
# hangup: the exchange closes the connection after its last record.
# formula: records whose extension or number a spreadsheet would take for a
#   formula are written with a leading apostrophe, as pbxhost's CSV has them.
# command: a permit, a bar, a change the exchange refuses and bad lines (a
#   bad character, a line longer than 255 bytes, a NUL byte: each refused
#   whole, the lines after it read on); the results file, the simulator's
#   category dump and the log must agree.
# tcp reaches the simulator through its TCP port, com through a COM port that
# the Wine prefix maps to the simulator's pseudo-terminal.
set -euo pipefail

mode=$1 channel=$2 work=$3 winhost_dir=$4
export WINEPREFIX=$5 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=
shift 5
pbxsim=
for candidate in "$@"; do
  if [ -x "$candidate" ]; then pbxsim=$(realpath "$candidate"); break; fi
done
if [ -z "$pbxsim" ]; then
  echo "SKIPPED: no native pbxsim at: $* (build the debug preset first: tools/test.d/10-native.sh)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
cp "$winhost_dir/winhost.exe" "$winhost_dir/pbxdriver.dll" "$work/"
cd "$work"

sim_pid= host_pid= com_link=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$com_link" ]; then rm -f "$com_link"; fi
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  for f in host.out sim.out; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
  done
  exit 1
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Starts the simulator with the given options; sets sim_pid and the channel
# argument for winhost.
start_simulator() {
  if [ "$channel" = tcp ]; then
    "$pbxsim" --tcp 0 --ready-file sim.ready "$@" > sim.out 2>&1 &
  else
    "$pbxsim" --pty --ready-file sim.ready "$@" > sim.out 2>&1 &
  fi
  sim_pid=$!
  wait_for 10 test -s sim.ready || fail "the simulator did not get ready"
  if [ "$channel" = tcp ]; then
    host_channel="tcp:127.0.0.1:$(cat sim.ready)"
  else
    # A COM number of its own for each test, well above the ports Wine maps
    # to the machine's serial devices.
    local number=$([ "$mode" = collect ] && echo 41 || echo 42)
    com_link="$WINEPREFIX/dosdevices/com$number"
    ln -sfn "$(cat sim.ready)" "$com_link"
    host_channel="COM$number"
  fi
}

# A text field of the host's CSV: a leading apostrophe when a spreadsheet
# would take it for a formula, in quotes (doubled inside) when it holds a
# comma or a quote.
csv_text() {
  local text=$1
  case "$text" in [=+@-]*) text="'$text" ;; esac
  case "$text" in *[,\"]*) text="\"${text//\"/\"\"}\"" ;; esac
  printf '%s' "$text"
}

# A field of a record line without its spaces at either end.
field() {
  local text=$1
  text="${text#"${text%%[! ]*}"}"
  printf '%s' "${text%"${text##*[! ]}"}"
}

# The CSV the host must write for the simulator's sent lines: every outgoing
# call (column 20 "M" or a space), its start being the end (to the minute,
# this year unless the month is still to come) less the duration.
expected_csv() {
  echo "start_date,start_time,duration_seconds,extension,dialled_number,pulses"
  local line year secs duration end start
  while IFS= read -r line; do
    [ "${#line}" -eq 60 ] || continue
    case "${line:20:1}" in M | " ") ;; *) continue ;; esac
    year=$(date +%Y)
    if ((10#${line:0:2} > 10#$(date +%m))); then year=$((year - 1)); fi
    if [ "${line:13:1}" = " " ]; then secs=$((6 * 10#${line:12:1})); else secs=$((10#${line:12:2})); fi
    duration=$((10#${line:9:1} * 3600 + 10#${line:10:2} * 60 + secs))
    end=$(date -d "$year-${line:0:2}-${line:2:2} ${line:4:2}:${line:6:2}:00" +%s)
    start=$(date -d "@$((end - duration))" +%Y-%m-%d,%H:%M:%S)
    echo "$start,$duration,$(csv_text "$(field "${line:55:5}")"),$(csv_text "$(field "${line:38:16}")"),$((10#$(field "${line:15:4}")))"
  done < "$1"
}

line_count() { if [ -f "$1" ]; then tr -d '\r' < "$1" | wc -l; else echo 0; fi; }
has_lines() { [ "$(line_count "$1")" -ge "$2" ]; }

test_collect() {
  local records=12
  start_simulator --generate --seed 7 --count "$records" --rate 0 --sent-file sent.txt
  wine winhost.exe collect "$host_channel" calls.csv > host.out 2>&1 &
  host_pid=$!
  wait_for 30 has_lines sent.txt "$records" || fail "the simulator sent $(line_count sent.txt) of $records records"
  expected_csv sent.txt > expected.csv
  local want
  want=$(line_count expected.csv)
  wait_for 20 has_lines calls.csv "$want" || fail "the CSV has $(line_count calls.csv) lines, expected $want"
  # The run goes on until Ctrl+C, which must end it within a few seconds.
  kill -INT "$host_pid"
  sleep 15 &
  local timer=$! ended= status=0
  wait -n -p ended "$host_pid" "$timer" || status=$?
  [ "$ended" = "$host_pid" ] || fail "winhost did not stop within 15 s of Ctrl+C"
  kill "$timer"
  host_pid=
  [ "$status" -eq 0 ] || fail "winhost ended with status $status after Ctrl+C"
  grep -q "winhost: stopped" host.out || fail "no stop line in the log"

  tr -d '\r' < calls.csv > actual.csv
  diff -u expected.csv actual.csv || fail "the CSV differs from the simulator's outgoing calls"
  # One trace line per record: "HH:MM:SS: " and the record as sent.
  cat ./*-comm.trace 2>/dev/null | tr -d '\r' | cut -c11- > traced.txt || true
  diff -u sent.txt traced.txt || fail "the trace beside winhost.exe differs from the records sent"
  grep -q "početak" host.out || fail "the log lines are not UTF-8"
  echo "collected $((want - 1)) outgoing calls of $records records over $channel"
}

# The exchange hangs up after its last record: the run ends by itself with
# status 1, every call it was handed in the CSV.
test_hangup() {
  start_simulator --generate --seed 3 --count 6 --rate 0 --sent-file sent.txt --exit-when-done
  local status=0
  timeout 30 wine winhost.exe collect "$host_channel" calls.csv > host.out 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "winhost ended with status $status, expected 1"
  grep -q "winhost: ended: the channel is gone" host.out || fail "no line about the lost channel"
  expected_csv sent.txt > expected.csv
  tr -d '\r' < calls.csv > actual.csv
  diff -u expected.csv actual.csv || fail "the CSV differs from the simulator's outgoing calls"
  echo "the run ended when the exchange hung up, with $(($(line_count actual.csv) - 1)) calls stored"
}

# Records with what a spreadsheet would run in the extension or the number
# (line noise, or a forged line), replayed; the exchange hangs up after them.
test_formula() {
  local prefix="12250909 00139    5 M T04             "
  local number extension
  : > records.txt
  while read -r extension number; do
    printf '%s%-16s %5s\n' "$prefix" "$number" "$extension" >> records.txt
  done <<'RECORDS'
=201 0976883330
202 +38512345
203 -5
204 @SUM(1)
205 =1,2"x
206 01234
RECORDS
  start_simulator --replay records.txt --rate 0 --sent-file sent.txt --exit-when-done
  local status=0
  timeout 30 wine winhost.exe collect "$host_channel" calls.csv > host.out 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "winhost ended with status $status, expected 1"
  expected_csv sent.txt > expected.csv
  [ "$(line_count expected.csv)" -eq 7 ] || fail "the simulator sent $(line_count sent.txt) of 6 records"
  grep -q ",'=201,0976883330,5\$" expected.csv || fail "the expected CSV has no guarded extension"
  grep -q ",205,\"'=1,2\"\"x\",5\$" expected.csv || fail "the expected CSV has no guarded, quoted number"
  tr -d '\r' < calls.csv > actual.csv
  diff -u expected.csv actual.csv || fail "the CSV differs from the guarded calls"
  echo "formula-like extensions and numbers stored with a leading apostrophe over $channel"
}

test_command() {
  local echo_option=()
  # Over the COM port the exchange echoes, as many do on a serial line.
  [ "$channel" = com ] && echo_option=(--echo)
  printf 'oper\nk3y-2\n' > sign-on
  chmod 600 sign-on
  start_simulator --sign-on-file sign-on --categories-file categories.txt "${echo_option[@]}"
  # Line 6 is longer than 255 bytes: neither of its halves may be sent.
  # Line 7 holds a NUL: neither what comes before it may be sent nor what
  # follows be lost silently. Line 9 is 255 bytes and a CR LF: a request.
  local long255 long300
  long300="bar 207 3$(printf '%*s' 251 '')permit 203 7"
  long255="permit 208 6$(printf '%*s' 243 '')"
  { printf 'permit 201 5\nbar 202 9\n\npermit 203 99\nbar 20;4 1\n'
    printf '%s\n' "$long300"
    printf 'bar 204 9\000permit 205 3\n'
    printf 'permit 206 4\n'
    printf '%s\r\n' "$long255"; } > requests.txt
  local status=0
  WINHOST_SIGNON1=oper WINHOST_SIGNON2=k3y-2 timeout 60 \
    wine winhost.exe command "$host_channel" requests.txt "${echo_option[@]}" > host.out 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "winhost ended with status $status"
  grep -q "winhost: all requests done" host.out || fail "the run did not end with its requests done"

  printf '%s\n' "5: bar 20;4 1 -> the number is 1 to 16 digits" \
    "6: ${long300:0:60}... -> the line is longer than 255 bytes; none of it is sent" \
    '7: bar 204 9\0permit 205 3 -> the line holds a NUL byte; none of it is sent' \
    "1: permit 201 5 -> executed" "2: bar 202 9 -> executed" "4: permit 203 99 -> refused" \
    "8: permit 206 4 -> executed" "9: ${long255:0:60}... -> executed" \
    > expected.results
  tr -d '\r' < requests.txt.results > actual.results
  diff -u expected.results actual.results || fail "wrong results"
  for entry in "201 5" "202 9" "203 1" "204 1" "205 1" "206 4" "207 1" "208 6"; do
    grep -qx "$entry" categories.txt || fail "the category dump lacks \"$entry\""
  done
  grep -q "Promjena kategorije je izvršena" host.out || fail "the log lines are not UTF-8"
  echo "permit, bar and a refusal carried out over $channel"
}

"test_$mode"
