/*
 * Plays a Scenario through the loaded module: a FakeHost is set up from the row, a Runner wraps
 * its callbacks and records broken rules, and an Exchange answers what the driver writes. The
 * order matters: settings go into the FakeHost before the Runner copies its context, and the file
 * listings and the context snapshot are taken before Run, to be compared afterwards. During Run,
 * control passes from the driver to the Runner, then to the FakeHost, whose write hook calls the
 * Exchange. What the FakeHost recorded and the Runner's faults are copied into the ScenarioOutcome
 * at the end.
 */
#include "tests/module/scenario_runner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pbxdriver_callbacks.hpp"
#include "platform/system_platform.h"
#include "tests/support/value_helpers.h"
#include "values/datetime.h"

namespace pbx::testing {
namespace {

constexpr unsigned char kContextCanary = 0xA5;
constexpr unsigned char kRequestCanary = 0x5A;
constexpr std::int32_t kHostValueCanary = 0x5A5A5A5A;
// Timestamps count in days, so this is two seconds, the leeway given when a driver time is
// compared with one taken here.
constexpr double kSlackDays = 2.0 / kSecondsPerDay;

// The host's record: the context the driver knows, followed by host data of
// its own that the driver must not touch.
struct HostRecord {
  DriverContext context;
  // Lies behind the context, so a write past its end changes a byte that the final comparison
  // covers.
  unsigned char tail[64];
};

std::string Hex(std::size_t offset) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02zx", offset);
  return text;
}

// The model exchange of ExchangeModel, fed into the host's channel.
class Exchange {
 public:
  Exchange(FakeHost& host, const ExchangeModel& model, bool echoes)
      : host_(host), model_(model), echoes_(echoes) {}

  // Collects written bytes into a line up to the carriage return and then answers it. Without
  // echo, a lone S is answered only while the line holds nothing but S: after SSSS it is, after
  // the U of USER1 it is not. With echo each byte comes back instead, which answers the probes as
  // well.
  void Received(const std::string& bytes) {
    if (model_.silent) return;
    for (char b : bytes) {
      if (echoes_) {
        host_.Feed(std::string(1, b));
      } else if (b == 'S' && bytes.size() == 1 &&
                 line_.find_first_not_of('S') == std::string::npos) {
        host_.Feed("S");  // a probe, or the wake-up, which starts with probes
      }
      if (b != '\r') {
        line_ += b;
        continue;
      }
      // A command line gets the verdict, or no answer when the verdict is empty; another line,
      // such as the wake-up or a sign-on text, gets the prompt.
      if (line_.rfind("EXCAC:", 0) == 0) {
        if (!model_.verdict.empty()) host_.Feed(model_.verdict + "\r\n");
      } else {
        host_.Feed("<");
      }
      line_.clear();
    }
  }

 private:
  FakeHost& host_;
  const ExchangeModel& model_;
  bool echoes_;
  std::string line_;
};

// Stands between the driver and the FakeHost: every callback of the context
// handed to Run is one of these, each in a slot of its own, forwarding to
// the FakeHost's and checking the interface on the way.
class Runner {
 public:
  Runner(FakeHost& fake, const PlayOptions& options) : fake_(fake), options_(options) {
    inner_ = fake.context();
    // The pattern goes in first, since BindCallbacks and the four settings then overwrite their
    // own fields; the bytes left over keep it. inner_ is a copy, so a setting changed in the
    // FakeHost later does not reach the driver.
    std::memset(&record_, kContextCanary, sizeof record_);
    DriverContext& c = record_.context;
    pbxdriver::BindCallbacks(c, this);
    c.maxRetries = inner_.maxRetries;
    c.responseTimeout = inner_.responseTimeout;
    c.commandMode = inner_.commandMode;
    c.echoMode = inner_.echoMode;
  }

  DriverContext* context() { return &record_.context; }
  const HostRecord& record() const { return record_; }
  std::vector<std::string>& faults() { return faults_; }
  void set_started(const Timestamp& t) { started_ = t; }
  // Every string block seen during the run; none may be live after Run.
  const std::set<void*>& string_blocks() const { return string_blocks_; }

 private:
  static constexpr std::uint32_t kMagic = 0x52554e52;

  // Every callback comes through here (pbxdriver::BindCallbacks): the
  // driver must hand back the context's own host value.
  friend class pbxdriver::CallbackAccess;
  // Aborts on a wrong value, as there is then no Runner whose fault list could take the message.
  static Runner& FromHost(void* host, const char* callback) {
    Runner* runner = static_cast<Runner*>(host);
    if (runner == nullptr || runner->magic_ != kMagic) {
      std::fprintf(stderr, "%s received a wrong host value %p\n", callback, host);
      std::abort();
    }
    return *runner;
  }

