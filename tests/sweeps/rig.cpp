/*
 * Plays one scenario through RunDriver in process and gathers the rules the run broke. The
 * constructor loads the scenario into the fake host, wraps the fake platform in the watched one
 * and puts the watch over the host's context. Run then drives once, finishes the watch and adds
 * the checks that need the whole run to own_, and Violations joins both sets of findings. In
 * command mode Answer plays the exchange, fed by the host's writes. ReadsToSweep works from a rig
 * that has already run and turns its read count and framed lines into the points a sweep visits.
 */
#include "tests/sweeps/rig.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "driver/driver.h"
#include "values/cp1250.h"

namespace pbx::sweeps {
namespace {

constexpr auto kTraceFailed = Cp1250("Nije uspjelo zapisivanje u TRACE datoteku");

}  // namespace

// The stamp is ten bytes, eight of time and two of separator. Its form is not checked: a line
// under ten bytes comes back whole, one of exactly ten comes back empty.
std::string WithoutStamp(const std::string& trace_line) {
  return trace_line.size() >= 10 ? trace_line.substr(10) : trace_line;
}

// The base rig must have run, as the counts come from its watch. The watch frames lines in
// collection mode only, so a long command run gets head and tail points but none in between.
std::vector<int> ReadsToSweep(Rig& base, const SweepDensity& density) {
  const int n = base.watch().reads();
  std::vector<int> ks;
  if (n <= kEveryReadLimit) {
    for (int k = 1; k <= n + 1; ++k) ks.push_back(k);
    return ks;
  }
  for (int k = 1; k <= density.head; ++k) ks.push_back(k);
  std::vector<int> ends;
  for (const FramedLine& line : base.watch().framed()) {
    // The margins keep all three reads around a line end clear of the head and the tail, so
    // neither is swept twice.
    if (line.read > density.head + 1 && line.read < n - density.tail - 1) ends.push_back(line.read);
  }
  // The added one keeps the stride above zero and the picks within density.middle. With 95 ends
  // and a middle of 10 the stride is 10, and the ends at 5, 15 and so on to 85 are taken: nine
  // lines, 27 reads.
  const std::size_t stride = ends.size() / static_cast<std::size_t>(density.middle) + 1;
  for (std::size_t i = stride / 2; i < ends.size(); i += stride) {
    for (int k = ends[i] - 1; k <= ends[i] + 1; ++k) ks.push_back(k);
  }
  for (int k = n - density.tail; k <= n + 1; ++k) ks.push_back(k);
  return ks;
}

// The scenario is held by reference and must outlive the rig. The callbacks set below capture
// this, which is why a rig cannot be copied.
Rig::Rig(const testing::Scenario& scenario) : scenario_(scenario) {
  DriverContext& c = host_.context();
  c.commandMode = scenario.command_mode;
  c.echoMode = scenario.echo_mode;
  c.maxRetries = scenario.max_retries;
  c.responseTimeout = scenario.response_timeout;
  host_.sign_on_text1 = scenario.sign_on_text1;
  host_.sign_on_text2 = scenario.sign_on_text2;
  for (const testing::Chunk& chunk : scenario.input) {
    // A chunk without bytes stands for a single read that returns its result code.
    if (chunk.bytes.empty()) {
      host_.Read(chunk.result);
    } else {
      host_.Feed(chunk.bytes);
    }
  }
  host_.after_script = scenario.after_input;
  for (const testing::QueuedRequest& r : scenario.requests) host_.queue.push_back(r);
  host_.fetch_when_empty = scenario.fetch_when_empty;
  host_.stop_at_poll = scenario.stop_at_poll;
  if (scenario.command_mode != 0) {
    host_.on_write = [this](const std::string& written) { Answer(written); };
  }

  watched_ = std::make_unique<WatchedPlatform>(fake_);
  watched_->read_back = [this](const std::string& path) {
    const auto it = fake_.files.find(path);
    return it == fake_.files.end() ? std::string() : it->second;
  };
  // The watch takes over the context and its command mode here, so the scenario's settings must
  // already be in place.
  watch_ = std::make_unique<Watch>(host_.context());
  watch_->Attach(watched_.get());
  watch_->on_waiting = [this](int waiting) {
    if (waiting == 1) fake_.AdvanceMs(kPendingStepMs);
  };
}

// The model exchange of the module tables: an echo of every byte when the
// exchange echoes, "S" for a probe, the prompt for every line but a command,
// and the verdict for a command.
void Rig::Answer(const std::string& written) {
  if (scenario_.exchange.silent) return;
  if (scenario_.echo_mode != 0) host_.Feed(written);
  // A probe is a lone "S" with no line begun. It is answered at once and never enters
  // exchange_line_, so it cannot spoil the match on the command that follows.
  if (written == "S" && exchange_line_.empty()) {
    host_.Feed("S");
    return;
  }
  for (char c : written) {
    if (c != '\r') {
      exchange_line_ += c;
      continue;
    }
    if (exchange_line_.rfind("EXCAC:", 0) == 0) {
      // With an empty verdict the command gets neither verdict nor prompt, which leaves the
      // request pending until its time-out.
      if (!scenario_.exchange.verdict.empty()) host_.Feed(scenario_.exchange.verdict + "\r\n");
    } else {
      host_.Feed("<");
    }
    exchange_line_.clear();
  }
}

int Rig::Run() {
  ran_ = true;
  result_ = RunDriver(watch_->context(), *watched_);
  // Finish ends an append that is still open, so it comes before the appends are compared with the
  // files.
  watch_->Finish();

  if (result_ != 0) own_.push_back("RunDriver returned " + std::to_string(result_));
  if (fake_.open_files() != 0) own_.push_back("trace files left open");

  // The files hold what the appends stored, in their order, and nothing else.
  std::map<std::string, std::string> expected;
  for (const WatchedPlatform::TraceAppend& a : watched_->appends()) expected[a.path] += a.stored;
  for (const auto& [path, content] : fake_.files) {
    // A file no append wrote to is expected to be empty, since the lookup creates an empty entry
    // for it.
    if (expected[path] != content) own_.push_back("trace file " + path + " holds other bytes");
  }

  // No request is lost: each one is still queued or has its final outcome.
  if (scenario_.command_mode != 0) {
    // Sorted lists are compared, so duplicates count. A request that is requeued, fetched again
    // and finished has two outcomes; skipping the requeued one leaves it a single entry, while one
    // requeued for good is found in the queue.
    std::vector<std::string> wanted;
    for (const testing::QueuedRequest& r : scenario_.requests) wanted.push_back(r.directory_number);
    std::vector<std::string> seen;
    for (const testing::QueuedRequest& r : host_.queue) seen.push_back(r.directory_number);
    for (const RequestOutcome& r : watch_->requests()) {
      if (r.kind != RequestOutcome::kRequeued && r.kind != RequestOutcome::kInHand) {
        seen.push_back(r.directory_number);
      }
    }
    std::sort(wanted.begin(), wanted.end());
    std::sort(seen.begin(), seen.end());
    if (wanted != seen) own_.push_back("requests lost or duplicated between queue and outcomes");
  }
  return result_;
}

std::string Rig::Violations() const {
  std::string out = watch_->Report();
  for (const std::string& v : own_) out += v + "\n";
  if (!ran_) out += "never run\n";
  return out;
}

std::vector<std::string> Rig::TraceLines() const {
  std::vector<std::string> lines;
  for (const auto& [path, content] : fake_.files) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = content.find("\r\n", start);
      if (end == std::string::npos) {
        // A tail without CR LF is returned as a line too; content that ends in CR LF adds no empty
        // one.
        if (start < content.size()) lines.push_back(content.substr(start));
        break;
      }
      lines.push_back(content.substr(start, end - start));
      start = end + 2;
    }
  }
  return lines;
}

std::vector<std::string> Rig::LogsWithoutTraceFailures() const {
  std::vector<std::string> out;
  for (const std::string& line : watch_->logs()) {
    if (line != kTraceFailed.c_str()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> Rig::Stored() const {
  std::vector<std::string> out;
  for (const testing::StoredCall& s : host_.stored) {
    char text[512];
    std::snprintf(text, sizeof text, "%d %.9f/%d %.9f/%d %.9f/%d %s %d %d %d %s", s.kind,
                  s.start_date.value, s.start_date.status, s.start_time.value,
                  s.start_time.status, s.duration.value, s.duration.status, s.extension.c_str(),
                  s.pulses, s.zero1, s.zero2, s.dialled_number.c_str());
    out.push_back(text);
  }
  return out;
}

}  // namespace pbx::sweeps
