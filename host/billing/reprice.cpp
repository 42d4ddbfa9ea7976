/*
 * Adds up the stored and the re-rated cost of calls per extension and renders the result in two
 * forms. CompareByExtension makes the rows; RepriceListing and RepriceTable each take those rows
 * and keep no state, so one comparison can feed both. A call without a price counts as unpriced
 * and adds nothing to the cents, and that split is carried through to the output.
 */
#include "host/billing/reprice.h"

#include <algorithm>
#include <map>

namespace pbxhost {
namespace {

// Borrows ReportRow's cost and unpriced fields so that FormatCost writes these cells as it does a
// report's row.
std::string Known(long long cents, long long unknown) {
  ReportRow r;
  r.cost_cents = cents;
  r.unpriced = unknown;
  return FormatCost(r);
}

// "+0.05", "-1.20", "0.00".
std::string Signed(long long cents) { return (cents > 0 ? "+" : "") + FormatCents(cents); }

}  // namespace

std::vector<RepriceRow> CompareByExtension(const std::vector<CallRecord>& calls,
                                           const std::vector<CallPrice>& prices) {
  // The map keeps the rows sorted by extension as text, so "1000" comes before "201".
  std::map<std::string, RepriceRow> by;
  for (size_t i = 0; i < calls.size() && i < prices.size(); ++i) {
    RepriceRow& r = by[calls[i].extension];
    r.extension = calls[i].extension;
    ++r.calls;
    const std::optional<long long>& before = calls[i].price.cost_cents;
    const std::optional<long long>& after = prices[i].cost_cents;
    // Stored costs of 120 and unknown, now 100 and 50, give old_cents 120, old_unpriced 1 and
    // new_cents 150: a difference of 30 that includes the whole cost of the call priced for the
    // first time.
    r.old_cents += before.value_or(0);
    r.old_unpriced += before ? 0 : 1;
    r.new_cents += after.value_or(0);
    r.new_unpriced += after ? 0 : 1;
  }
  std::vector<RepriceRow> out;
  for (auto& [extension, row] : by) out.push_back(std::move(row));
  return out;
}

Listing RepriceListing(const std::vector<RepriceRow>& rows, const std::string& currency) {
  Listing l;
  l.columns = {"extension",          "calls",      "old_cost", "new_cost", "difference",
               "old_unpriced_calls", "new_unpriced_calls", "currency"};
  l.decimals = {"old_cost", "new_cost", "difference"};
  for (const RepriceRow& r : rows) {
    l.rows.push_back({r.extension, r.calls, FormatCents(r.old_cents), FormatCents(r.new_cents),
                      FormatCents(r.difference()), r.old_unpriced, r.new_unpriced, currency});
  }
  return l;
}

std::string RepriceTable(const std::vector<RepriceRow>& rows, const std::string& currency) {
  std::vector<std::vector<std::string>> cells = {
      {"extension", "calls", "old " + currency, "new " + currency, "difference"}};
  RepriceRow total;
  total.extension = "total";
  const auto line = [&](const RepriceRow& r) {
    cells.push_back({r.extension, std::to_string(r.calls), Known(r.old_cents, r.old_unpriced),
                     Known(r.new_cents, r.new_unpriced), Signed(r.difference())});
  };
  for (const RepriceRow& r : rows) {
    line(r);
    total.calls += r.calls;
    total.old_cents += r.old_cents;
    total.old_unpriced += r.old_unpriced;
    total.new_cents += r.new_cents;
    total.new_unpriced += r.new_unpriced;
  }
  line(total);
  // Right-aligned numbers, the extension to the left.
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const auto& row : cells) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : cells) {
    std::string text;
    for (size_t i = 0; i < row.size(); ++i) {
      // widths[i] is the longest cell of column i, so this subtraction cannot go below zero.
      const std::string pad(widths[i] - row[i].size(), ' ');
      if (i > 0) text += "  ";
      text += i == 0 ? row[i] + pad : pad + row[i];
    }
    text.erase(text.find_last_not_of(' ') + 1);
    out += text + "\n";
  }
  return out;
}

}  // namespace pbxhost
