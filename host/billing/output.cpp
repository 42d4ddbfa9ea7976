/*
 * Turns call records, report rows, requests and alerts into aligned tables, CSV and JSON. Each
 * kind of data is first made into rows of cells, which Align pads for a terminal or Csv quotes for
 * scripts; JSON is built straight from the values. Requests and alerts for scripts pass through a
 * Listing, which ListingCsv and ListingJson write in either format. A Tariff from MakeTariff
 * decides whether calls and reports have cost columns, so the header and the rows of one output
 * must be given the same one. The functions share no state, and the small Format functions keep
 * money and durations alike in all tables.
 */
#include "host/billing/output.h"

#include <algorithm>
#include <cstdio>

#include "host/billing/filter.h"
#include "common/text.h"

namespace pbxhost {
namespace {

// Columns count characters, not bytes, so a UTF-8 name keeps the table
// straight.
size_t Width(const std::string& text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte "é"
  // adds 1.
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Rows of cells into aligned columns; `right[i]` aligns column i right
// (numbers).
std::string Align(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& right) {
  // The size of `right` fixes the number of columns. A row may have fewer cells but never more,
  // since both vectors are indexed by the cell's place.
  std::vector<size_t> widths(right.size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // The subtraction cannot wrap below zero: the first pass made each width at least that of
      // this cell.
      const std::string pad(widths[i] - Width(row[i]), ' ');
      if (i > 0) line += "  ";
      line += right[i] ? pad + row[i] : row[i] + pad;
    }
    // Drops the padding after the last visible text. For a line of spaces only, the search gives
    // npos, and npos + 1 is 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

// Quotes the cells but adds no formula guard; whoever builds the rows must apply SpreadsheetSafe
// to the texts that need it.
std::string Csv(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += CsvField(row[i]);
    }
    out += "\r\n";
  }
  return out;
}

// Each new column comes after the older ones (the directory's, then the
// destination), so that a script reading the older columns by their place
// reads them still.
std::vector<std::string> CallHeader(const Tariff& tariff) {
  std::vector<std::string> h = {"start_date", "start_time", "duration_seconds", "extension",
                                "dialled_number", "pulses", "exchange"};
  // CallCells repeats these conditions in the same order. A column added to one must go into the
  // other at the same place, or values land under the wrong heading.
  if (tariff.set) {
    h.push_back("cost");
    h.push_back("currency");
  }
  h.insert(h.end(), {"name", "department", "cost_centre"});
  if (tariff.set) h.push_back("destination");
  return h;
}

std::vector<std::string> CallCells(const CallRecord& c, const Tariff& tariff) {
  // Texts such as the extension and number take the formula guard, while counts and money stay
  // bare so that a spreadsheet can add them up.
  std::vector<std::string> cells = {c.start_date,
                                    c.start_time,
                                    std::to_string(c.duration_seconds),
                                    SpreadsheetSafe(c.extension),
                                    SpreadsheetSafe(c.dialled_number),
                                    std::to_string(c.pulses),
                                    SpreadsheetSafe(c.exchange)};
  if (tariff.set) {
    // A call without a price gets an empty field, not "0.00", so it is not mistaken for a free
    // one.
    cells.push_back(c.price.cost_cents ? FormatCents(*c.price.cost_cents) : "");
    cells.push_back(tariff.currency);
  }
  cells.insert(cells.end(), {SpreadsheetSafe(CallPerson(c)), SpreadsheetSafe(c.department),
                             SpreadsheetSafe(c.cost_centre)});
  if (tariff.set) cells.push_back(SpreadsheetSafe(c.price.destination));
  return cells;
}

std::vector<std::string> ReportHeader(ReportGroup group, const Tariff& tariff) {
  std::vector<std::string> h = {ReportKeyName(group), "calls", "total_seconds", "average_seconds",
                                "pulses"};
  // ReportCells adds its cells under the same condition and in this order. The cost covers priced
  // calls only, so unpriced_calls tells a reader how incomplete it is.
  if (tariff.set) {
    h.push_back("cost");
    h.push_back("currency");
    h.push_back("unpriced_calls");
  }
  return h;
}

std::vector<std::string> ReportCells(const ReportRow& r, ReportGroup group, const Tariff& tariff) {
  std::vector<std::string> cells = {SpreadsheetSafe(ReportKeyText(group, r.key)), std::to_string(r.calls), std::to_string(r.total_seconds),
                                    std::to_string(AverageSeconds(r)), std::to_string(r.pulses)};
  if (tariff.set) {
    cells.push_back(FormatCents(r.cost_cents));
    cells.push_back(tariff.currency);
    cells.push_back(std::to_string(r.unpriced));
  }
  return cells;
}

}  // namespace

std::optional<OutputFormat> ParseOutputFormat(const std::string& text) {
  if (text == "table") return OutputFormat::kTable;
  if (text == "csv") return OutputFormat::kCsv;
  if (text == "json") return OutputFormat::kJson;
  return std::nullopt;
}

Tariff MakeTariff(const TariffSettings& settings) {
  Tariff t;
  // This must run before ParsePrice's result is dereferenced below: it throws for a price that
  // does not parse, so the optional there has a value.
  CheckTariff(settings);
  // With no price the default Tariff goes back, whose `set` is false, and the outputs leave out
  // their cost columns.
  if (settings.price_per_pulse.empty()) return t;
  t.set = true;
  t.micros_per_pulse = *ParsePrice(settings.price_per_pulse);
  t.currency = settings.currency;
  return t;
}

std::string FormatMoney(long long micros) {
  const bool negative = micros < 0;
  // Rounds the magnitude and puts the sign back afterwards, so half a cent goes away from zero:
  // 5000 gives "0.01" and -5000 gives "-0.01". For 1234567, 1239567 / 10000 is 123 cents.
  const long long cents = ((negative ? -micros : micros) + 5000) / 10000;
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", negative ? "-" : "", cents / 100, cents % 100);
  return text;
}

std::string FormatCents(long long cents) {
  const bool negative = cents < 0;
  // Negating as unsigned gives the right magnitude even for the lowest long long, whose signed
  // negation would overflow. The sign is printed apart because -5 / 100 is 0 and would lose it.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%02llu", negative ? "-" : "", magnitude / 100,
                magnitude % 100);
  return text;
}

