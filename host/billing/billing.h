// The billing room: calls and report totals as people and scripts read
// them, the same for the command line (`calls`, `report`, the listing
// commands' --format) and the web console.
//
// - filter.h: the filters and groupings both accept, checked the same way,
//   so the console refuses a value with the command line's words.
// - directory.h: the directory's entries checked, a CSV file of them
//   imported whole or not at all (csv_reader.h reads RFC 4180), one entry
//   changed or removed.
// - output.h: an aligned table, CSV (RFC 4180, with a guard against
//   spreadsheet formulas) and JSON of calls, reports and any listing; the
//   price per pulse of [tariff].
// - archive.h: whole months of calls and record lines moved to compressed
//   files and back (`pbxhost archive`).
//
// It reads the store's data types and prices with the rating room; it
// writes only the archive's files.
#pragma once

#include "host/billing/archive.h"
#include "host/billing/directory.h"
#include "host/billing/filter.h"
#include "host/billing/output.h"
#include "host/billing/reprice.h"
#include "host/billing/statement.h"
