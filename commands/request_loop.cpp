#include "commands/request_loop.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "commands/category.h"
#include "pbxdriver_texts.h"
#include "platform/host_calls.h"
#include "values/cp1250.h"
#include "values/datetime.h"
#include "values/host_string.h"

namespace pbx {
namespace {

constexpr auto kTimedOutMessage =
    Cp1250("Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
constexpr auto kResendMessage = Cp1250("Zahtjev će ponovo biti poslan");
constexpr auto kPermitFormat = Cp1250("Poslano je: Dozvola vanjske linije za %s");
constexpr auto kBarFormat = Cp1250("Poslano je: Zabrana vanjske linije za %s");
constexpr auto kAwaitingMessage = Cp1250("Čekanje na odgovor Telefonske centrale");
constexpr auto kUnknownFormat = Cp1250("Nije poslano: Nepoznata komanda %c za %s");

constexpr char kPermitCode[] = "66";
constexpr char kBarCode[] = "67";

// Added to the elapsed seconds before truncation, so that a whole number of
// seconds that comes out a hair below itself in floating point still counts.
constexpr double kElapsedEpsilon = 1.0 / 172800.0;

// Formats one log line into a host string. If the heap is exhausted the line
// goes out empty rather than not at all.
void LogFormatted(const DriverContext& context, const Timestamp& time, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogFormatted(const DriverContext& context, const Timestamp& time, const char* format, ...) {
  ScopedHostString text;
  std::va_list args;
  va_start(args, format);
  FormatV(text.get(), format, args);
  va_end(args);
  LogLine(context, time, text.c_str());
}

// The whole elapsed seconds since `since`. Kept as a double: a clock set far
// back or ahead must compare, not overflow an int.
double ElapsedSeconds(const Timestamp& now, const Timestamp& since) {
  const TimeSpan span = Subtract(now, since);
  return std::trunc(span.value * kSecondsPerDay + kElapsedEpsilon);
}

}  // namespace

bool CountFailedAttempt(const DriverContext& context, Platform& platform,
                        CommandRequest* request) {
  // In 64 bits so that INT_MAX + 1 is counted as above every maxRetries.
  const std::int64_t counted = static_cast<std::int64_t>(request->attempts) + 1;
  request->attempts = counted > INT_MAX ? INT_MAX : static_cast<std::int32_t>(counted);
  const bool given_up = counted > context.maxRetries;
  if (given_up) {
    context.SetRequestResult(context.host, PBX_RESULT_GIVEN_UP, request);
    context.FinishRequest(context.host, request);
    request->active = 0;
  } else {
    context.RequeueRequest(context.host, request);
  }
  request->lastSent = platform.Now();
  return given_up;
}

namespace {

// How the watch of a pending request ended.
enum class WatchResult {
  kWaiting,  // its time is not out: the step ends here
  kCounted,  // the attempt was counted: the step goes on to fetch
  kStop,
};

// Part of a step for a pending request.
WatchResult WatchPending(const DriverContext& context, Platform& platform, CommandRequest* request,
                         bool& in_hand) {
  context.SetWaiting(context.host, 1);
  platform.Sleep(kStepPauseMs);
  // Negative after the clock was set back: the request then waits until the
  // clock has caught up by responseTimeout seconds.
  if (context.responseTimeout > ElapsedSeconds(platform.Now(), request->lastSent)) {
    return WatchResult::kWaiting;
  }

  const Timestamp t1 = platform.Now();
  LogLine(context, t1, kTimedOutMessage.c_str());
  const bool given_up = CountFailedAttempt(context, platform, request);
  const int attempts = request->attempts;
  in_hand = false;
  if (PollStop(context)) return WatchResult::kStop;
  if (given_up) {
    LogFormatted(context, t1, PBX_TEXT_GIVEN_UP_FORMAT, attempts);
  } else {
    LogLine(context, t1, kResendMessage.c_str());
  }
  return WatchResult::kCounted;
}

// The request is done with; the step ends unless a stop came meanwhile.
StepResult Finished(const DriverContext& context, CommandRequest* request, bool& in_hand) {
  context.FinishRequest(context.host, request);
  request->active = 0;
  in_hand = false;
  return PollStop(context) ? StepResult::kEnd : StepResult::kGoOn;
}

// Part of a step that fetches and carries out the next request.
StepResult FetchAndCarryOut(const DriverContext& context, Platform& platform,
                            CommandRequest* request, bool& in_hand) {
  context.SetWaiting(context.host, 0);
  const int fetched = context.FetchRequest(context.host, request);
  if (fetched == 0) in_hand = true;
  if (PollStop(context)) return StepResult::kEnd;
  request->lastSent = platform.Now();
  if (fetched > 0) return StepResult::kEnd;
  if (fetched < 0) {
    request->active = 0;
    return StepResult::kGoOn;
  }

  const Timestamp t2 = platform.Now();
  const char* code = Text(request->code);
  const char* number = Text(request->directoryNumber);
  const bool permit = std::strcmp(code, kPermitCode) == 0;
  if (!permit && std::strcmp(code, kBarCode) != 0) {
    // An empty code puts its NUL in place of %c, which ends the line there.
    LogFormatted(context, t2, kUnknownFormat.c_str(), code[0], number);
    context.SetRequestResult(context.host, PBX_RESULT_UNKNOWN_CODE, request);
    return Finished(context, request, in_hand);
  }

  LogFormatted(context, t2, permit ? kPermitFormat.c_str() : kBarFormat.c_str(), number);
  const CategoryResult outcome =
      ChangeCategory(context, platform, request->directoryNumber, request->category);
  if (outcome == CategoryResult::kStop) return StepResult::kEnd;
  if (outcome == CategoryResult::kNoVerdict) {
    // Stamped with the time of dispatch; the record stays as delivered and
    // is watched from the next step on.
    LogLine(context, t2, kAwaitingMessage.c_str());
    return StepResult::kGoOn;
  }
  if (outcome == CategoryResult::kNotSendable) {
    context.SetRequestResult(context.host, PBX_RESULT_UNKNOWN_CODE, request);
  }
  return Finished(context, request, in_hand);
}

}  // namespace

StepResult ProcessRequest(const DriverContext& context, Platform& platform,
                          CommandRequest* request, bool& in_hand) {
  if (request->active != 0 || in_hand) {
    switch (WatchPending(context, platform, request, in_hand)) {
      case WatchResult::kWaiting: return StepResult::kGoOn;
      case WatchResult::kStop: return StepResult::kEnd;
      case WatchResult::kCounted: break;
    }
  }
  return FetchAndCarryOut(context, platform, request, in_hand);
}

int RunCommandLoop(const DriverContext& context, Platform& platform) {
  // Zeroed whole, the host's bytes included: the host never sees stack
  // contents of ours.
  CommandRequest request{};
  HostString* const strings[] = {&request.code,     &request.directoryNumber,
                                 &request.hostText1, &request.category,
                                 &request.hostText2, &request.hostText3};
  // A string the heap could not make stays NULL, which reads as empty.
  for (HostString* s : strings) HostStringMake(s);
  request.lastSent = platform.Now();

  bool in_hand = false;
  platform.Sleep(kFirstFetchDelayMs);
  if (!PollStop(context)) {
    for (;;) {
      platform.Sleep(kStepPauseMs);
      if (ProcessRequest(context, platform, &request, in_hand) == StepResult::kEnd) break;
      platform.Sleep(kStepPauseMs);
      if (PollStop(context)) break;
    }
  }
  if (in_hand) context.RequeueRequest(context.host, &request);

  for (HostString* s : strings) HostStringRelease(s);
  return 0;
}

}  // namespace pbx
