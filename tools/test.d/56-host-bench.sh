# The whole host against pbxsim at the line rate (bench/host_bench.cpp),
# built in release mode and run once in its short form (3 s per collector
# and store, 2 s of idle command mode), so that it keeps building and
# running. Its figures are printed, never checked; it fails only when a
# collector did not keep every line and call pbxsim sent, or a run broke.
set -euo pipefail
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pbx_host_bench
build/release/bench/pbx_host_bench --short --store both
