// The contract of the Store interface and each of its roles, as
// value-parameterised tests: each engine instantiates StoreContract with a
// StoreEngine that opens a fresh, empty store of its kind, e.g.
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract,
//                            ::testing::Values(StoreEngine{"sqlite", OpenFreshSqlite,
//                                                          kSqliteSchemaVersion}));
//
// An engine that cannot run here (no server) returns nullptr and its cases
// are skipped, saying so.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/store/store.h"
#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

namespace pbxhost {

// Failures name the answer, not its number.
inline void PrintTo(DeliveryResult result, std::ostream* out) {
  *out << DeliveryResultName(result);
}

}  // namespace pbxhost

namespace pbxhost::testing {

// The schema versions the migrations' own tests start just before: each
// builds a database of the version before its migration (sql/*/NNN-*.sql)
// and opens it.
inline constexpr int kLeaseGenerationsVersion = 4;  // 004-lease-generations.sql
inline constexpr int kDirectoryVersion = 5;         // 005-directory.sql
// Profiles, origins, reasons and scheduled requests: the eighth migration
// of sql/*/ (the file 008-profiles-and-audit.sql).
inline constexpr int kProfilesAndAuditVersion = 8;
inline constexpr int kCallPricesVersion = 9;  // 009-call-prices-and-totals.sql
// The alert outbox, 010-alert-outbox.sql: its place among the files of
// sql/*/ (the case MigrationsAreWhereTheTestsPinThem checks it).
inline constexpr int kAlertOutboxVersion = 10;
// The account trail (011-account-events.sql): the eleventh file of sql/*/ here.
inline constexpr int kAccountEventsVersion = 11;
inline constexpr int kExtensionDayTotalsVersion = 12;  // 012-extension-totals-by-day.sql
inline constexpr int kPolicyLedgerVersion = 13;  // 013-policy-ledger.sql
inline constexpr int kFewerIndexesVersion = 14;  // 014-fewer-indexes-per-call.sql
// The months archive moved to files (016-archived-months.sql).
inline constexpr int kArchivedMonthsVersion = 16;
inline constexpr int kSentStatementsVersion = 17;  // 017-sent-statements.sql
inline constexpr int kDropMonthNowaitVersion = 18;  // 018-drop-month-without-waiting.sql

struct StoreEngine {
  std::string name;
  // A fresh store; `dir` is the test's own directory, for file engines;
  // the times it writes and compares are `clock`'s.
  std::function<std::unique_ptr<Store>(const TestDir& dir, Clock* clock)> open_fresh;
  int schema_version = 0;  // the engine's newest
};

inline std::string PrintToString(const StoreEngine& engine) { return engine.name; }

class StoreContract : public ::testing::TestWithParam<StoreEngine> {
 protected:
  void SetUp() override {
    store = GetParam().open_fresh(dir, &clock);
    if (!store) GTEST_SKIP() << GetParam().name << " is not available here";
  }

  TestDir dir;
  FakeClock clock;  // 2026-03-20 12:00:00 until a case moves it
  std::unique_ptr<Store> store;
};

}  // namespace pbxhost::testing
