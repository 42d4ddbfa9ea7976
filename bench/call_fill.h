// Many calls written straight into a store's calls table, for the
// benchmarks over many calls (billing_bench, console_load_bench).
//
// The store's own AddCall commits and syncs each call, which is right for
// a collector and far too slow to fill ten million rows: here one
// statement writes them all, the calls' secondary indexes are made after
// the rows, and the totals are built from the rows as the schema's
// migration builds them. `days` days from 1 January 2025 (730: two years),
// in the order they would have come, calls/days a day over `extensions`
// extensions, each priced as the host stores it (a destination by its
// number, a cost in cents made up by a formula; the premium numbers have
// no rate, cost unknown), all of exchange "main".
#pragma once

#include <string>

namespace pbx::bench {

struct CallFill {
  long long calls = 1000000;
  long long days = 730;
  long long extensions = 400;
};

// Into a store made at its current schema and holding no call yet.
// Throw std::runtime_error.
void FillSqliteCalls(const std::string& path, const CallFill& fill);
void FillPgCalls(const std::string& uri, const CallFill& fill);

}  // namespace pbx::bench