  void Fault(const std::string& text) {
    // Keeps a rule broken at every callback from flooding the list; PlayScenario appends its own
    // faults without this limit.
    if (faults_.size() < 20) faults_.push_back(text);
  }

  // Gives the six strings an index, so that loops can visit them; i must be from 0 to 5.
  static HostString* Strings(CommandRequest* r, int i) {
    HostString* all[] = {&r->code,     &r->directoryNumber, &r->hostText1,
                         &r->category, &r->hostText2,       &r->hostText3};
    return all[i];
  }

  void CheckFreshRequest(CommandRequest* request) {
    if (request->active != 0) Fault("a fresh request is active");
    if (request->attempts != 0) Fault("a fresh request has attempts");
    if (request->hostValue != 0) Fault("a fresh request has a hostValue");
    for (unsigned char b : request->reserved24) {
      if (b != 0) {
        Fault("the host bytes at 0x24 of a fresh request are not zero");
        break;
      }
    }
    // started_ has to be set before Run, as the creation time is measured against it.
    if (!IsValid(request->lastSent) || request->lastSent.value < started_.value - kSlackDays)
      Fault("a fresh request's lastSent is not the time of its creation");
    for (int i = 0; i < 6; ++i) {
      const HostString* s = Strings(request, i);
      if (s->text == nullptr || s->text[0] != '\0') Fault("a fresh request's string is not empty");
    }
  }

  void CheckRequestCanaries(const CommandRequest* request, const char* callback) {
    // Before the first request is filled, the host bytes hold no pattern to compare. Afterwards
    // the flag stays set, so the driver must leave these bytes alone from one request to the next
    // as well.
    if (!canaries_set_) return;
    auto intact = [](const std::uint8_t* bytes, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != kRequestCanary) return false;
      }
      return true;
    };
    if (!intact(request->reserved04, sizeof request->reserved04) ||
        !intact(request->reserved14, sizeof request->reserved14) ||
        !intact(request->reserved24, sizeof request->reserved24) ||
        !intact(request->reserved50, sizeof request->reserved50) ||
        request->hostValue != kHostValueCanary) {
      Fault(std::string("the driver changed host bytes of the request before ") + callback);
    }
  }

  void FillRequestCanaries(CommandRequest* request) {
    std::memset(request->reserved04, kRequestCanary, sizeof request->reserved04);
    std::memset(request->reserved14, kRequestCanary, sizeof request->reserved14);
    std::memset(request->reserved24, kRequestCanary, sizeof request->reserved24);
    std::memset(request->reserved50, kRequestCanary, sizeof request->reserved50);
    request->hostValue = kHostValueCanary;
    canaries_set_ = true;
  }

  void GetSignOnText1(char* buffer, int capacity) {
    inner_.GetSignOnText1(inner_.host, buffer, capacity);
  }
  void GetSignOnText2(char* buffer, int capacity) {
    inner_.GetSignOnText2(inner_.host, buffer, capacity);
  }

  int FetchRequest(CommandRequest* request) {
    if (first_fetch_) {
      first_fetch_ = false;
      CheckFreshRequest(request);
    }
    CheckRequestCanaries(request, "FetchRequest");
    // Here the strings are still those the driver left, so each must be a heap block; where the
    // heap cannot be asked, held is empty and the check drops out.
    for (int i = 0; i < 6; ++i) {
      void* text = Strings(request, i)->text;
      string_blocks_.insert(text);
      const std::optional<bool> held = ProcessHeapHolds(text);
      if (held && !*held) Fault("a request string is not a block of the process heap");
    }
    const std::size_t queued = fake_.queue.size();
    const int result = inner_.FetchRequest(inner_.host, request);
    // A shorter queue shows that a request was really taken; a result of 0 alone does not lead to
    // the string swap.
    if (result == 0 && fake_.queue.size() < queued) {
      // The host takes over the strings it does not use, as a host that
      // fills them does: release the driver's storage, assign its own.
      const char* texts[] = {"host text 1", "host text 2", "host text 3"};
      HostString* own[] = {&request->hostText1, &request->hostText2, &request->hostText3};
      for (int i = 0; i < 3; ++i) {
        if (own[i]->text != nullptr && !ReleaseToProcessHeap(own[i]->text))
          Fault("the process heap refused a request string the host released");
        // Cleared so that HostStringAssign does not meet the pointer just released.
        own[i]->text = nullptr;
        if (HostStringAssign(own[i], texts[i]) != 0) Fault("the host's heap is exhausted");
      }
      // Recorded again, because the fetch and the assignments above may have replaced the blocks
      // noted before the call.
      for (int i = 0; i < 6; ++i) string_blocks_.insert(Strings(request, i)->text);
      FillRequestCanaries(request);
    }
    return result;
  }

  void RequeueRequest(CommandRequest* request) {
    CheckRequestCanaries(request, "RequeueRequest");
    inner_.RequeueRequest(inner_.host, request);
  }
  void FinishRequest(CommandRequest* request) {
    CheckRequestCanaries(request, "FinishRequest");
    inner_.FinishRequest(inner_.host, request);
  }
  void SetRequestResult(const char* code,
                        CommandRequest* request) {
    CheckRequestCanaries(request, "SetRequestResult");
    inner_.SetRequestResult(inner_.host, code, request);
  }

  int ReadByte(unsigned char* byte) {
    ++reads_;
    const PlayOptions& o = options_;
    // With inject_at_read 3, only the third read is replaced, or the third and all later ones when
    // persistent is set. The count includes the replaced reads.
    if (o.inject_at_read > 0 &&
        (reads_ == o.inject_at_read || (o.persistent && reads_ > o.inject_at_read))) {
      // The FakeHost has to know of the stop, so that its own polls and reads report it from now
      // on.
      if (o.injected_result == PBX_READ_STOP) fake_.RaiseStop();
      // The FakeHost is bypassed here, so the call is entered into its record by hand; *byte stays
      // untouched.
      fake_.calls.push_back({HostCall::kRead, o.injected_result, {}, {}});
      return o.injected_result;
    }
    return inner_.ReadByte(inner_.host, byte);
  }
  void WriteBytes(const unsigned char* bytes, int length) {
    if (length < 1) Fault("WriteBytes with a length below 1");
    inner_.WriteBytes(inner_.host, bytes, length);
  }
  int StopRequested() {
    return inner_.StopRequested(inner_.host);
  }
  void StoreCallRecord(int kind, const Timestamp* start_date,
                       const Timestamp* start_time, const TimeSpan* duration,
                       const char* extension, int pulses, int zero1,
                       int zero2, const char* dialled_number) {
    inner_.StoreCallRecord(inner_.host, kind, start_date, start_time, duration, extension,
                             pulses, zero1, zero2, dialled_number);
  }
  void Log(const Timestamp* time, const char* text) {
    inner_.Log(inner_.host, time, text);
  }
  void SetWaiting(int waiting) {
    inner_.SetWaiting(inner_.host, waiting);
  }

  std::uint32_t magic_ = kMagic;
  FakeHost& fake_;
  // Held by reference, like fake_, so both must outlive the Runner.
  const PlayOptions& options_;
  DriverContext inner_;
  HostRecord record_;
  Timestamp started_{};
  int reads_ = 0;
  bool first_fetch_ = true;
  bool canaries_set_ = false;
  std::set<void*> string_blocks_;
  std::vector<std::string> faults_;
};

