#include "host/requests/requests.h"

#include "host/settings/settings.h"
#include "common/text.h"

namespace pbxhost {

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
