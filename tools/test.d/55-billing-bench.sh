# The billing queries' benchmark (bench/billing_bench.cpp), built in release
# mode and run once in a short form (10^5 calls over two years, SQLite and
# PostgreSQL) so that it keeps building and running; it checks no figure.
# bench/README.md has the figures for 10^7 calls.
set -euo pipefail
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pbxhost_billing_bench
build/release/bench/pbxhost_billing_bench --pbx_calls=100000 --benchmark_min_time=0.01
