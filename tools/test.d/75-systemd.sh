# The installed units under a real systemd: the install preset's build is
# installed (DESTDIR) into the upper layer of an overlay of this machine's
# root, and that tree is booted with systemd-nspawn (a machine id of its
# own, no network but loopback, not registered with any machine manager).
# Commands run inside it through nsenter, as an operator would type them
# there. Checked:
#   - the README's steps: systemd-sysusers, systemd-tmpfiles --create;
#   - the collector pbxhost@collect runs as the service user and reads the
#     simulator's pseudo-terminal, which belongs to group dialout (mode
#     0660), and writes its trace beside the executable;
#   - `pbxhost status` run by hand (runuser) sees it running;
#   - `systemctl reload` reopens the log after it was moved;
#   - `systemctl kill -s KILL` is followed by a restart, and every outgoing
#     call the simulator sent is stored once, in order;
#   - a setting error (exit status 2) is not restarted;
#   - the console pbxhost-serve@web runs as the service user, names the
#     accounts file in the state folder, takes an account added with
#     `runuser -u pbxhost -- pbxhost user add`, and shows every call.
# Skipped, saying so, where no container can run: not root, no
# systemd-nspawn (Debian's systemd-container), no overlayfs, no systemd.
set -euo pipefail
say() { echo "75-systemd: $*"; }
skip() {
  say "skipped: $*"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "not root: systemd-nspawn needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (tools/install-deps installs systemd-container)"
command -v nsenter >/dev/null || skip "no nsenter"
[ -x /lib/systemd/systemd ] || skip "no systemd on this machine to boot"
grep -qw overlay /proc/filesystems || modprobe -q overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || skip "no overlayfs in this kernel"

cmake --preset install >/dev/null
cmake --build --preset install -j "$(nproc)" >/dev/null

started=$SECONDS
logs="$(mktemp -d)"
scratch="$(mktemp -d /tmp/pbxhost-systemd.XXXXXX)"
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" 2>/dev/null || true # SIGTERM: the container powers off
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount "$scratch/root" 2>/dev/null || true
  umount "$scratch" 2>/dev/null || true
  rmdir "$scratch" 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT

# The upper layer lives on a tmpfs of its own: an overlay refuses an upper
# layer inside its lower one (here the whole root).
mount -t tmpfs -o mode=0755 tmpfs "$scratch" || skip "cannot mount a tmpfs"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
upper="$scratch/upper"
DESTDIR="$upper" cmake --install build/install --prefix /usr/local >/dev/null
mkdir -p "$upper/etc/pbxhost" "$upper/etc/pbxsim" "$upper/etc/systemd/system"
systemd-id128 new >"$upper/etc/machine-id"

# The configs as the README makes them: the example, its channel set to the
# simulator's line; the console's a copy; one with a setting out of range.
sed -e 's/^kind = "serial"/kind = "pty"/' -e 's|^device = "/dev/ttyS0"|device = "/run/pbxsim/tty"|' \
  -e 's/^#exchange = "pbx1"/exchange = "pbx1"/' \
  "$upper/usr/local/share/pbxhost/pbxhost.toml.example" >"$upper/etc/pbxhost/collect.toml"
cp "$upper/etc/pbxhost/collect.toml" "$upper/etc/pbxhost/web.toml"
{ echo "readTimeoutMs = 5"; sed -e 's|collect.log|bad.log|' "$upper/etc/pbxhost/collect.toml"; } \
  >"$upper/etc/pbxhost/bad.toml"

# The exchange: the simulator on a pseudo-terminal handed to group dialout
# as a serial device is (root:dialout 0660), so that only the group reaches it.
records=24
cat >"$upper/etc/systemd/system/pbxsim.service" <<EOF
[Unit]
Description=The exchange simulator on a line of group dialout
[Service]
RuntimeDirectory=pbxsim
ExecStart=/usr/local/bin/pbxsim --pty --link /run/pbxsim/tty --ready-file /run/pbxsim/ready --generate --seed 21 --count $records --rate 4 --sent-file /run/pbxsim/sent.txt
ExecStartPost=/bin/sh /etc/pbxsim/own-the-line
EOF
cat >"$upper/etc/pbxsim/own-the-line" <<'EOF'
while [ ! -s /run/pbxsim/ready ]; do sleep 0.1; done
tty="$(cat /run/pbxsim/ready)"
chgrp dialout "$tty"
chmod 0660 "$tty"
EOF

mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$scratch/work" "$scratch/root" ||
  skip "cannot mount an overlay of / here"

systemd-nspawn --quiet --directory="$scratch/root" --machine=pbxhost-ci --keep-unit --register=no \
  --private-network --boot --console=passive >"$logs/boot.log" 2>&1 &
nspawn_pid=$!

fail() {
  say "FAILED: $*"
  if [ -n "${leader:-}" ]; then
    nsenter -t "$leader" -a -- journalctl --no-pager -n 80 -o short-monotonic \
      -u pbxsim -u 'pbxhost@*' -u 'pbxhost-serve@*' 2>&1 | sed 's/^/  journal: /' || true
  fi
  sed 's/^/  boot: /' "$logs/boot.log" | tail -n 20
  exit 1
}
wait_for() { # SECONDS COMMAND...: until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# The container's init, once it is there.
leader=
find_leader() {
  kill -0 "$nspawn_pid" 2>/dev/null || return 0
  leader="$(pgrep -P "$nspawn_pid" -x systemd || true)"
  [ -n "$leader" ]
}
wait_for 30 find_leader || true
if [ -z "$leader" ]; then
  kill -0 "$nspawn_pid" 2>/dev/null || skip "systemd-nspawn cannot boot a container here: $(tail -n 3 "$logs/boot.log" | tr '\n' ' ')"
  fail "no init in the container after 30 s"
fi
inside() { nsenter -t "$leader" -a -- "$@"; }
manager_up() { inside test -S /run/systemd/private 2>/dev/null; }
wait_for 30 manager_up || fail "no service manager in the container after 30 s"
state="$(timeout 60 nsenter -t "$leader" -a -- systemctl is-system-running --wait 2>/dev/null || true)"
case "$state" in
  running | degraded) ;;
  *) fail "the container did not boot (state \"$state\")" ;;
