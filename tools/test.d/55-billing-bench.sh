# The billing queries' benchmark (bench/billing_bench.cpp), built in release
# mode and run once in a short form (10^5 calls) so that it keeps building
# and running; bench/README.md has the figures for 10^6 calls.
set -euo pipefail
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pbxhost_billing_bench
build/release/bench/pbxhost_billing_bench --pbx_calls=100000 --benchmark_min_time=0.01
