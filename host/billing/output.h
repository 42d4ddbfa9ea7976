// Calls and report totals for people and for scripts: an aligned table for a
// terminal, CSV (RFC 4180: a header row, CRLF line ends, UTF-8, fields
// quoted when they must be) and JSON (one array). The command line and the
// web console print the same columns in the same order, so a script reading
// `pbxhost calls --format csv` reads the console's download as well.
//
// Dates and times are ISO 8601 as the store keeps them ("YYYY-MM-DD",
// "HH:MM:SS"). Money is fixed point: each call's cost as the host priced it
// when it stored the call, in cents (store.h, CallPrice), and a report's
// cost the sum of its calls' costs, so totals never drift the way binary
// fractions do. JSON gives money as a decimal text ("0.38").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/settings/settings.h"
#include "host/store/store.h"

namespace pbxhost {

enum class OutputFormat { kTable, kCsv, kJson };
// "table", "csv", "json"; nullopt for anything else.
std::optional<OutputFormat> ParseOutputFormat(const std::string& text);

// Whether the host prices calls, and in which currency: with a tariff the
// outputs have the calls' destinations and costs. Not set: no destination
// or cost column anywhere.
struct Tariff {
  bool set = false;
  long long micros_per_pulse = 0;  // millionths of the currency unit
  std::string currency;            // e.g. "EUR"