std::string FormatCost(const std::optional<long long>& cents) {
  return cents ? FormatCents(*cents) : "unknown";
}

std::string FormatCost(const ReportRow& row) {
  const std::string known = FormatCents(row.cost_cents);
  // The unknown part is added even when the known sum is zero, so a group with 3 unpriced calls
  // and no cost reads "0.00 + 3 unknown".
  return row.unpriced == 0 ? known : known + " + " + std::to_string(row.unpriced) + " unknown";
}

// Takes the rows by value, so sorting and cutting leave the caller's order alone. Groups rank by
// known cost only; unpriced calls do not move them.
std::vector<ReportRow> CostliestGroups(std::vector<ReportRow> rows, size_t count) {
  std::stable_sort(rows.begin(), rows.end(), [](const ReportRow& a, const ReportRow& b) {
    // Falling back to the key makes the order, and so which groups survive the cut, independent of
    // the input order for distinct keys.
    return a.cost_cents != b.cost_cents ? a.cost_cents > b.cost_cents : a.key < b.key;
  });
  if (rows.size() > count) rows.resize(count);
  return rows;
}

std::string FormatDuration(long long seconds) {
  // One form for every duration, so that a column of them reads alike and
  // 55:12 is never taken for 55 hours.
  char text[32];
  // Hours are not wrapped into days, and minutes are taken modulo 60. For 3725: 3725 / 3600 is 1,
  // 62 % 60 is 2 and 3725 % 60 is 5, giving "1:02:05".
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    // A quote inside the field is written twice, so a"b becomes "a""b" with the outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// In calls, only line noise makes such an extension or number: the store
// marks it suspect.
std::string SpreadsheetSafe(const std::string& text) {
  // Only the first character counts, and the empty test protects reading it. A negative number
  // given as text would also get the apostrophe, as in "'-5", so money cells do not pass through
  // here.
  if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos) return "'" + text;
  return text;
}

