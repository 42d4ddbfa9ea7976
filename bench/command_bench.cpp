#include "bench/options.h"

namespace pbx::bench {

void RegisterCommandBenchmarks(const Options&) {}

}  // namespace pbx::bench
