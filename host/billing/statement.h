// A month's statement of a department or of one extension: what billing
// staff file or mail. Its data is read once (BuildStatement) and written
// as CSV, as HTML (the console's /statements shows the same body) and as
// a PDF (statement_pdf.cpp, drawn with cairo and pango).
//
// - A department's statement: the extensions the directory puts in it and
//   any other extension whose calls the directory names so, each person's
//   calls, the totals by destination, by extension and by day, and the
//   month's budget and bar events (the requests the policy queued, origin
//   budget or rule, for those extensions).
// - An extension's statement: every call of the extension, the same totals.
// - The totals are the store's Report over the same filter, so they equal
//   `pbxhost report`'s for the month to the cent.
#pragma once

#include <string>
#include <vector>

#include "host/billing/output.h"
#include "host/store/store.h"

namespace pbxhost {

struct StatementQuery {
  std::string month;       // "YYYY-MM"
  std::string department;  // one of department and extension, the other ""
  std::string extension;
  std::string exchange;    // "" every exchange's calls
  // Another period than the month (a week's statement): its first and last
  // day, "YYYY-MM-DD"; "" the month's. `month` is then the one `from` is in.
  std::string from, to;
};

// Throws FilterError (filter.h) for a month that is not YYYY-MM, or a
// query with both or neither of department and extension.
void CheckStatementQuery(const StatementQuery& query);

// The first and last day of "YYYY-MM": "2026-02-01", "2026-02-28".
std::string FirstDayOf(const std::string& month);
std::string LastDayOf(const std::string& month);
// Each day from `from` to `to` ("YYYY-MM-DD"), both included.
std::vector<std::string> DaysOf(const std::string& from, const std::string& to);
// The day `days` after (before, when negative) `date`.
std::string AddDays(const std::string& date, int days);
// 0 Monday .. 6 Sunday.
int Weekday(const std::string& date);

struct Statement {
  std::string office;  // the office's name (officeName), shown at the top
  StatementQuery query;
  std::string from, to;  // the month's first and last day
  std::vector<CallRecord> calls;          // by extension, then start
  std::vector<ReportRow> by_extension;
  std::vector<ReportRow> by_destination;
  std::vector<ReportRow> by_day;          // only days with calls
  ReportRow total;                        // key: the month
  std::vector<std::string> extensions;    // the department's, sorted
  std::vector<Request> events;            // budget and bar events, oldest first
  Tariff tariff;

  // "Department Sales" or "Extension 201".
  std::string Subject() const;
  // "2026-03", or "2026-03-02 to 2026-03-08" for another period.
  std::string Period() const;
};

// Reads a statement. Throws StoreError when the store cannot be read.
Statement BuildStatement(BillingReader& billing, Directory& directory, RequestQueue& requests,
                         const StatementQuery& query, const std::string& office,
                         const Tariff& tariff);

// One table for scripts (RFC 4180, CRLF): the columns section, key, date,
// time, extension, name, dialled_number, duration_seconds, pulses,
// destination, cost, currency; sections "call" (one row per call),
// "destination", "extension" and "day" (a total each, key the group) and
// "total" (the month), then "event" (key the request's number, name its
// origin, dialled_number what it did, destination its outcome).
std::string StatementCsv(const Statement& statement);

// The statement's body as HTML (escaped; a heading, the chart of the
// month as inline SVG, the tables), for a page of its own or the console.
std::string StatementHtmlBody(const Statement& statement);
// A whole HTML document of it.
std::string StatementHtml(const Statement& statement);

// The statement as an A4 PDF: the office's name and the subject at the top
// of each page, page numbers "Page N of M" at the foot, the chart of the
// month (cost per day with a tariff, else calls per day), the totals and
// each person's calls. Fonts are embedded (DejaVu Sans through pango).
// Throws std::runtime_error when cairo cannot write `path`.
void WriteStatementPdf(const Statement& statement, const std::string& path);
// The same PDF's bytes.
std::string StatementPdf(const Statement& statement);

}  // namespace pbxhost

namespace pbxhost {

// ---- Statements sent by themselves ([[statements]] of the config) ----
//
//   [[statements]]
//   name = "sales-monthly"       # 1 to 64 letters, digits, '.', '-', '_'; unique
//   department = "Sales"         # or extension = "201"
//   every = "month"              # on `day` (1..28) of the month after, or
//   day = 2                      # every = "week" on `weekday` ("monday"..),
//                                #   the seven days before that weekday
//   to = ["billing@example.com"] # listed addresses, and/or
//   manager = "201"              # the extension whose directory e-mail gets it
//   format = "pdf"               # pdf, csv or html
struct StatementSchedule {
  std::string name;
  std::string department;
  std::string extension;
  bool weekly = false;
  int day = 1;      // monthly: the day of the month it is due on
  int weekday = 0;  // weekly: 0 Monday .. 6 Sunday
  std::vector<std::string> to;
  std::string manager;
  std::string format = "pdf";
  int line = 0;  // where it is in the file
};

// The [[statements]] tables of a config file's text; throws FilterError
// naming the file, the line and what is wrong.
std::vector<StatementSchedule> ParseStatementSchedules(const std::string& text,
                                                       const std::string& source);
// The same, of the config file these settings were read from (none: none).
std::vector<StatementSchedule> LoadStatementSchedules(const std::string& config_file);

// The latest period of a schedule that is due on `today` ("YYYY-MM-DD"):
// monthly, the month before the one whose `day` has come; weekly, the
// seven days before the latest `weekday` on or before today. `key` names
// it in the store's log of sent statements: "2026-03", or the week's first
// day.
struct StatementPeriod {
  std::string key;
  StatementQuery query;  // month, or from and to; department or extension
};
StatementPeriod DuePeriod(const StatementSchedule& schedule, const std::string& today);

}  // namespace pbxhost