std::string ListingCsv(const Listing& listing) {
  std::vector<std::vector<std::string>> rows = {listing.columns};
  // The decimal columns are looked up by name once, before the rows, and then tested by index for
  // each cell. A name in `decimals` that matches no column has no effect.
  std::vector<bool> decimal(listing.columns.size(), false);
  for (size_t i = 0; i < listing.columns.size(); ++i) {
    decimal[i] = std::find(listing.decimals.begin(), listing.decimals.end(),
                           listing.columns[i]) != listing.decimals.end();
  }
  for (const auto& row : listing.rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < row.size(); ++i) {
      const nlohmann::ordered_json& value = row[i];
      // The size test covers a row longer than the column list; its extra texts are treated as
      // ordinary ones and guarded.
      if (value.is_string() && i < decimal.size() && decimal[i]) {
        cells.push_back(value.get<std::string>());
      } else if (value.is_string()) {
        cells.push_back(SpreadsheetSafe(value.get<std::string>()));
      } else if (value.is_null()) {
        cells.emplace_back();
      } else {
        // Numbers and booleans are written as JSON does. An array or object would become its JSON
        // text in one field, which CsvField then quotes because of its commas or quotes.
        cells.push_back(value.dump());
      }
    }
    rows.push_back(std::move(cells));
  }
  return Csv(rows);
}

nlohmann::ordered_json ListingJson(const Listing& listing) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : listing.rows) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Stops at the shorter of the two: a short row simply lacks its last keys, and values beyond
    // the named columns are dropped. The CSV writer keeps such extra values.
    for (size_t i = 0; i < listing.columns.size() && i < row.size(); ++i) {
      object[listing.columns[i]] = row[i];
    }
    out.push_back(std::move(object));
  }
  return out;
}

std::string TextTable(const std::vector<std::vector<std::string>>& rows) {
  size_t columns = 0;
  // The widest row sets the number of columns, which lets Align take rows of different lengths. No
  // rows give an empty text.
  for (const auto& row : rows) columns = std::max(columns, row.size());
  return Align(rows, std::vector<bool>(columns, false));
}

std::string CallPerson(const CallRecord& call) {
  return call.name.empty() ? call.extension : call.name;
}

std::string ReportKeyText(ReportGroup group, const std::string& key) {
  const bool of_entry = group == ReportGroup::kDepartment || group == ReportGroup::kCostCentre;
  return of_entry && key.empty() ? "(none)" : key;
}

const char* ReportKeyName(ReportGroup group) {
  // Two names differ from ReportGroupName: the option is "number-prefix" but the column "prefix",
  // and "cost-centre" gets an underscore to match the snake_case of the other columns.
  if (group == ReportGroup::kNumberPrefix) return "prefix";
  if (group == ReportGroup::kCostCentre) return "cost_centre";
  return ReportGroupName(group);
}

std::string CallsTable(const std::vector<CallRecord>& calls, const Tariff& tariff) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header = {"date",       "time",   "duration", "extension", "name",
                                     "department", "number", "pulses",   "exchange"};
  // One flag per header cell, in the same order. Header, flags and cells must grow together,
  // because Align looks up a flag for each cell.
  std::vector<bool> right = {false, false, true, false, false, false, false, true, false};
  if (tariff.set) {
    // The table puts the destination before the cost, while the CSV keeps it last for scripts that
    // read by place. Changing one order need not change the other.
    header.push_back("destination");
    right.push_back(false);
    header.push_back("cost " + tariff.currency);
    right.push_back(true);
  }
  rows.push_back(header);
  for (const CallRecord& c : calls) {
    // The texts go in without the spreadsheet guard, as this output is for a terminal; an
    // apostrophe would only show as part of the number.
    std::vector<std::string> cells = {c.start_date,
                                      c.start_time,
                                      FormatDuration(c.duration_seconds),
                                      c.extension,
                                      CallPerson(c),
                                      c.department,
                                      c.dialled_number,
                                      std::to_string(c.pulses),
                                      c.exchange};
    if (tariff.set) {
      cells.push_back(c.price.destination);
      cells.push_back(FormatCost(c.price.cost_cents));
    }
    rows.push_back(cells);
  }
  return Align(rows, right);
}