// The name carries the date, so PlayScenario compares the names before and after Run to detect a
// change of day.
std::string TraceName(SystemPlatform& platform) {
  char day[16];
  Format(platform.Now(), "%Y%m%d", day, sizeof day);
  return std::string(day) + "-comm.trace";
}

std::set<std::string> Listing(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty set instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Names found only in the second listing are faults, apart from the allowed one; an empty allowed
// matches no file. Files that vanished are not reported.
void NoteNewFiles(const std::string& directory, const std::set<std::string>& before,
                  const std::string& allowed, std::vector<std::string>& faults) {
  for (const std::string& name : Listing(directory)) {
    if (before.count(name) == 0 && name != allowed)
      faults.push_back("a file appeared beside " + directory + ": " + name);
  }
}

// Cuts the trace into lines without their stamps. A missing or empty file gives no lines and no
// fault, which rows without a trace rely on; a faulty line is kept, so the comparison shows it
// too.
std::vector<std::string> TraceLines(const std::string& path, std::vector<std::string>& faults) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      faults.push_back("the trace file does not end with CR LF");
      lines.push_back(bytes.substr(at));
      break;
    }
    const std::string line = bytes.substr(at, end - at);
    at = end + 2;
    // In "14:32:05: HELLO" the colons stand at 2, 5 and 8 and the space at 9, so the text starts
    // at 10. The digit search returns 2 when the line begins with exactly two digits; it looks at
    // the hour only.
    const bool stamped = line.size() >= 10 && line[2] == ':' && line[5] == ':' &&
                         line[8] == ':' && line[9] == ' ' &&
                         line.find_first_not_of("0123456789", 0) == 2;
    if (!stamped) {
      faults.push_back("a trace line lacks its HH:MM:SS stamp: " + line);
      lines.push_back(line);
    } else {
      lines.push_back(line.substr(10));
    }
  }
  return lines;
}

}  // namespace

