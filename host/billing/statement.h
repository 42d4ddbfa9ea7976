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
};

// Throws FilterError (filter.h) for a month that is not YYYY-MM, or a
// query with both or neither of department and extension.
void CheckStatementQuery(const StatementQuery& query);

// The first and last day of "YYYY-MM": "2026-02-01", "2026-02-28".
std::string FirstDayOf(const std::string& month);
std::string LastDayOf(const std::string& month);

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

}  // namespace pbxhost
