// --format on every command that lists rows (calls, report, requests,
// status): `table` for people, each command's own; `csv` and `json` for
// scripts, written by billing/output.h as the calls are.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "host/billing/billing.h"
#include "host/settings/settings.h"

namespace pbxhost::cli {

// --format, default table, into `format`.
void AddFormatOption(CLI::App* app, std::string* format);

// The format --format names; UsageError for anything else.
OutputFormat FormatOf(const std::string& text);

// JSON as the listings print it: indented, with a line end.
void PrintJson(const nlohmann::ordered_json& json);

// `listing` in csv or json on standard output; nothing for table.
void PrintListing(OutputFormat format, const Listing& listing);

// What the calls and reports show of prices: set, in the tariff's
// currency, when the settings name a tariff (tariffFile or [tariff]
// pricePerPulse). Throws SettingsError for a tariff that cannot be read.
Tariff ShownTariff(const Settings& settings);

}  // namespace pbxhost::cli
