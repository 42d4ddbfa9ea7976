// The PostgreSQL schema as it grows, version for version the same as the
// SQLite one (sqlite_migrations.h): kPgMigrations[v] takes a database at
// version v (the table schema_version) to v + 1. The texts come from
// host/store/sql/postgresql/, compiled in by the build.
#pragma once

namespace pbxhost {

extern const char* const kPgMigrations[];
extern const int kPgSchemaVersion;  // the number of migrations

}  // namespace pbxhost