std::string CallsCsv(const std::vector<CallRecord>& calls, const Tariff& tariff) {
  std::string out = CallsCsvHeader(tariff);
  // Built from the same two pieces a streaming caller uses, so both ways give identical output.
  // With no calls, only the header row remains.
  for (const CallRecord& c : calls) out += CallCsvRow(c, tariff);
  return out;
}

std::string CallsCsvHeader(const Tariff& tariff) { return Csv({CallHeader(tariff)}); }

std::string CallCsvRow(const CallRecord& call, const Tariff& tariff) {
  return Csv({CallCells(call, tariff)});
}

nlohmann::ordered_json CallsJson(const std::vector<CallRecord>& calls, const Tariff& tariff) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const CallRecord& c : calls) out.push_back(CallJson(c, tariff));
  return out;
}

nlohmann::ordered_json CallJson(const CallRecord& c, const Tariff& tariff) {
  // Values stay raw, with numbers as numbers and no formula guard. The time of receipt and the
  // suspect mark appear in this format only, not in the table or CSV.
  nlohmann::ordered_json j = {{"start_date", c.start_date},
                      {"start_time", c.start_time},
                      {"duration_seconds", c.duration_seconds},
                      {"extension", c.extension},
                      {"dialled_number", c.dialled_number},
                      {"pulses", c.pulses},
                      {"exchange", c.exchange},
                      {"received_at", c.received_at},
                      {"suspect", c.suspect}};
  if (tariff.set) {
    j["destination"] = c.price.destination;
    // A null cost means the call has no price, whereas without a tariff the key is absent
    // altogether. Both arms are wrapped so that the conditional has one type.
    j["cost"] = c.price.cost_cents ? nlohmann::ordered_json(FormatCents(*c.price.cost_cents))
                                   : nlohmann::ordered_json(nullptr);
    j["currency"] = tariff.currency;
    // What priced it, for an audit: the rate, the tariff's fingerprint,
    // when ("" for a call never priced).
    j["rate"] = c.price.rate;
    j["tariff"] = c.price.tariff;
    j["rated_at"] = c.price.rated_at;
  }
  j["name"] = CallPerson(c);
  j["department"] = c.department;
  j["cost_centre"] = c.cost_centre;
  return j;
}

long long AverageSeconds(const ReportRow& row) {
  // Doubling both sides adds one half in whole numbers: 5 seconds over 2 calls is (10 + 2) / 4 =
  // 3. The zero test avoids dividing by zero.
  return row.calls == 0 ? 0 : (row.total_seconds * 2 + row.calls) / (row.calls * 2);
}

std::string ReportTable(const std::vector<ReportRow>& rows, ReportGroup group,
                        const Tariff& tariff) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> header = {ReportKeyName(group), "calls", "total", "average", "pulses"};
  std::vector<bool> right = {false, true, true, true, true};
  if (tariff.set) {
    header.push_back("cost " + tariff.currency);
    right.push_back(true);
  }
  cells.push_back(header);
  // Collects the totals in a ReportRow so that AverageSeconds and FormatCost treat the last line
  // like any other.
  ReportRow sum;
  sum.key = "total";
  for (const ReportRow& r : rows) {
    std::vector<std::string> line = {ReportKeyText(group, r.key), std::to_string(r.calls),
                                     FormatDuration(r.total_seconds),
                                     FormatDuration(AverageSeconds(r)), std::to_string(r.pulses)};
    if (tariff.set) line.push_back(FormatCost(r));
    cells.push_back(line);
    sum.calls += r.calls;
    sum.total_seconds += r.total_seconds;
    sum.pulses += r.pulses;
    sum.cost_cents += r.cost_cents;
    sum.unpriced += r.unpriced;
  }
  // The overall average comes from the summed seconds and calls, not from the groups' averages.
  // One call of 10 seconds and three totalling 60 give 70 / 4, rounded to 18, where averaging 10
  // and 20 would give 15.
  std::vector<std::string> last = {sum.key, std::to_string(sum.calls),
                                   FormatDuration(sum.total_seconds),
                                   FormatDuration(AverageSeconds(sum)), std::to_string(sum.pulses)};
  if (tariff.set) last.push_back(FormatCost(sum));
  cells.push_back(last);
  return Align(cells, right);
}

