// The SQLite schema as it grows: kSqliteMigrations[v] takes a database at
// version v (PRAGMA user_version) to v + 1. The texts come from
// host/store/sql/sqlite/, compiled in by the build.
#pragma once

namespace pbxhost {

extern const char* const kSqliteMigrations[];
extern const int kSqliteSchemaVersion;  // the number of migrations

}  // namespace pbxhost
