// Queuing a permit or bar request, the one way both `pbxhost request` and
// the web console do it: the same checks, the same texts, the same row. A
// command host checks a fetched request with the same rules.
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

// Request arguments, checked at `pbxhost request` time and again when a
// request is fetched from the queue (a row may have been put in by hand).
// Why the two cannot go into a request, or "" when they can: a number is 1
// to 16 digits, a category 1 to 8 letters or digits, and the command they
// make holds no verdict word of the exchange ("EXECUTED", "NOT ACCEPTED"),
// which an exchange that echoes would make look like its answer. The
// reason echoes the texts escaped and cut (Shown).
std::string RequestArgumentsProblem(const std::string& number, const std::string& category);
// Throw SettingsError (settings.h) with the reason: a command line gives
// it exit status 2, the console a 400.
void ValidateDirectoryNumber(const std::string& number);
void ValidateCategory(const std::string& category);
void ValidateRequestArguments(const std::string& number, const std::string& category);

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
