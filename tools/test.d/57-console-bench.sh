# The console under load (bench/console_load_bench.cpp), built in release
# mode and run once in its short form (2*10^4 calls, 1 s per load, one
# export), so that it keeps building and running. Its figures are printed,
# never checked; it fails only when an answer was not 200 or an export was
# not whole. bench/README.md has the figures for 10^6 calls.
set -euo pipefail
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pbx_console_bench
build/release/bench/pbx_console_bench --short
