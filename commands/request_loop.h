// The command mode: takes permit/bar requests from the host's queue, carries
// them out on the exchange, watches pending ones against responseTimeout and
// requeues or gives them up.
//
// The loop owns one CommandRequest for its whole life; the host fills it on
// every fetch. Seen from the driver the record is empty (`active` 0: the
// next step fetches) or pending (`active` nonzero: a delivered request got no
// verdict, and the next steps watch its time, counted from the fetch).
//
// Request codes: "66" permit and "67" bar the outside line of
// `directoryNumber` (the same category-change command with `category`; the
// code chooses only the log text). Anything else, compared over the whole
// text, is unknown and gets "0003" at once. A command the exchange must not
// see (see IsSendableCommand) also gets "0003": sending it again cannot help.
// A request given up after more than `maxRetries` failed attempts gets
// "0001". A carried-out or refused request is finished with no code.
//
// No request is lost at a stop: when the loop ends while it holds a
// delivered request that was neither finished nor requeued (a stop right
// after the fetch, inside the dialogue, or while the request is pending),
// RunCommandLoop hands it back with RequeueRequest, `attempts` unchanged. A
// category change is idempotent, so sending it again later is safe.
#pragma once

#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

constexpr int kFirstFetchDelayMs = 1000;  // before the first step
constexpr int kStepPauseMs = 10;          // twice per step, a third time while pending

// Runs until a stop or a positive FetchRequest result; the record's six
// strings are released at the end, whatever the host assigned. Returns 0.
int RunCommandLoop(const DriverContext& context, Platform& platform);

// What one step of the loop tells the loop.
enum class StepResult {
  kGoOn,
  kEnd,  // a stop, or a positive FetchRequest result
};

// One step of the loop. The step keeps `in_hand` true exactly while the
// record holds a delivered request that is neither finished nor requeued,
// and watches such a request for its time even if the host left `active`
// 0; the loop carries the flag from step to step, starting with false.
StepResult ProcessRequest(const DriverContext& context, Platform& platform,
                          CommandRequest* request, bool& in_hand);

// Counts one failed attempt after a response time-out: raises `attempts`
// (it stays at INT_MAX, and counts as above any maxRetries there), then gives
// the request up with "0001" (SetRequestResult, FinishRequest, `active` 0)
// when it is above maxRetries, else requeues it; sets `lastSent` to now.
// Returns whether the request was given up.
bool CountFailedAttempt(const DriverContext& context, Platform& platform,
                        CommandRequest* request);

}  // namespace pbx