std::string ReportCsv(const std::vector<ReportRow>& rows, ReportGroup group, const Tariff& tariff) {
  // There is no total row here, unlike the table, so a script can sum a column without counting
  // the calls twice.
  std::vector<std::vector<std::string>> out = {ReportHeader(group, tariff)};
  for (const ReportRow& r : rows) out.push_back(ReportCells(r, group, tariff));
  return Csv(out);
}

nlohmann::ordered_json ReportJson(const std::vector<ReportRow>& rows, ReportGroup group,
                          const Tariff& tariff) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ReportRow& r : rows) {
    // The first key's name depends on the grouping, for example "day" or "prefix", so a reader
    // must know which group it asked for. Counts are JSON numbers, but the cost below is a text.
    nlohmann::ordered_json j = {{ReportKeyName(group), ReportKeyText(group, r.key)},
                        {"calls", r.calls},
                        {"total_seconds", r.total_seconds},
                        {"average_seconds", AverageSeconds(r)},
                        {"pulses", r.pulses}};
    if (tariff.set) {
      j["cost"] = FormatCents(r.cost_cents);
      j["currency"] = tariff.currency;
      j["unpriced_calls"] = r.unpriced;
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::string RequestedByText(const Request& r) {
  switch (r.origin) {
    case RequestOrigin::kCommandLine:
      return r.requested_by + " (command line)";
    case RequestOrigin::kConsole:
      return r.requested_by + " (console)";
    case RequestOrigin::kRevert:
      // A revert's text is shown as stored, without a suffix naming its origin.
      return r.requested_by;
    case RequestOrigin::kRule:
    case RequestOrigin::kBudget:
    case RequestOrigin::kSchedule:
      // For these automatic origins the name goes in front of the stored text, as it says what
      // kind of thing asked.
      return std::string(RequestOriginName(r.origin)) + " " + r.requested_by;
    case RequestOrigin::kUnknown:
      // An unknown origin goes on to the last return, which shows whatever name was stored, or
      // says that there is none.
      break;
  }
  return r.requested_by.empty() ? "(not recorded)" : r.requested_by;
}

std::string RequestWhatText(const Request& r) {
  // A code other than these two is shown as it is, so an unexpected request remains visible.
  // AuditListing maps the codes in the same way, and the two must be changed together.
  const std::string action = r.code == "66" ? "permit" : r.code == "67" ? "bar" : r.code;
  const std::string what = action + " " + r.directory_number + ", ";
  if (r.profile.empty()) return what + "category " + r.category;
  return what + "profile " + r.profile + " (category " + r.category + ")";
}

std::string RequestOutcomeText(const Request& r) {
  // The outcome is read only once the state is "finished". Of the other states just "delivered" is
  // reworded; the rest, such as "queued", are shown as stored.
  if (r.state == "finished") return OutcomeName(r.outcome);
  if (r.state == "delivered") return "in hand";
  return r.state;
}

Listing AuditListing(const std::vector<Request>& requests) {
  Listing listing;
  // The values below are matched to these names by position alone, so a column must be inserted at
  // the same place in both lists.
  listing.columns = {"id",       "exchange",    "queued_at", "requested_by",    "origin",
                     "reason",   "action",      "directory_number", "profile", "category",
                     "state",    "due_at",      "finished_at", "outcome",       "last_message",
                     "revert_of"};
  for (const Request& r : requests) {
    const std::string action = r.code == "66" ? "permit" : r.code == "67" ? "bar" : r.code;
    // An outcome of kNone becomes an empty text, while a revert_of of 0 becomes null, so that
    // scripts do not take 0 for the id of a request. In CSV both are empty fields.
    listing.rows.push_back(
        {r.id, r.exchange, r.queued_at, r.requested_by, RequestOriginName(r.origin), r.reason,
         action, r.directory_number, r.profile, r.category, r.state, r.due_at, r.finished_at,
         r.outcome == Outcome::kNone ? "" : OutcomeName(r.outcome), r.last_message,
         r.revert_of == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(r.revert_of)});
  }
  return listing;
}

std::string AuditTable(const std::vector<Request>& requests) {
  std::vector<std::vector<std::string>> rows = {
      {"id", "exchange", "queued", "who", "why", "what", "finished", "outcome"}};
  for (const Request& r : requests) {
    std::string outcome = RequestOutcomeText(r);
    // The due time is added here and not in RequestOutcomeText, whose callers thus get the bare
    // state.
    if (r.state == "scheduled") outcome += ", due " + r.due_at;
    // A row put into the table by hand could hold anything: one line each.
    rows.push_back({std::to_string(r.id), r.exchange, r.queued_at,
                    pbxcommon::EscapeControls(RequestedByText(r)),
                    r.reason.empty() ? "-" : pbxcommon::EscapeControls(r.reason),
                    pbxcommon::EscapeControls(RequestWhatText(r)),
                    r.finished_at.empty() ? "-" : r.finished_at, outcome});
  }
  return TextTable(rows);
}

Listing AlertListing(const std::vector<Alert>& alerts) {
  Listing listing;
  listing.columns = {"id",           "exchange",        "created_at",      "kind",
                     "subject",      "body",            "email_sent_at",   "webhook_sent_at",
                     "attempts",     "last_attempt_at", "last_error",      "next_attempt_at",
                     "acknowledged_at", "acknowledged_by"};
  // The texts are stored unescaped, unlike in AlertTable, because the CSV and JSON writers do
  // their own quoting. The order must follow the columns above.
  for (const Alert& a : alerts) {
    listing.rows.push_back({a.id, a.exchange, a.created_at, a.kind, a.subject, a.body,
                            a.email_sent_at, a.webhook_sent_at, a.attempts, a.last_attempt_at,
                            a.last_error, a.next_attempt_at, a.acknowledged_at,
                            a.acknowledged_by});
  }
  return listing;
}

std::string AlertDeliveryText(const Alert& a) {
  std::string text;
  // The pairs refer to the alert's own strings instead of copying them. The order here is the
  // order shown: e-mail first, then webhook.
  for (const auto& [name, at] : {std::pair<const char*, const std::string&>{"e-mail", a.email_sent_at},
                                 {"webhook", a.webhook_sent_at}}) {
    if (at.empty()) continue;
    if (!text.empty()) text += ", ";
    text += std::string(name) + " " + at;
  }
  // Failures are told only while a channel still has no sent time; once both have one, the
  // attempts are left out. With the e-mail sent and two attempts counted, the text is the e-mail's
  // time, then "; 2 attempts failed, next" and the retry time and error.
  if (a.attempts > 0 && (a.email_sent_at.empty() || a.webhook_sent_at.empty())) {
    if (!text.empty()) text += "; ";
    text += std::to_string(a.attempts) + (a.attempts == 1 ? " attempt" : " attempts") +
            " failed, next " + a.next_attempt_at + ": " + a.last_error;
  }
  // Reached with an empty text when neither channel has a sent time and no attempt has been
  // counted.
  return text.empty() ? "not sent yet" : text;
}

std::string AlertTable(const std::vector<Alert>& alerts) {
  std::vector<std::vector<std::string>> rows = {
      {"id", "raised", "kind", "subject", "delivery", "acknowledged"}};
  for (const Alert& a : alerts) {
    // Kind, subject, delivery text and the acknowledging name are escaped, since a line break in
    // one of them would split the row and spoil the alignment. The delivery text needs it because
    // it can contain the last error.
    rows.push_back({std::to_string(a.id), a.created_at, pbxcommon::EscapeControls(a.kind),
                    pbxcommon::EscapeControls(a.subject),
                    pbxcommon::EscapeControls(AlertDeliveryText(a)),
                    a.open() ? "open" : a.acknowledged_at + " by " +
                                            pbxcommon::EscapeControls(a.acknowledged_by)});
  }
  return TextTable(rows);
}

}  // namespace pbxhost
