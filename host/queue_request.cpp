/*
 * Checks a request to permit or bar a category for a directory number, stores it under a
 * two-character code and returns its id with a confirmation text. RequestAction turns such a code
 * back into its word.
 */
#include "host/queue_request.h"

#include "host/settings.h"
#include "host/text.h"

namespace pbxhost {

QueuedRequest QueueRequest(Store& store, const std::string& exchange, const std::string& action,
                           const std::string& directory_number, const std::string& category) {
  if (action != "permit" && action != "bar") {
    throw SettingsError("action " + Shown(action) + " must be permit or bar");
  }
  ValidateRequestArguments(directory_number, category);
  QueuedRequest queued;
  queued.id = store.Enqueue(exchange, action == "permit" ? "66" : "67", directory_number, category);
  queued.message = "request #" + std::to_string(queued.id) + " queued: " + action + " " +
                   directory_number + ", category " + category;
  return queued;
}

std::string RequestAction(const std::string& code) {
  if (code == "66") return "permit";
  if (code == "67") return "bar";
  // Unknown codes come back unchanged, not as an error.
  return code;
}

}  // namespace pbxhost
