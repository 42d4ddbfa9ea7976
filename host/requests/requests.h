// Queuing a permit or bar request, the one way both `pbxhost request` and
// the web console do it: the same checks, the same texts, the same row.
#pragma once

#include <cstdint>
#include <string>

#include "host/store/store.h"

namespace pbxhost {

struct QueuedRequest {
  std::int64_t id = 0;
  // "request #7 queued for exchange main: permit 201, category 5"
  std::string message;
};

// "permit" queues request code "66", "bar" code "67". Throws SettingsError
// (settings.h) for an unknown action, a directory number or a category that
// `pbxhost request` refuses, with its words; StoreError from the queue.
QueuedRequest QueueRequest(RequestQueue& queue, const std::string& exchange,
                           const std::string& action, const std::string& directory_number,
                           const std::string& category);

// "permit" for "66", "bar" for "67", else the code itself.
std::string RequestAction(const std::string& code);

// QueuedRequest::message for a request in the queue.
std::string QueuedText(const Request& request);

}  // namespace pbxhost
