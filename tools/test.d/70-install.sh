# The operator's install: the install preset (release, BUILD_TESTING=OFF)
# built whole and `cmake --install`ed into a scratch prefix, then the
# installed programs as they would run there. Parts that need root (a
# service user, through setpriv as nobody) or a tool (systemd-analyze,
# logrotate, systemd-tmpfiles) are skipped, saying so, without them.
set -euo pipefail
cmake --preset install
cmake --build --preset install -j "$(nproc)"
fail() { echo "70-install: $*" >&2; exit 1; }
# Without the tests: no test program and no benchmark was built.
tests_built="$(find build/install -type f -perm -u+x \( -name '*_tests' -o -name '*_bench' \) | head -3)"
[ -z "$tests_built" ] || fail "the install preset built tests: $tests_built"
prefix="$(mktemp -d)"
work="$(mktemp -d)"
trap 'rm -rf "$prefix" "$work"' EXIT
chmod 755 "$prefix" "$work"
cmake --install build/install --prefix "$prefix" >/dev/null

for f in bin/pbxhost bin/pbxsim lib/pbxhost/pbxhost lib/libpbxdriver.so include/pbxdriver.h \
         include/pbxdriver_texts.h include/pbxdriver_callbacks.hpp \
         share/pbxhost/pbxhost.toml.example share/pbxhost/tariff.toml.example \
         share/doc/pbxhost/README.md \
         lib/systemd/system/pbxhost@.service lib/sysusers.d/pbxhost.conf \
         lib/tmpfiles.d/pbxhost.conf etc/logrotate.d/pbxhost; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# The installed host finds the installed module with no driver setting.
"$prefix/bin/pbxhost" --version | grep -qx "module: $prefix/lib/libpbxdriver.so" ||
  fail "pbxhost --version: $("$prefix/bin/pbxhost" --version)"

# The unit and the tmpfiles entry name the prefix they were installed to.
grep -qx "ExecStart=$prefix/bin/pbxhost run --config /etc/pbxhost/%i.toml --quiet" \
  "$prefix/lib/systemd/system/pbxhost@.service" || fail "ExecStart does not name $prefix"
grep -q "^d $prefix/lib/pbxhost 1775 root pbxhost" "$prefix/lib/tmpfiles.d/pbxhost.conf" ||
  fail "tmpfiles entry does not name $prefix"

# The trace folder's age rule, as systemd-tmpfiles --clean applies it: a
# trace last written 100 days ago goes, one of 80 days stays, and so does
# the executable however old it is (the group is root's here: no service
# user needs to exist).
if command -v systemd-tmpfiles >/dev/null; then
  sed -e 's/ root pbxhost / root root /' "$prefix/lib/tmpfiles.d/pbxhost.conf" >"$work/tmpfiles.conf"
  old="$prefix/lib/pbxhost/20200101-comm.trace"
  young="$prefix/lib/pbxhost/20200301-comm.trace"
  touch "$old" "$young"
  touch -m -d '100 days ago' "$old" "$prefix/lib/pbxhost/pbxhost"
  touch -m -d '80 days ago' "$young"
  systemd-tmpfiles --clean "$work/tmpfiles.conf" 2>"$work/tmpfiles.err" ||
    fail "systemd-tmpfiles --clean: $(cat "$work/tmpfiles.err")"
  [ ! -e "$old" ] || fail "the age rule kept a trace of 100 days"
  [ -e "$young" ] || fail "the age rule removed a trace of 80 days"
  [ -x "$prefix/lib/pbxhost/pbxhost" ] || fail "the age rule removed the executable"
  rm -f "$young"
  touch "$prefix/lib/pbxhost/pbxhost"
else
  echo "70-install: no systemd-tmpfiles: the trace files' age rule is not checked"
fi

# The example config is a valid config once its paths point somewhere
# writable: read by `status`, which stops at the database it names (status
# 1, "no database"; a setting it refused would be status 2).
sed -e "s|/var/lib/pbxhost/|$work/|; s|/var/log/pbxhost/|$work/|" \
  "$prefix/share/pbxhost/pbxhost.toml.example" >"$work/collect.toml"
status=0
"$prefix/bin/pbxhost" status --config "$work/collect.toml" >/dev/null 2>"$work/status.err" ||
  status=$?
[ "$status" = 1 ] && grep -q "no database at $work/pbxhost.db" "$work/status.err" ||
  fail "the example config: status $status, $(cat "$work/status.err")"

# The whole road with the installed programs; the trace lands beside the
# installed executable.
"$prefix/bin/pbxhost" demo --dir "$work/demo" --records 6 >"$work/demo.out" ||
  fail "the installed demo failed: $(cat "$work/demo.out")"
ls "$prefix"/lib/pbxhost/*-comm.trace >/dev/null 2>&1 || fail "no trace file in $prefix/lib/pbxhost"

# The trace folder as the tmpfiles entry lays it out (group of the service
# user, 1775): the service user may write its trace there, not replace the
# executable. nobody/nogroup stand for the service user.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  chgrp 65534 "$prefix/lib/pbxhost"
  chmod 1775 "$prefix/lib/pbxhost"
  as_service=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${as_service[@]}" "$prefix/bin/pbxhost" run --channel pty:/nonexistent/tty \
    --database "$work/none.db" 2>"$work/run.err" && fail "run on a missing pty succeeded"
  grep -q "cannot write its trace" "$work/run.err" && fail "trace folder: $(cat "$work/run.err")"
  "${as_service[@]}" rm -f "$prefix/lib/pbxhost/pbxhost" 2>/dev/null &&
    fail "the service user could remove the executable"
  [ -x "$prefix/lib/pbxhost/pbxhost" ] || fail "the executable is gone"
else
  echo "70-install: not root: the service user's view of the trace folder is not checked"
fi

# The units, as systemd reads them: any complaint fails.
if command -v systemd-analyze >/dev/null; then
  for unit in pbxhost@collect pbxhost-serve@web; do
    cp "$prefix/lib/systemd/system/${unit%@*}@.service" "$work/"
    complaints="$(cd "$work" && systemd-analyze verify "$work/$unit.service" 2>&1)" ||
      fail "systemd-analyze verify $unit: $complaints"
    [ -z "$complaints" ] || fail "systemd-analyze verify $unit: $complaints"
  done
  # The statements' timer and the service it starts, verified together.
  cp "$prefix/lib/systemd/system/pbxhost-statements@.service" \
    "$prefix/lib/systemd/system/pbxhost-statements@.timer" "$work/"
  complaints="$(cd "$work" && systemd-analyze verify "$work/pbxhost-statements@billing.timer" \
    "$work/pbxhost-statements@billing.service" 2>&1)" ||
    fail "systemd-analyze verify pbxhost-statements@billing: $complaints"
  [ -z "$complaints" ] || fail "systemd-analyze verify pbxhost-statements@billing: $complaints"
else
  echo "70-install: no systemd-analyze: the unit is not verified"
fi

# The logrotate file parses (a dry run; the service user is root here).
if command -v logrotate >/dev/null; then
  sed -e 's/pbxhost pbxhost/root root/' -e "s|/var/log/pbxhost/|$work/|" \
    "$prefix/etc/logrotate.d/pbxhost" >"$work/logrotate.conf"
  logrotate -d -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.out" 2>&1 ||
    fail "logrotate: $(cat "$work/logrotate.out")"
  grep -qi "error" "$work/logrotate.out" && fail "logrotate: $(cat "$work/logrotate.out")"
else
  echo "70-install: no logrotate: its file is not checked"
fi
echo "70-install: installed and checked under a scratch prefix"
