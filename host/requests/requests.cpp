#include "host/requests/requests.h"

#include "host/settings/settings.h"
#include "common/text.h"

namespace pbxhost {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw SettingsError(message); }

}  // namespace

QueuedRequest QueueRequest(RequestQueue& queue, const std::string& exchange,
                           const std::string& action, const std::string& directory_number,
                           const std::string& category) {
  if (action != "permit" && action != "bar") {
    throw SettingsError("action " + pbxcommon::Shown(action) + " must be permit or bar");
  }
  ValidateRequestArguments(directory_number, category);
  Request r;
  r.exchange = exchange;
  r.code = action == "permit" ? "66" : "67";
  r.directory_number = directory_number;
  r.category = category;
  r.id = queue.Enqueue(exchange, r.code, directory_number, category);
  return QueuedRequest{r.id, QueuedText(r)};
}

std::string RequestArgumentsProblem(const std::string& number, const std::string& category) {
  if (number.empty() || number.size() > 16 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return "directory number " + pbxcommon::Shown(number) + " must be 1 to 16 digits";
  }
  bool ok = !category.empty() && category.size() <= 8;
  for (const char c : category) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  if (!ok) return "category " + pbxcommon::Shown(category) + " must be 1 to 8 letters or digits";
  // The command as the driver writes it; an exchange that echoes sends it
  // back as a line, which the driver searches for its verdict words.
  const std::string command = "EXCAC:DIR=" + number + ",CAT=" + category + ";";
  for (const char* word : {"EXECUTED", "NOT ACCEPTED"}) {
    if (command.find(word) != std::string::npos) {
      return "directory number " + pbxcommon::Shown(number) + " and category " + pbxcommon::Shown(category) +
             " hold the exchange's verdict word \"" + word + "\"";
    }
  }
  return "";
}

void ValidateDirectoryNumber(const std::string& number) {
  const std::string problem = RequestArgumentsProblem(number, "0");
  if (!problem.empty()) Fail(problem);
}

void ValidateCategory(const std::string& category) {
  const std::string problem = RequestArgumentsProblem("0", category);
  if (!problem.empty()) Fail(problem);
}

void ValidateRequestArguments(const std::string& number, const std::string& category) {
  const std::string problem = RequestArgumentsProblem(number, category);
  if (!problem.empty()) Fail(problem);
}

std::string QueuedText(const Request& r) {
  return "request #" + std::to_string(r.id) + " queued for exchange " + r.exchange + ": " +
         RequestAction(r.code) + " " + r.directory_number + ", category " + r.category;
}

std::string RequestAction(const std::string& code) {
  if (code == "66") return "permit";
  if (code == "67") return "bar";
  return code;
}

}  // namespace pbxhost