esac
[ "$(inside cat /etc/machine-id)" != "$(cat /etc/machine-id 2>/dev/null)" ] ||
  fail "the container has the machine's id"
say "booted in $((SECONDS - started)) s ($state)"

# The operator's steps of the README, then the units.
inside systemd-sysusers || fail "systemd-sysusers"
inside systemd-tmpfiles --create /usr/local/lib/tmpfiles.d/pbxhost.conf || fail "systemd-tmpfiles --create"
inside id -nG pbxhost | grep -qw dialout || fail "the service user is not in group dialout"
[ "$(inside stat -c '%a %U %G' /usr/local/lib/pbxhost)" = "1775 root pbxhost" ] ||
  fail "the trace folder: $(inside stat -c '%a %U %G' /usr/local/lib/pbxhost)"
inside systemctl daemon-reload

# A setting error first: by the end it has had more than its RestartSec.
bad_at=$SECONDS
inside systemctl start pbxhost@bad || true

inside systemctl start pbxsim || fail "the simulator did not start"
line="$(inside readlink -f /run/pbxsim/tty)"
[ "$(inside stat -c '%G %a' "$line")" = "dialout 660" ] || fail "the line $line: $(inside stat -c '%U %G %a' "$line")"
inside systemctl start pbxhost@collect || fail "pbxhost@collect did not start"

show() { inside systemctl show -p "$2" --value "$1"; }
query() { inside runuser -u pbxhost -- sqlite3 -readonly /var/lib/pbxhost/pbxhost.db "$1" 2>/dev/null; }
calls() { query 'SELECT count(*) FROM calls' || echo 0; }
calls_above() { [ "$(calls)" -gt "$1" ]; }
seen=
# UNIT [GROUP]: its main process runs as the service user (in GROUP too).
# Polled: for a moment after `systemctl start` the process is still
# systemd's fork, before it takes on the unit's user.
runs_as_service_user() {
  local pid
  pid="$(show "$1" MainPID)"
  [ "$pid" != 0 ] || return 1
  seen="$(inside ps -o user=,supgrp= -p "$pid" | tr -s ' ' || true)"
  [[ "$seen" == pbxhost* ]] && { [ -z "${2:-}" ] || [[ "$seen" =~ [\ ,]$2(,|$) ]]; }
}
wait_for 10 runs_as_service_user pbxhost@collect dialout ||
  fail "the collector runs as (user, groups): $seen"
wait_for 20 calls_above 1 || fail "no call stored from the line"
status_out="$(inside runuser -u pbxhost -- /usr/local/bin/pbxhost status --config /etc/pbxhost/collect.toml)" ||
  fail "pbxhost status: $status_out"
grep -q "collect host of exchange pbx1: running" <<<"$status_out" || fail "pbxhost status: $status_out"
trace="/usr/local/lib/pbxhost/$(inside date +%Y%m%d)-comm.trace"
[ "$(inside stat -c %U "$trace" 2>/dev/null)" = pbxhost ] || fail "no trace of the service user's at $trace"
say "collecting as pbxhost (groups with dialout) from $line, trace $trace"

