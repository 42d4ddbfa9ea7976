// pbxhost statement: a month's statement of a department or an extension,
// as a PDF, CSV or HTML file.
#include <fstream>
#include <iostream>
#include <memory>

#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

struct StatementArguments {
  SettingsOptions settings;
  StatementQuery query;
  std::string format = "pdf";
  std::string output;
  CLI::App* app = nullptr;
};

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

int WriteStatement(const StatementArguments& a) {
  const Settings settings = a.settings.Make();
  StatementQuery query = a.query;
  if (Given(*a.app, "--exchange")) query.exchange = settings.exchange;
  if (a.format != "pdf" && a.format != "csv" && a.format != "html") {
    throw UsageError("--format " + a.format + " must be pdf, csv or html");
  }
  try {
    CheckStatementQuery(query);
  } catch (const FilterError& e) {
    throw UsageError(e.what());
  }
  OpenOptions options;
  options.writable = false;
  options.exchange = settings.exchange;
  const std::unique_ptr<Store> store = OpenStore(settings.database, options);
  const std::string office = settings.office_name.empty() ? settings.exchange : settings.office_name;
  const Statement s =
      BuildStatement(*store, *store, *store, query, office, ShownTariff(settings));
  if (a.format == "pdf") {
    WriteStatementPdf(s, a.output);
  } else if (a.format == "csv") {
    WriteText(a.output, StatementCsv(s));
  } else {
    WriteText(a.output, StatementHtml(s));
  }
  std::cout << a.output << ": " << s.Subject() << ", " << s.query.month << ", "
            << s.total.calls << " calls" << (s.tariff.set ? ", " + FormatCost(s.total) + " " + s.tariff.currency : "")
            << "\n";
  return 0;
}

}  // namespace

void AddStatementCommands(CommandLine& cli) {
  auto a = std::make_shared<StatementArguments>();
  CLI::App* app = cli.Add("statement",
                          "a month's statement of a department (its extensions, each person's "
                          "calls, totals by destination, budget and bar events) or of one "
                          "extension, as PDF, CSV or HTML",
                          [a] { return WriteStatement(*a); });
  app->add_option("--month", a->query.month, "the month, YYYY-MM")->required();
  app->add_option("--department", a->query.department, "the directory's department");
  app->add_option("--extension", a->query.extension, "one extension");
  app->add_option("--format", a->format, "pdf, csv or html")->default_str("pdf");
  app->add_option("--output", a->output, "the file to write")->required();
  a->settings.AddTo(app, OptionSet::kDatabase);
  app->get_option("--exchange")
      ->description("only the calls of this exchange")
      ->default_str("every exchange's");
  a->app = app;
}

}  // namespace pbxhost::cli
