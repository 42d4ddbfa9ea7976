/*
 * Brings the sent file, a host store and a peer's SQLite file into one shape, Kept, so that a
 * single comparison serves them all. ReadSent decodes calls from fixed columns, while the two
 * database readers take fields already decoded and put the calls in id order. Compare matches by
 * position, so that order matters as much as the contents. It ends in CompareCounts, which also
 * serves alone where only totals are known.
 */
#include "bench/stored_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "host/store/store.h"

namespace pbx::bench {
namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// A blank field counts as 0, since std::stoi throws when it finds no digits.
int Number(const std::string& s) {
  const std::string t = Trim(s);
  return t.empty() ? 0 : std::stoi(t);
}

std::string Shown(const SentCall& c) {
  return c.extension + " -> " + c.dialled_number + ", " + std::to_string(c.duration_seconds) +
         " s, " + std::to_string(c.pulses) + " pulses";
}

std::string Quoted(const std::string& line) { return "\"" + line + "\""; }

}  // namespace

Kept ReadSent(const std::string& sent_file) {
  Kept sent;
  std::ifstream in(sent_file);
  for (std::string line; std::getline(in, line);) {
    sent.lines.push_back(line);
    // The line is already kept at this point, so one that is no outgoing call is still compared as
    // text. The length test comes first, which keeps the fixed columns below within the line.
    if (line.size() != 60 || (line[20] != 'M' && line[20] != ' ')) continue;
    SentCall c;
    // Column 13 a space: the seconds are tenths of a minute in column 12.
    const int seconds = line[13] == ' ' ? 6 * Number(line.substr(12, 1)) : Number(line.substr(12, 2));
    // Column 9 holds hours, 10 and 11 minutes: "00230" gives 0 + 2 * 60 + 30 = 150 s, and "0025 "
    // gives the same, its 5 tenths being 30 s.
    c.duration_seconds = Number(line.substr(9, 1)) * 3600 + Number(line.substr(10, 2)) * 60 + seconds;
    c.pulses = Number(line.substr(15, 4));
    c.dialled_number = Trim(line.substr(38, 16));
    c.extension = Trim(line.substr(55, 5));
    sent.calls.push_back(c);
  }
  return sent;
}

Kept ReadHostStore(const std::string& database) {
  pbxhost::OpenOptions options;
  options.exchange = "bench";
  const std::unique_ptr<pbxhost::Store> store = pbxhost::OpenStore(database, options);
  Kept kept;
  for (const pbxhost::RecordLine& line : store->ListLines("")) kept.lines.push_back(line.text);
  pbxhost::CallFilter all;
  // Suspect calls are listed too, so that they count towards the calls kept.
  all.include_suspect = true;
  std::vector<pbxhost::CallRecord> calls = store->ListCalls(all);
  // In the order received, as the simulator sent them.
  std::sort(calls.begin(), calls.end(),
            [](const pbxhost::CallRecord& a, const pbxhost::CallRecord& b) { return a.id < b.id; });
  for (const pbxhost::CallRecord& c : calls) {
    // The values must follow the order of SentCall's members.
    kept.calls.push_back({c.duration_seconds, c.pulses, c.dialled_number, c.extension});
  }
  return kept;
}

Kept ReadPeerDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails. Its message is copied before the
    // close, which frees it.
    const std::string error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error(path + ": " + error);
  }
  // Runs `row` on each result row. When the statement cannot be prepared it closes `db` itself
  // before throwing, so the caller must not close it again.
  const auto query = [&](const char* sql, auto&& row) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      const std::string error = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error(path + ": " + error);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
  };
  const auto text = [](sqlite3_stmt* s, int column) {
    // A NULL column gives a null pointer, which becomes "". The copy is needed because SQLite's
    // text lasts only until the next step or finalize.
    const unsigned char* t = sqlite3_column_text(s, column);
    return std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
  };
  Kept kept;
  query("SELECT text FROM record_lines ORDER BY id",
        [&](sqlite3_stmt* s) { kept.lines.push_back(text(s, 0)); });
  query("SELECT duration_seconds, pulses, dialled_number, extension FROM calls ORDER BY id",
        [&](sqlite3_stmt* s) {
          kept.calls.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1), text(s, 2),
                                text(s, 3)});
        });
  sqlite3_close(db);
  return kept;
}

std::string Compare(const Kept& sent, const Kept& kept) {
  for (size_t i = 0; i < std::min(sent.lines.size(), kept.lines.size()); ++i) {
    if (sent.lines[i] != kept.lines[i]) {
      return "line " + std::to_string(i + 1) + " sent " + Quoted(sent.lines[i]) + ", kept " +
             Quoted(kept.lines[i]);
    }
  }
  for (size_t i = 0; i < std::min(sent.calls.size(), kept.calls.size()); ++i) {
    if (!(sent.calls[i] == kept.calls[i])) {
      return "call " + std::to_string(i + 1) + " sent " + Shown(sent.calls[i]) + ", kept " +
             Shown(kept.calls[i]);
    }
  }
  return CompareCounts(sent, static_cast<long long>(kept.lines.size()),
                       static_cast<long long>(kept.calls.size()));
}

std::string CompareCounts(const Kept& sent, long long lines, long long calls) {
  const auto count = [](long long n, const char* what) { return std::to_string(n) + " " + what; };
  if (lines != static_cast<long long>(sent.lines.size()) ||
      calls != static_cast<long long>(sent.calls.size())) {
    return count(static_cast<long long>(sent.lines.size()), "lines and ") +
           count(static_cast<long long>(sent.calls.size()), "calls sent, ") +
           count(lines, "lines and ") + count(calls, "calls kept");
  }
  return "";
}

}  // namespace pbx::bench
