/*
 * Turns the word given to --format into an OutputFormat and writes rows to standard output as CSV
 * or JSON. A command registers the option, has FormatOf check the parsed word, and passes the
 * result to PrintListing; for a table it prints the rows itself. Prices need a separate step,
 * which reduces the loaded tariff to what a listing shows.
 */
#include "host/cli/listing.h"

#include <iostream>

#include "host/cli/cli.h"
#include "common/text.h"
#include "host/hosting/hosting.h"

namespace pbxhost::cli {

void AddFormatOption(CLI::App* app, std::string* format) {
  app->add_option("--format", *format, "table, csv (RFC 4180, UTF-8) or json")
      ->default_str("table");
}

OutputFormat FormatOf(const std::string& text) {
  const std::optional<OutputFormat> format = ParseOutputFormat(text);
  if (!format) {
    throw UsageError("--format " + pbxcommon::Shown(text) + " must be table, csv or json");
  }
  return *format;
}

void PrintJson(const nlohmann::ordered_json& json) { std::cout << json.dump(2) << "\n"; }

void PrintListing(OutputFormat format, const Listing& listing) {
  switch (format) {
    case OutputFormat::kTable:
      break;
    case OutputFormat::kCsv:
      std::cout << ListingCsv(listing);
      break;
    case OutputFormat::kJson:
      PrintJson(ListingJson(listing));
      break;
  }
  std::cout.flush();
}

}  // namespace pbxhost::cli

namespace pbxhost::cli {

Tariff ShownTariff(const Settings& settings) {
  const std::optional<rating::Tariff> tariff = LoadTariff(settings);
  // Without a tariff the default value goes back, with no currency filled in.
  if (!tariff) return Tariff{};
  Tariff shown;
  shown.set = true;
  shown.currency = tariff->currency();
  return shown;
}

}  // namespace pbxhost::cli
