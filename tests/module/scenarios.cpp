/*
 * Builds the rows that the module tests play: what the scripted host sends, and the calls, logs,
 * bytes and trace lines expected back. Three makers fill the collection, endurance and command
 * tables, which their accessors build once and hand out by reference. The helpers that compose
 * expected texts have to match the driver's wording and the two Render functions character by
 * character, as the tests compare plain strings. A {Y} in a log or store text is replaced by the
 * current year before the comparison.
 */
#include "tests/module/scenarios.h"

#include <cmath>
#include <cstdio>

#include "pbxdriver_texts.h"
#include "tests/support/value_helpers.h"
#include "values/cp1250.h"
#include "values/datetime.h"

namespace pbx::testing {
namespace {

// Turns the message into a std::string, so that + can join it with a literal.
std::string Text(const char* cp1250) { return cp1250; }

// The messages, as their Windows-1250 bytes: a host's from the public
// header, the others written out.
constexpr auto kFullRecord = Cp1250Bytes(PBX_TEXT_FULL_RECORD);
constexpr auto kShortLine = Cp1250Bytes(PBX_TEXT_SHORT_LINE);
constexpr auto kPartialLine = Cp1250Bytes(PBX_TEXT_PARTIAL_LINE);
constexpr auto kOutgoing = Cp1250Bytes(PBX_TEXT_OUTGOING_CALL);
constexpr auto kIncoming = Cp1250Bytes(PBX_TEXT_INTERNAL_CALL);
constexpr auto kWrongDate = Cp1250Bytes(PBX_TEXT_WRONG_DATE_CALL);
constexpr auto kStart = Cp1250(", početak ");
constexpr auto kPermit = Cp1250("Poslano je: Dozvola vanjske linije za ");
constexpr auto kBar = Cp1250("Poslano je: Zabrana vanjske linije za ");
constexpr auto kExecuted = Cp1250Bytes(PBX_TEXT_EXECUTED);
constexpr auto kRefused = Cp1250Bytes(PBX_TEXT_REFUSED);
constexpr auto kUnknown = Cp1250("Nije poslano: Nepoznata komanda ");
constexpr auto kLineDown = Cp1250("Linija prema telefonskoj centrali nije aktivna");
constexpr auto kAwaiting = Cp1250("Čekanje na odgovor Telefonske centrale");
constexpr auto kTimedOut = Cp1250("Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
constexpr auto kResend = Cp1250("Zahtjev će ponovo biti poslan");

std::string GivenUpAfter(int attempts) {
  char text[128];
  std::snprintf(text, sizeof text, PBX_TEXT_GIVEN_UP_FORMAT, attempts);
  return text;
}

// Log texts of the decoder, `start` being "DD.MM.YYYY. HH:MM".
std::string OutgoingCall(const std::string& ext, const std::string& dialled, int pulses,
                         const std::string& start) {
  return Text(kOutgoing.c_str()) + ext + ", pozvano " + dialled + ", impulsi " +
         std::to_string(pulses) + kStart.c_str() + start;
}
std::string IncomingCall(const std::string& ext, const std::string& dialled, int pulses,
                         const std::string& start) {
  return Text(kIncoming.c_str()) + ext + "-" + dialled + ", impulsi " + std::to_string(pulses) +
         kStart.c_str() + start;
}
// Unlike the two above, the text carries no start, since the record's date is unusable.
std::string WrongDate(const std::string& ext, const std::string& dialled, int pulses) {
  return Text(kWrongDate.c_str()) + ext + ", pozvano " + dialled + ", impulsi " +
         std::to_string(pulses);
}
// Must spell the line as RenderStoredCall does, with whole seconds; twin=1 and zeros=0,0 are fixed
// here, so each expected store demands them.
std::string Stored(const std::string& start, int seconds, const std::string& ext, int pulses,
                   const std::string& dialled) {
  return "kind=105 start=" + start + " twin=1 duration=" + std::to_string(seconds) +
         " ext=" + ext + " pulses=" + std::to_string(pulses) + " zeros=0,0 dialled=" + dialled;
}

// The written bytes of one sign-on without texts, through the first prompt,
// when the line answers the first probe.
const std::string kWakeUp = "S" "SSSS;" "\r";
// What is written when no probe is answered; the silent rows expect one such group for each
// attempt.
const std::string kTenProbes(10, 'S');

std::vector<Scenario> MakeCollectionScenarios() {
  std::vector<Scenario> rows;

  Scenario framing;
  framing.name = "ShortAndPartialLinesAreLoggedAndTraced";
  framing.input = {{"* HELLO\r\nSHORT LINE\r\n"}, {"PARTIAL"}};
  // For a short line the text comes before its message, for a partial line after it. The expected
  // text of the first line has lost its leading "* ".
  framing.logs = {"HELLO", kShortLine.c_str(), "SHORT LINE", kShortLine.c_str(),
                  kPartialLine.c_str(), "PARTIAL"};
  framing.trace = {"HELLO", "SHORT LINE", "PARTIAL"};
  rows.push_back(framing);

  // Dated in January, so always in the current year.
  const std::string out1 = RecordLine("01151435", "00230", "  12", 'M', "123", "201");
  const std::string out2 = RecordLine("01151435", "0023 ", "   1", ' ', "0038514", "21");
  // Ends at 08:05 after 5 minutes, so it starts at 08:00; the blank pulses count as 0. It is
  // logged but not stored.
  const std::string in = RecordLine("01100805", "00500", "    ", 'I', "0981234567", "202");
  // Month 13 makes the date invalid: the record is still logged and traced, but not stored.
  const std::string bad = RecordLine("13011200", "00100", "   3", 'M', "555", "203");
  // The first record arrives behind leading spaces, with a tab inside and 15
  // characters too many; framing makes the 60 columns of it.
  const std::string framed_out1 =
      "   " + out1.substr(0, 30) + "\t" + out1.substr(30) + "123456789012345";
  Scenario calls;
  calls.name = "CallsAreDecodedAndOutgoingOnesStored";
  calls.input = {{framed_out1 + "\r\n" + out2 + "\r\n" + in + "\r\n" + bad + "\r\n"}};
  calls.logs = {kFullRecord.c_str(), out1, OutgoingCall("201", "123", 12, "15.01.{Y}. 14:32"),
                kFullRecord.c_str(), out2, OutgoingCall("21", "0038514", 1, "15.01.{Y}. 14:32"),
                kFullRecord.c_str(), in, IncomingCall("202", "0981234567", 0, "10.01.{Y}. 08:00"),
                kFullRecord.c_str(), bad, WrongDate("203", "555", 3)};
  // The record gives the end, and the start is that minus the duration: 14:35:00 less 150 s
  // ("00230", 2 min 30 s) is 14:32:30. The 138 s expected for "0023 " are 2.3 minutes, so with a
  // blank last column the 3 counts as tenths of a minute, and the start is 14:32:42.
  calls.stored = {Stored("15.01.{Y} 14:32:30", 150, "201", 12, "123"),
                  Stored("15.01.{Y} 14:32:42", 138, "21", 1, "0038514")};
  calls.trace = {out1, out2, in, bad};
  rows.push_back(calls);

  Scenario cut;
  cut.name = "TimeOutsAndFailedReadsCutLines";
  // The time-out closes 0115143 as a partial line, so the bytes after it start a new line instead
  // of completing it. The failed read with result 1 cuts AB in the same way.
  cut.input = {{"0115143"}, {"", PBX_READ_TIMEOUT}, {"5 rest\r\n"}, {"AB"}, {"", 1}};
  cut.logs = {kPartialLine.c_str(), "0115143", "rest", kShortLine.c_str(), kPartialLine.c_str(),
              "AB"};
  cut.trace = {"0115143", "rest", "AB"};
  rows.push_back(cut);

  Scenario early;
  early.name = "StopBeforeAnyWorkReadsNothing";
  early.stop_at_poll = 1;
  rows.push_back(early);
  return rows;
}

std::vector<Scenario> MakeEnduranceScenarios() {
  // 300 outgoing calls: some 19000 reads, 900 log lines and 300 stores.
  Scenario many;
  many.name = "ManyCallsInOneRun";
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    char pulses[8];
    std::snprintf(pulses, sizeof pulses, "%4d", i);
    // Adding to 1000000 keeps the number at nine digits and makes it different for each call, so a
    // lost or swapped record shows.
    const std::string dialled = "01" + std::to_string(1000000 + i);
    const std::string line = RecordLine("01151435", "00230", pulses, 'M', dialled.c_str(), "201");
    bytes += line + "\r\n";
    many.logs.push_back(kFullRecord.c_str());
    many.logs.push_back(line);
    many.logs.push_back(OutgoingCall("201", dialled, i, "15.01.{Y}. 14:32"));
    many.stored.push_back(Stored("15.01.{Y} 14:32:30", 150, "201", i, dialled));
    many.trace.push_back(line);
  }
  many.input = {{bytes}};
  return {many};
}

std::vector<Scenario> MakeCommandScenarios() {
  std::vector<Scenario> rows;
  Scenario base;
  base.command_mode = 1;
  base.after_input = PBX_READ_TIMEOUT;

  Scenario permit = base;
  permit.name = "PermitAndBarCarriedOut";
  permit.requests = {{"66", "201", "5"}, {"67", "202", "1"}};
  // The full wake-up is expected before each command, as each request gets a sign-on of its own.
  // Code 66 appears as permit, 67 as bar.
  permit.written = kWakeUp + "EXCAC:DIR=201,CAT=5;\r" + kWakeUp + "EXCAC:DIR=202,CAT=1;\r";
  permit.logs = {Text(kPermit.c_str()) + "201", kExecuted.c_str(), Text(kBar.c_str()) + "202",
                 kExecuted.c_str()};
  // Each request runs from SetWaiting 0 to Finish; the closing Fetch 1 comes after the last queued
  // request, and the run ends there.
  permit.request_events = {"SetWaiting 0",    "Fetch 0 201",    "SignOnText1 255",
                           "SignOnText2 255", "Finish 201 0",   "SetWaiting 0",
                           "Fetch 0 202",     "SignOnText1 255", "SignOnText2 255",
                           "Finish 202 0",    "SetWaiting 0",   "Fetch 1"};
  rows.push_back(permit);

  Scenario refused = base;
  refused.name = "RefusalWithEchoAndSignOnTexts";
  refused.command_mode = 2;
  refused.echo_mode = 1;
  refused.sign_on_text1 = "USER1";
  refused.sign_on_text2 = "PASS2";
  refused.exchange.verdict = "NOT ACCEPTED";
  refused.requests = {{"67", "305", "1"}};
  // Each sign-on text goes out with a semicolon and a CR, between the wake-up and the command.
  refused.written = kWakeUp + "USER1;\r" "PASS2;\r" "EXCAC:DIR=305,CAT=1;\r";
  refused.logs = {Text(kBar.c_str()) + "305", kRefused.c_str()};
  refused.request_events = {"SetWaiting 0",    "Fetch 0 305",  "SignOnText1 255",
                            "SignOnText2 255", "Finish 305 0", "SetWaiting 0",
                            "Fetch 1"};
  rows.push_back(refused);

  Scenario unknown = base;
  unknown.name = "UnknownCodesAreAnsweredWithoutSending";
  unknown.command_mode = -1;
  // Both codes are unknown, the second because of its trailing blank, though 66 itself is known.
  // The log shows the first character of the code, hence 7 and 6.
  unknown.requests = {{"70", "401", "5"}, {"66 ", "402", "5"}};
  unknown.logs = {Text(kUnknown.c_str()) + "7 za 401", Text(kUnknown.c_str()) + "6 za 402"};
  unknown.request_events = {"SetWaiting 0", "Fetch 0 401",      "SetResult 0003 0",
                            "Finish 401 0", "SetWaiting 0",     "Fetch 0 402",
                            "SetResult 0003 0", "Finish 402 0", "SetWaiting 0",
                            "Fetch 1"};
  rows.push_back(unknown);

  Scenario given_up = base;
  given_up.name = "SilentExchangeRequeuesThenGivesUp";
  given_up.exchange.silent = true;
  // One retry allows two attempts: the first ends in a requeue with 1, the second in result 0001
  // and a finish with 2, so the ten probes are written twice.
  given_up.max_retries = 1;
  given_up.response_timeout = 0;  // the first pending check finds the time out
  given_up.requests = {{"66", "201", "5"}};
  given_up.written = kTenProbes + kTenProbes;
  given_up.logs = {Text(kPermit.c_str()) + "201", kLineDown.c_str(), kAwaiting.c_str(),
                   kTimedOut.c_str(), kResend.c_str(),
                   Text(kPermit.c_str()) + "201", kLineDown.c_str(), kAwaiting.c_str(),
                   kTimedOut.c_str(), GivenUpAfter(2)};
  given_up.request_events = {"SetWaiting 0",     "Fetch 0 201",  "SetWaiting 1",
                             "Requeue 201 1",    "SetWaiting 0", "Fetch 0 201",
                             "SetWaiting 1",     "SetResult 0001 2", "Finish 201 2",
                             "SetWaiting 0",     "Fetch 1"};
  rows.push_back(given_up);

  Scenario pending = base;
  pending.name = "PendingRequestWaitsForItsTimeOut";
  pending.exchange.silent = true;
  // Long enough not to run out during the test, so only the stop ends the wait.
  pending.response_timeout = 3600;
  pending.requests = {{"66", "201", "5"}};
  pending.stop_at_poll = 5;  // the second pending check is the last step
  // Ten probes once: waiting does not send again. The requeue below carries 0 where the timed-out
  // row has 1, so a wait cut short by the stop is not counted as an attempt.
  pending.written = kTenProbes;
  pending.logs = {Text(kPermit.c_str()) + "201", kLineDown.c_str(), kAwaiting.c_str()};
  // The request in hand goes back to the queue when the loop stops.
  pending.request_events = {"SetWaiting 0", "Fetch 0 201", "SetWaiting 1", "SetWaiting 1",
                            "Requeue 201 0"};
  rows.push_back(pending);

  Scenario stopped = base;
  stopped.name = "StopRightAfterAFetchSendsNothing";
  stopped.requests = {{"66", "201", "5"}};
  // The second poll falls between the fetch and the sending, so the request goes back to the queue
  // with no log and no bytes written.
  stopped.stop_at_poll = 2;
  stopped.request_events = {"SetWaiting 0", "Fetch 0 201", "Requeue 201 0"};
  rows.push_back(stopped);

  Scenario early = base;
  early.name = "StopBeforeTheFirstFetch";
  early.requests = {{"66", "201", "5"}};
  early.stop_at_poll = 1;
  rows.push_back(early);

  return rows;
}

}  // namespace

std::string RenderStoredCall(const StoredCall& call) {
  char start[32] = "invalid";
  if (IsValid(call.start_date)) Format(call.start_date, "%d.%m.%Y %H:%M:%S", start, sizeof start);
  const bool twin = call.start_objects_distinct &&
                    call.start_date.value == call.start_time.value &&
                    call.start_date.status == call.start_time.status;
  // The duration is a fraction of a day; rounding is needed because 150 s may come back from the
  // multiplication as slightly less than 150.
  const std::string duration = IsValid(call.duration)
                                   ? std::to_string(std::llround(call.duration.value * kSecondsPerDay))
                                   : std::string("invalid");
  return "kind=" + std::to_string(call.kind) + " start=" + start + " twin=" + (twin ? "1" : "0") +
         " duration=" + duration + " ext=" + call.extension +
         " pulses=" + std::to_string(call.pulses) + " zeros=" + std::to_string(call.zero1) + "," +
         std::to_string(call.zero2) + " dialled=" + call.dialled_number;
}

std::string RenderRequestEvent(const HostCall& call) {
  const std::string value = std::to_string(call.value);
  switch (call.kind) {
    case HostCall::kSetWaiting: return "SetWaiting " + value;
    case HostCall::kFetch: return "Fetch " + value + (call.text.empty() ? "" : " " + call.text);
    case HostCall::kRequeue: return "Requeue " + call.text + " " + value;
    case HostCall::kFinish: return "Finish " + call.text + " " + value;
    case HostCall::kSetResult: return "SetResult " + call.text + " " + value;
    case HostCall::kSignOnText1: return "SignOnText1 " + value;
    case HostCall::kSignOnText2: return "SignOnText2 " + value;
    // Other kinds give an empty text, which PlayScenario leaves out of request_events.
    default: return "";
  }
}

const std::vector<Scenario>& CollectionScenarios() {
  // Built at the first call and kept to the end of the program, so references to the rows stay
  // valid.
  static const std::vector<Scenario> rows = MakeCollectionScenarios();
  return rows;
}

const std::vector<Scenario>& EnduranceScenarios() {
  static const std::vector<Scenario> rows = MakeEnduranceScenarios();
  return rows;
}

const std::vector<Scenario>& CommandScenarios() {
  // The maker uses kWakeUp and kTenProbes, strings set up when the program starts, so a first call
  // from another file's static initializer could come too early.
  static const std::vector<Scenario> rows = MakeCommandScenarios();
  return rows;
}

}  // namespace pbx::testing