  long long CostMicros(long long pulses) const { return pulses * micros_per_pulse; }
};

// The tariff a [tariff] section sets; not set when it names no price.
// Throws SettingsError as Validate does (CheckTariff) for a price that is
// not a decimal, or a price without a currency.
Tariff MakeTariff(const TariffSettings& settings);

// ParsePrice (a price into millionths) is the settings' (settings.h), which
// Validate checks the [tariff] with.
// Millionths as a decimal with two places, rounded half up: 1234567 -> "1.23".
std::string FormatMoney(long long micros);
// Cents as a decimal with two places: 38 -> "0.38", -5 -> "-0.05".
std::string FormatCents(long long cents);
// A call's cost for people: "0.38", or "unknown" when no rate priced it.
std::string FormatCost(const std::optional<long long>& cents);
// A group's cost for people: the sum of the known costs, and how many
// calls' costs are unknown besides: "1.20", "1.20 + 2 unknown".
std::string FormatCost(const ReportRow& row);
// Always H:MM:SS: 3725 -> "1:02:05", 125 -> "0:02:05", 100 hours "100:00:00".
std::string FormatDuration(long long seconds);

// One CSV field as RFC 4180 wants it: quoted when it holds a comma, a quote,
// CR or LF (quotes doubled), else as it is.
std::string CsvField(const std::string& text);

// A text that a spreadsheet would take for a formula (=, +, -, @, a tab or
// CR first) with a leading apostrophe, which a spreadsheet shows as text;
// any other text as it is.
std::string SpreadsheetSafe(const std::string& text);

// Rows of any other listing (`pbxhost requests`, `status`) for scripts,
// written as calls and reports are: named columns, snake_case (the CSV
// header and the JSON keys), and per row a value for each, a text, a
// number, a boolean or null (none).
struct Listing {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::ordered_json>> rows;
  // Columns whose texts are decimals this host wrote ("-0.05"): in CSV as
  // they are, with no formula guard, so a spreadsheet reads a number.
  std::vector<std::string> decimals = {};
};
// RFC 4180 as CallsCsv: a header row, CRLF, texts kept from running as
// formulas (SpreadsheetSafe); a number as JSON writes it, a boolean true
// or false, null an empty field.
std::string ListingCsv(const Listing& listing);
// One array, an object per row with the columns' keys in their order.
nlohmann::ordered_json ListingJson(const Listing& listing);

// The `count` costliest groups, costliest first (ties by key); all of them
// when there are fewer.
std::vector<ReportRow> CostliestGroups(std::vector<ReportRow> rows, size_t count);

// Rows of texts (the first one the header) as left-aligned columns for a
// terminal, their widths counted in characters.
std::string TextTable(const std::vector<std::vector<std::string>>& rows);

// What a report group's key is called in headers and JSON: "extension",
// "day", "month", "prefix", "person", "department", "cost_centre",
// "destination".
const char* ReportKeyName(ReportGroup group);

// Who made the call: its directory entry's name, or the extension itself
// when it has none. The calls' `name` in every format.
std::string CallPerson(const CallRecord& call);
// A report group's key as every format shows it: a call in no department
// or cost centre (the key "") as "(none)"; any other key as it is.
std::string ReportKeyText(ReportGroup group, const std::string& key);

// The calls with each one's person and department (the table), and cost
// centre (CSV and JSON: `name`, `department`, `cost_centre`, after the
// older columns); with a tariff, each one's destination and cost (CSV:
// cost and currency where they always were, destination last).
std::string CallsTable(const std::vector<CallRecord>& calls, const Tariff& tariff);
std::string CallsCsv(const std::vector<CallRecord>& calls, const Tariff& tariff);
nlohmann::ordered_json CallsJson(const std::vector<CallRecord>& calls, const Tariff& tariff);
// The same in pieces, for calls read one by one: CallsCsv is the header
// row and then each call's row; CallsJson an array of each call's object.
std::string CallsCsvHeader(const Tariff& tariff);
std::string CallCsvRow(const CallRecord& call, const Tariff& tariff);
nlohmann::ordered_json CallJson(const CallRecord& call, const Tariff& tariff);

// Average duration in whole seconds, rounded half up; 0 for no calls.
long long AverageSeconds(const ReportRow& row);
std::string ReportTable(const std::vector<ReportRow>& rows, ReportGroup group,
                        const Tariff& tariff);
std::string ReportCsv(const std::vector<ReportRow>& rows, ReportGroup group, const Tariff& tariff);
nlohmann::ordered_json ReportJson(const std::vector<ReportRow>& rows, ReportGroup group,
                          const Tariff& tariff);

// The audit of the requests (`pbxhost audit`, the console's /audit): per
// request who or what asked for it, why, what it asked, when it was
// queued (for one still scheduled, when it is due), when it finished, and
// its outcome.
//
// Who, for people: "alice (command line)", "anna (console)", "revert of
// request #7"; "(not recorded)" for a request from before this was kept.
std::string RequestedByText(const Request& request);
// What: "permit 201, profile open (category 5)", or "..., category 5".
std::string RequestWhatText(const Request& request);
// How it stands: its outcome once finished ("executed", "cancelled", ...),
// else "queued", "in hand" or "scheduled".
std::string RequestOutcomeText(const Request& request);
// For scripts (CSV, JSON; the console's /api/audit): the columns id,
// exchange, queued_at, requested_by, origin, reason, action,
// directory_number, profile, category, state, due_at, finished_at,
// outcome, last_message, revert_of (null for none).
Listing AuditListing(const std::vector<Request>& requests);
// For a terminal: id, exchange, queued, who, why, what, finished, outcome.
std::string AuditTable(const std::vector<Request>& requests);

// The alert outbox (`pbxhost alerts list`, the console's /api/alerts):
// columns id, exchange, created_at, kind, subject, body, email_sent_at,
// webhook_sent_at, attempts, last_attempt_at, last_error, next_attempt_at,
// acknowledged_at, acknowledged_by.
Listing AlertListing(const std::vector<Alert>& alerts);
// Where an alert's delivery stands, in a few words: "e-mail 2026-03-20
// 12:00:05, webhook 12:00:05", "3 attempts failed, next 12:04:00: e-mail:
// ...", "not sent yet".
std::string AlertDeliveryText(const Alert& alert);
// For people: id, raised, kind, subject, delivery, acknowledged.
std::string AlertTable(const std::vector<Alert>& alerts);

}  // namespace pbxhost
