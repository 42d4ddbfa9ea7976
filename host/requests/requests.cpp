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
  // With a number of digits only the category could put a verdict word
  // into the command (CategoryProblem).
  return CategoryProblem(category);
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