std::string WithCurrentYear(const std::string& text) {
  SystemPlatform platform;
  const std::string year = std::to_string(Fields(platform.Now()).year);
  std::string out = text;
  // The search resumes where the year was put in; its digits cannot form a new {Y}, so the loop
  // ends.
  for (std::size_t at = out.find("{Y}"); at != std::string::npos; at = out.find("{Y}", at)) {
    out.replace(at, 3, year);
  }
  return out;
}

ScenarioOutcome PlayScenario(const LoadedModule& module, const Scenario& scenario,
                             const PlayOptions& options) {
  FakeHost fake;
  DriverContext& settings = fake.context();
  settings.commandMode = scenario.command_mode;
  settings.echoMode = scenario.echo_mode;
  settings.maxRetries = scenario.max_retries;
  settings.responseTimeout = scenario.response_timeout;
  fake.sign_on_text1 = scenario.sign_on_text1;
  fake.sign_on_text2 = scenario.sign_on_text2;
  for (const Chunk& chunk : scenario.input) {
    // A chunk without bytes scripts a read result, such as a time-out, in place of input.
    if (chunk.bytes.empty()) {
      fake.Read(chunk.result);
    } else {
      fake.Feed(chunk.bytes);
    }
  }
  fake.after_script = scenario.after_input;
  fake.queue.assign(scenario.requests.begin(), scenario.requests.end());
  fake.fetch_when_empty = scenario.fetch_when_empty;
  fake.stop_at_poll = scenario.stop_at_poll;
  Exchange exchange(fake, scenario.exchange, scenario.echo_mode != 0);
  fake.on_write = [&exchange](const std::string& bytes) { exchange.Received(bytes); };

  Runner runner(fake, options);
  SystemPlatform platform;
  const std::string program_dir = ProgramDirectory();
  const std::string trace_name = TraceName(platform);
  const std::string trace_path = program_dir + PathSeparator() + trace_name;
  // Trace lines of an earlier run on the same day would otherwise mix with this one's, as the
  // driver appends.
  std::remove(trace_path.c_str());
  const std::set<std::string> program_files = Listing(program_dir);
  const std::set<std::string> module_files = Listing(module.directory());
  // Taken once the Runner has bound its callbacks, so it holds the record just as Run receives it.
  const HostRecord before = runner.record();

  ScenarioOutcome out;
  const Timestamp started = platform.Now();
  runner.set_started(started);
  out.result = module.RunWatchingStack(runner.context(), &out.stack_drift);
  const Timestamp ended = platform.Now();
  std::vector<std::string>& faults = runner.faults();

  const auto* was = reinterpret_cast<const unsigned char*>(&before);
  const auto* is = reinterpret_cast<const unsigned char*>(&runner.record());
  for (std::size_t i = 0; i < sizeof before; ++i) {
    if (was[i] != is[i]) {
      faults.push_back("the driver wrote into the host's context record at " + Hex(i));
      break;
    }
  }
  // The set may hold addresses of blocks long freed; the heap is only asked about them, and they
  // are not read.
  for (void* block : runner.string_blocks()) {
    const std::optional<bool> held = ProcessHeapHolds(block);
    if (held && *held) faults.push_back("a request string is still allocated after Run");
  }
  for (const HostCall& call : fake.calls) {
    if (call.kind != HostCall::kLog) continue;
    if (!IsValid(call.time) || call.time.value < started.value - kSlackDays ||
        call.time.value > ended.value + kSlackDays) {
      faults.push_back("a log time lies outside the run: " + call.text);
      break;
    }
  }

  out.day_changed = TraceName(platform) != trace_name;
  if (!out.day_changed) {
    out.trace = TraceLines(trace_path, faults);
    std::remove(trace_path.c_str());
  }
  NoteNewFiles(program_dir, program_files, trace_name, faults);
  NoteNewFiles(module.directory(), module_files, "", faults);

  out.calls = fake.calls;
  out.logs = fake.Logs();
  out.written = fake.Written();
  for (const StoredCall& call : fake.stored) out.stored.push_back(RenderStoredCall(call));
  for (const HostCall& call : fake.calls) {
    std::string event = RenderRequestEvent(call);
    if (!event.empty()) out.request_events.push_back(event);
  }
  out.faults = faults;
  return out;
}

}  // namespace pbx::testing
