# Ten offices in network namespaces of their own into one PostgreSQL over
# TCP (tools/scale-offices): a silent partition of a quarter of them and a
# server restart while they send; fails when a call is lost or stored twice
# or a request is carried out twice. Skipped, saying so, where namespaces
# cannot be made (not root, no ip netns).
set -euo pipefail
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target pbxhost pbxsim pbxdriver >/dev/null
timeout 300 tools/scale-offices --offices 10 --command-offices 2 --calls 40 --rate 2 \
  --partition 0.25 --partition-seconds 15 --restart --check
