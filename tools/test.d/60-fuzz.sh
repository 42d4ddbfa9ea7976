# The fuzzers (fuzz/): a clang build of their own, every object compiled with
# libFuzzer's instrumentation, ASan and UBSan (no recovery). Each target first
# replays the committed corpus (seeds and the cases of every finding), then
# fuzzes for FUZZ_SECONDS (60 by default) from it; a finding fails the step
# and leaves its input in the build directory.
set -euo pipefail
build=build/fuzz
seconds="${FUZZ_SECONDS:-60}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
CC=clang CXX=clang++ cmake -S . -B "$build" -DBUILD_TESTING=OFF -DPBX_FUZZ=ON \
  -DCMAKE_BUILD_TYPE= "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined > "$build.configure.log" \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target fuzz_collection fuzz_command

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in collection command; do
  fuzzer="$build/fuzz/fuzz_$target"
  corpus="fuzz/corpus/$target"
  echo "--- fuzz_$target: replaying $(ls "$corpus" | wc -l) corpus inputs"
  replay="$("$fuzzer" "$corpus"/* 2>&1)" || { echo "$replay" | tail -n 60; exit 1; }
  echo "$replay" | grep -c '^Executed ' | sed 's/$/ inputs replayed without a finding/'
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  echo "--- fuzz_$target: ${seconds} s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="fuzz/$target.dict" -artifact_prefix="$build/fuzz_$target-" "$work" "$corpus" \
    > "$build/fuzz_$target.log" 2>&1 || { tail -n 60 "$build/fuzz_$target.log"; exit 1; }
  grep -E 'DONE|stat::number_of_executed_units|stat::average_exec_per_sec' \
    "$build/fuzz_$target.log" || true
  rm -rf "$work"
  trap - EXIT
done