# The log moved away as logrotate does, and the unit reloaded.
inside mv /var/log/pbxhost/collect.log /var/log/pbxhost/collect.log.1
inside systemctl reload pbxhost@collect
reopened() { inside grep -qs "log file reopened" /var/log/pbxhost/collect.log; }
wait_for 15 reopened || fail "no new log after systemctl reload"
say "systemctl reload: the log is reopened"

# Killed the moment a call is committed, well before the next record.
before="$(calls)"
pid="$(show pbxhost@collect MainPID)"
wait_for 15 calls_above "$before" || fail "no call stored after the reload"
inside systemctl kill -s KILL pbxhost@collect
at_kill="$(calls)"
restarted() {
  [ "$(show pbxhost@collect NRestarts)" = 1 ] && [ "$(show pbxhost@collect ActiveState)" = active ] &&
    [ "$(show pbxhost@collect MainPID)" != "$pid" ]
}
wait_for 20 restarted || fail "pbxhost@collect was not restarted after SIGKILL"
say "killed with $at_kill calls stored; restarted"

sent_all() { [ "$(inside sh -c 'wc -l </run/pbxsim/sent.txt')" -eq "$records" ]; }
wait_for 30 sent_all || fail "the simulator sent $(inside sh -c 'wc -l </run/pbxsim/sent.txt') of $records records"
# Every outgoing call (column 21: M or a space), extension and number.
expected="$(inside cat /run/pbxsim/sent.txt | while IFS= read -r l; do
  [ "${#l}" -eq 60 ] || continue
  case "${l:20:1}" in M | " ") ;; *) continue ;; esac
  read -r extension <<<"${l:55:5}"
  read -r number <<<"${l:38:16}"
  echo "$extension $number"
done)"
want="$(wc -l <<<"$expected")"
has_all() { [ "$(calls)" -ge "$want" ]; }
wait_for 15 has_all || true
stored="$(query "SELECT extension || ' ' || dialled_number FROM calls ORDER BY id")"
[ "$stored" = "$expected" ] || fail "the stored calls differ from the sent ones:
$(diff <(echo "$expected") <(echo "$stored") || true)"
[ "$at_kill" -lt "$want" ] || fail "the kill came after the last call"
# A line that became no call rides with the next call's commit or the
# drain within a second: wait for the last ones.
has_lines() { [ "$(query 'SELECT count(*) FROM record_lines')" -ge "$records" ]; }
wait_for 15 has_lines || true
[ "$(query 'SELECT count(*) FROM record_lines')" = "$records" ] || fail "not every line is in record_lines"
say "every one of $want outgoing calls stored once, in order, across the kill"

# The console, as its unit runs it, and an account added by hand.
inside systemctl start pbxhost-serve@web || fail "pbxhost-serve@web did not start"
answers() { inside curl -s -o /dev/null http://127.0.0.1:8080/login; }
wait_for 15 answers || fail "the console does not answer"
wait_for 10 runs_as_service_user pbxhost-serve@web || fail "the console runs as (user, groups): $seen"
inside journalctl --no-pager -o cat -u pbxhost-serve@web |
  grep -q "no account yet.*(accounts file /var/lib/pbxhost/pbxhost.users)" ||
  fail "the console does not name the accounts file in the state folder"
added="$(echo "correct horse battery" | inside sh -c 'cd / && runuser -u pbxhost -- pbxhost user add anna --config /etc/pbxhost/web.toml')" ||
  fail "runuser ... pbxhost user add: $added"
[ "$added" = "account anna added as admin (/var/lib/pbxhost/pbxhost.users)" ] || fail "user add: $added"
jar=/run/pbxsim/cookies
login="$(inside curl -s -c "$jar" -H 'Content-Type: application/json' \
  -d '{"user": "anna", "password": "correct horse battery"}' http://127.0.0.1:8080/api/login)"
[[ "$login" == *'"user":"anna"'* ]] || fail "login: $login"
total="$(inside curl -s -b "$jar" 'http://127.0.0.1:8080/api/calls?from=&to=&limit=1')"
[[ "$total" == *"\"total\":$want,"* ]] || fail "the console's calls: $total"
say "the console runs as pbxhost, takes the account added by runuser and shows the $want calls"

# The setting error: status 2, failed, and never restarted.
[ $((SECONDS - bad_at)) -ge 7 ] || sleep $((7 - (SECONDS - bad_at)))
bad="$(show pbxhost@bad ActiveState) $(show pbxhost@bad ExecMainStatus) $(show pbxhost@bad NRestarts)"
[ "$bad" = "failed 2 0" ] || fail "pbxhost@bad (state, status, restarts): $bad"
say "a setting error (status 2) is not restarted"

say "passed in $((SECONDS - started)) s"
