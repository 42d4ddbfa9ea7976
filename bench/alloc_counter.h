// Counts of heap allocations made by the whole process since it started:
// operator new (every form but the aligned ones) and malloc, calloc and
// realloc, counted apart. The benchmark program replaces the global
// allocation functions to keep them; nothing here allocates.
#pragma once

namespace pbx::bench {

struct AllocCounts {
  long long news = 0;
  long long mallocs = 0;  // malloc, calloc and realloc called directly

  long long total() const { return news + mallocs; }
};

// The counts now.
AllocCounts CurrentAllocCounts();

// False in a build that leaves the allocator alone (under the sanitizers):
// the counts then stay 0.
bool AllocCountingEnabled();

}  // namespace pbx::bench
