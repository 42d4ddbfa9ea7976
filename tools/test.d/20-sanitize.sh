# The unit and module tests again under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, with no recovery.
set -euo pipefail
cmake --preset sanitize
cmake --build --preset sanitize -j "$(nproc)"
ctest --preset sanitize
