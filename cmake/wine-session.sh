# A Wine session for the cross build's tests: `start PREFIX` creates the
# prefix when it is missing and leaves a wineserver running in it; `end
# PREFIX` ends that wineserver. All of Wine's output goes to /dev/null: its
# helper processes would otherwise hold ctest's output pipe open.
set -eu
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=
case $action in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p >/dev/null 2>&1 </dev/null
    wineboot -i >/dev/null 2>&1 </dev/null
    ;;
  end)
    wineserver -k >/dev/null 2>&1 </dev/null || true
    ;;
  *)
    echo "usage: wine-session.sh start|end PREFIX" >&2
    exit 2
    ;;
esac
