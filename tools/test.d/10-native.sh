# Native debug build and its tests.
set -euo pipefail
cmake --preset debug
cmake --build --preset debug -j "$(nproc)"
ctest --preset debug
