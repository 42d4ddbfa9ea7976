// Scenarios of the built module driven through Run: what the host sets,
// what the exchange sends and answers, and everything the host should see.
//
// The tables are data. The module tests (native and under Wine) play each
// row once with scenario_runner.h and compare; the fault sweeps replay the
// same rows with a stop or a failure put on read k. A row names its own
// expectations in full, so a row that fails says what differed.
//
// Expected texts may hold "{Y}", which stands for the current year (a record
// dated in January always falls in the current year).
#pragma once

#include <string>
#include <vector>

#include "pbxdriver.h"
#include "tests/support/fake_host.h"
#include "tests/support/record_line.h"

namespace pbx::testing {

// One piece of what the exchange channel delivers: `bytes`, one read each,
// or, when `bytes` is empty, one read answering `result`.
struct Chunk {
  std::string bytes;
  int result = PBX_READ_BYTE;
};

// How the model exchange answers in command mode. Every line the driver ends
// with CR is answered: a category-change command ("EXCAC:...") by `verdict`
// and CR LF (nothing when `verdict` is empty), every other line (the wake-up,
// a sign-on text) by the prompt "<". A probe "S" comes back as "S". With
// echoMode set it also echoes every byte at once, before any answer. A
// `silent` exchange sends nothing at all, echo included.
struct ExchangeModel {
  bool silent = false;
  std::string verdict = "EXECUTED";
};

struct Scenario {
  const char* name = "";  // letters and digits only: it names a test

  // --- The host's settings.
  int command_mode = 0;
  int echo_mode = 0;
  int max_retries = 3;
  int response_timeout = 3600;
  std::string sign_on_text1{};
  std::string sign_on_text2{};

  // --- The channel: `input` first, then every further read answers
  // `after_input` (command mode: the exchange model may feed more first).
  std::vector<Chunk> input{};
  int after_input = PBX_READ_STOP;
  ExchangeModel exchange{};

  // --- The request queue: delivered in order; once empty, FetchRequest
  // answers `fetch_when_empty` (positive ends the command loop).
  std::vector<QueuedRequest> requests{};
  int fetch_when_empty = 1;
  // StopRequested answers nonzero from this poll on (1-based; 0: never).
  int stop_at_poll = 0;

  // --- What the host sees.
  std::vector<std::string> logs{};
  // Rendered as RenderStoredCall does.
  std::vector<std::string> stored{};
  // Trace lines appended during the run, without their "HH:MM:SS: " stamp.
  std::vector<std::string> trace{};
  // Every byte written to the exchange, joined.
  std::string written{};
  // The request-side callbacks in order, rendered as RenderRequestEvent
  // does; command mode only.
  std::vector<std::string> request_events{};
};

// "kind=105 start=DD.MM.YYYY HH:MM:SS twin=1 duration=<s> ext=<e> pulses=<p>
// zeros=0,0 dialled=<d>"; twin=1 when the two start values are separate
// objects with equal contents.
std::string RenderStoredCall(const StoredCall& call);

// "SetWaiting <flag>", "Fetch <result>[ <number>]", "Requeue <number>
// <attempts>", "Finish <number> <attempts>", "SetResult <code> <attempts>",
// "SignOnText1 <capacity>", "SignOnText2 <capacity>"; empty for the other
// callbacks.
std::string RenderRequestEvent(const HostCall& call);

// Call-record collection: framing, decoding, storing, the trace file.
const std::vector<Scenario>& CollectionScenarios();
// Command mode: sign-on, category change, the request loop.
const std::vector<Scenario>& CommandScenarios();
// Long runs: thousands of callbacks inside one loop, where a calling
// convention mismatch that a few calls hide shows. Kept apart because
// replaying a row once per read costs its length squared.
const std::vector<Scenario>& EnduranceScenarios();

}  // namespace pbx::testing
