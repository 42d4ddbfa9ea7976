# The 32-bit Windows build (pbxdriver.dll and its test programs) and its
# tests under Wine: a fresh Wine prefix inside the build tree, no display,
# no Wine debug output. The winhost tests run the native pbxsim that
# 10-native.sh built before (build/debug/sim/pbxsim); without it they skip.
set -euo pipefail
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
rm -rf build/windows/wineprefix
i686-w64-mingw32-objdump -p build/windows/driver/pbxdriver.dll | grep 'DLL Name'
ctest --preset windows
