// What a re-rate changes (`pbxhost rerate`): per extension, the calls'
// costs as they are stored and as the tariff of now prices them, and the
// difference, for people (a table with a total row) and for scripts (a
// Listing: CSV and JSON as every other listing).
#pragma once

#include <string>
#include <vector>

#include "host/billing/output.h"
#include "host/store/store.h"

namespace pbxhost {

struct RepriceRow {
  std::string extension;
  long long calls = 0;
  long long old_cents = 0;    // the known costs as stored
  long long old_unpriced = 0;  // calls whose stored cost is unknown
  long long new_cents = 0;
  long long new_unpriced = 0;
  long long difference() const { return new_cents - old_cents; }
};

// Per extension, sorted by it: `calls[i]` as stored, `prices[i]` its new
// price. The two lists are as long as each other.
std::vector<RepriceRow> CompareByExtension(const std::vector<CallRecord>& calls,
                                           const std::vector<CallPrice>& prices);

// extension, calls, old_cost, new_cost, difference (decimal texts),
// old_unpriced_calls, new_unpriced_calls, currency.
Listing RepriceListing(const std::vector<RepriceRow>& rows, const std::string& currency);
// Aligned columns, the costs with what is unknown beside them, and a total
// row.
std::string RepriceTable(const std::vector<RepriceRow>& rows, const std::string& currency);

}  // namespace pbxhost
