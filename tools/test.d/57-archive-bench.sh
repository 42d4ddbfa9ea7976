# The archive's benchmark (bench/archive_bench.cpp), built in release mode
# and run once in a short form (a month of 20,000 calls, SQLite and
# PostgreSQL, a collector writing) so that it keeps building and running;
# it checks no figure. bench/README.md has the figures for 10^6 calls.
set -euo pipefail
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pbx_archive_bench
build/release/bench/pbx_archive_bench --calls 20000
