#include "commands/request_loop.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "commands/category.h"
#include "driver/driver.h"
#include "values/cp1250.h"
#include "values/datetime.h"
#include "values/host_string.h"

namespace pbx {
namespace {

constexpr auto kTimedOutMessage =
    Cp1250("Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
constexpr auto kResendMessage = Cp1250("Zahtjev će ponovo biti poslan");
constexpr auto kGivenUpFormat = Cp1250("Zahtjev je odbačen nakon %d neuspjelih pokušaja");
constexpr auto kPermitFormat = Cp1250("Poslano je: Dozvola vanjske linije za %s");
constexpr auto kBarFormat = Cp1250("Poslano je: Zabrana vanjske linije za %s");
constexpr auto kAwaitingMessage = Cp1250("Čekanje na odgovor Telefonske centrale");
constexpr auto kUnknownFormat = Cp1250("Nije poslano: Nepoznata komanda %c za %s");

constexpr char kPermitCode[] = "66";
constexpr char kBarCode[] = "67";

// Added to the elapsed seconds before truncation, so that a whole number of
// seconds that comes out a hair below itself in floating point still counts.
constexpr double kElapsedEpsilon = 1.0 / 172800.0;

bool StopRequested(const DriverContext& context) {
  return context.StopRequested(context.host) != 0;
}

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

// CountFailedAttempt's work; true when the request was given up.
bool CountAttempt(const DriverContext& context, Platform& platform, CommandRequest* request) {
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

// Part of a step for a pending request: 1 while its time is not out, 0 when
// it was counted and the step goes on to fetch, -1 at a stop.
int WatchPending(const DriverContext& context, Platform& platform, CommandRequest* request,
                 bool& held) {
  context.SetWaiting(context.host, 1);
  platform.Sleep(kStepPauseMs);
  // Negative after the clock was set back: the request then waits until the
  // clock has caught up by responseTimeout seconds.
  if (context.responseTimeout > ElapsedSeconds(platform.Now(), request->lastSent)) return 1;

  const Timestamp t1 = platform.Now();
  LogLine(context, t1, kTimedOutMessage.c_str());
  const bool given_up = CountAttempt(context, platform, request);
  const int attempts = request->attempts;
  held = false;
  if (StopRequested(context)) return -1;
  if (given_up) {
    LogFormatted(context, t1, kGivenUpFormat.c_str(), attempts);
  } else {
    LogLine(context, t1, kResendMessage.c_str());
  }
  return 0;
}

// The request is done with; the step ends unless a stop came meanwhile.
int Finished(const DriverContext& context, CommandRequest* request, bool& held) {
  context.FinishRequest(context.host, request);
  request->active = 0;
  held = false;
  return StopRequested(context) ? -1 : 0;
}

// Part of a step that fetches and carries out the next request.
int FetchAndCarryOut(const DriverContext& context, Platform& platform, CommandRequest* request,
                     bool& held) {
  context.SetWaiting(context.host, 0);
  const int fetched = context.FetchRequest(context.host, request);
  if (fetched == 0) held = true;
  if (StopRequested(context)) return -1;
  request->lastSent = platform.Now();
  if (fetched > 0) return -1;
  if (fetched < 0) {
    request->active = 0;
    return 0;
  }

  const Timestamp t2 = platform.Now();
  const char* code = Text(request->code);
  const char* number = Text(request->directoryNumber);
  const bool permit = std::strcmp(code, kPermitCode) == 0;
  if (!permit && std::strcmp(code, kBarCode) != 0) {
    // An empty code puts its NUL in place of %c, which ends the line there.
    LogFormatted(context, t2, kUnknownFormat.c_str(), code[0], number);
    context.SetRequestResult(context.host, PBX_RESULT_UNKNOWN_CODE, request);
    return Finished(context, request, held);
  }

  LogFormatted(context, t2, permit ? kPermitFormat.c_str() : kBarFormat.c_str(), number);
  const int outcome =
      ChangeCategory(context, platform, request->directoryNumber, request->category);
  if (outcome == kCategoryStop) return -1;
  if (outcome == kCategoryNoVerdict) {
    // Stamped with the time of dispatch; the record stays as delivered and
    // is watched from the next step on.
    LogLine(context, t2, kAwaitingMessage.c_str());
    return 0;
  }
  if (outcome == kCategoryNotSendable) {
    context.SetRequestResult(context.host, PBX_RESULT_UNKNOWN_CODE, request);
  }
  return Finished(context, request, held);
}

}  // namespace

int ProcessRequest(const DriverContext& context, Platform& platform, CommandRequest* request,
                   bool* held) {
  bool untracked = false;
  bool& holding = held != nullptr ? *held : untracked;
  if (request->active != 0 || holding) {
    const int watched = WatchPending(context, platform, request, holding);
    if (watched != 0) return watched > 0 ? 0 : -1;
  }
  return FetchAndCarryOut(context, platform, request, holding);
}

void CountFailedAttempt(const DriverContext& context, Platform& platform,
                        CommandRequest* request) {
  CountAttempt(context, platform, request);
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

  bool held = false;
  platform.Sleep(kFirstFetchDelayMs);
  if (!StopRequested(context)) {
    for (;;) {
      platform.Sleep(kStepPauseMs);
      if (ProcessRequest(context, platform, &request, &held) != 0) break;
      platform.Sleep(kStepPauseMs);
      if (StopRequested(context)) break;
    }
  }
  if (held) context.RequeueRequest(context.host, &request);

  for (HostString* s : strings) HostStringRelease(s);
  return 0;
}

}  // namespace pbx
