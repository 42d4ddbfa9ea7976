# The benchmarks, built in release mode and run once each in their short
# form, so that they keep building and running. Their figures are printed,
# never checked; bench/README.md tells how to take real ones.
set -euo pipefail
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pbx_bench
build/release/bench/pbx_bench --pbx_short --benchmark_min_time=0.01
