/*
 * Measures what processes cost by reading their counters under /proc, and counts their system
 * calls by running perf. A caller takes one ReadAll before the work and one after, and SpentSince
 * turns the pair into a single total. ParentOf, ChildrenOf and CommandLine help to find the
 * processes to measure. Processes may end at any moment, so a file that cannot be read gives empty
 * text, which the parsers turn into zero, an empty list or no value.
 */
#include "bench/proc_usage.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pbx::bench {
namespace {

// Reads to the end of the stream rather than by file size, because files under /proc report a size
// of 0.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number after "key:" in a "key: value" file such as /proc/PID/status
// (never its first line).
long long Field(const std::string& text, const std::string& key) {
  // The leading newline keeps "voluntary_ctxt_switches" from matching inside
  // "nonvoluntary_ctxt_switches". The 2 added below skips that newline and the colon; a missing
  // key gives 0.
  const size_t at = text.find("\n" + key + ":");
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size() + 2);
}

// Fields of /proc/PID/stat after the command's name in parentheses (which
// may hold spaces): [0] is the state, [1] the parent, [11] utime, [12] stime.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string text = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis is the one wanted, since the name may contain some itself: "42 (a) b) S
  // 1" gives "S" and "1".
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::optional<Usage> ReadUsage(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::vector<std::string> stat = StatFields(pid);
  // Index 12 is read below, so 13 fields are needed; fewer means the process could not be read.
  if (stat.size() < 13) return std::nullopt;
  Usage u;
  u.user_ticks = std::atoll(stat[11].c_str());
  u.system_ticks = std::atoll(stat[12].c_str());
  const std::string status = Slurp(proc + "/status");
  u.hwm_kb = Field(status, "VmHWM");
  u.rss_kb = Field(status, "VmRSS");
  std::error_code ec;
  // The status file of a process gives the context switches of its main thread only, so they are
  // summed over the threads. In schedstat the first number is the time on the CPU in nanoseconds.
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    u.cpu_ns += std::atoll(Slurp(task.path().string() + "/schedstat").c_str());
    const std::string task_status = Slurp(task.path().string() + "/status");
    u.voluntary += Field(task_status, "voluntary_ctxt_switches");
    u.involuntary += Field(task_status, "nonvoluntary_ctxt_switches");
  }
  const std::string io = Slurp(proc + "/io");
  u.syscr = Field(io, "syscr");
  u.syscw = Field(io, "syscw");
  return u;
}

// The two memory figures are levels, not running counts, so they keep their later values.
Usage Since(const Usage& earlier, const Usage& later) {
  Usage d = later;
  d.cpu_ns -= earlier.cpu_ns;
  d.user_ticks -= earlier.user_ticks;
  d.system_ticks -= earlier.system_ticks;
  d.voluntary -= earlier.voluntary;
  d.involuntary -= earlier.involuntary;
  d.syscr -= earlier.syscr;
  d.syscw -= earlier.syscw;
  return d;
}

// Memory is added too, so hwm_kb becomes a sum of separate peaks, which need not have occurred
// together.
Usage& operator+=(Usage& sum, const Usage& more) {
  sum.cpu_ns += more.cpu_ns;
  sum.user_ticks += more.user_ticks;
  sum.system_ticks += more.system_ticks;
  sum.voluntary += more.voluntary;
  sum.involuntary += more.involuntary;
  sum.syscr += more.syscr;
  sum.syscw += more.syscw;
  sum.hwm_kb += more.hwm_kb;
  sum.rss_kb += more.rss_kb;
  return sum;
}

Readings ReadAll(const std::vector<pid_t>& pids) {
  Readings r;
  for (const pid_t pid : pids) {
    if (const std::optional<Usage> u = ReadUsage(pid)) r[pid] = *u;
  }
  return r;
}

Usage SpentSince(const Readings& earlier, const Readings& later) {
  Usage sum;
  for (const auto& [pid, now] : later) {
    const auto before = earlier.find(pid);
    // A process missing from the earlier reading counts in full: 300 ticks growing to 450, plus a
    // new process with 20, gives 170. One missing from the later reading adds nothing.
    sum += before == earlier.end() ? now : Since(before->second, now);
  }
  return sum;
}

pid_t ParentOf(pid_t pid) {
  const std::vector<std::string> stat = StatFields(pid);
  return stat.size() < 2 ? -1 : static_cast<pid_t>(std::atol(stat[1].c_str()));
}

std::string CommandLine(pid_t pid) {
  std::string text = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Finds direct children only, by asking each numeric entry of /proc for its parent.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (ParentOf(pid) == parent) children.push_back(pid);
  }
  return children;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry means the current directory, as in a shell.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool SyscallCounter::Works(const std::string& scratch, pbxhost::Clock& clock, std::string* why) {
  const std::string perf = FindOnPath("perf");
  if (perf.empty()) {
    *why = "no perf on PATH";
    return false;
  }
  const std::string output = scratch + "/perf-probe.txt";
  pbxhost::ChildProcess probe({perf, "stat", "-e", "raw_syscalls:sys_enter", "-x,", "-o", output,
                               "--", "/bin/true"},
                              output + ".log", clock);
  const std::optional<int> status = probe.Wait(std::chrono::seconds(20));
  const std::string text = Slurp(output);
  const size_t at = text.find("raw_syscalls:sys_enter");
  const size_t line = at == std::string::npos ? 0 : text.rfind('\n', at);
  // A timeout leaves status empty, which also compares unequal to 0. The count opens the line that
  // names the event, so "12,,raw_syscalls:sys_enter" reads as 12, while "<not supported>" reads as
  // 0 and fails.
  if (status != 0 || at == std::string::npos ||
      std::atoll(text.c_str() + (line == std::string::npos ? 0 : line + 1)) <= 0) {
    *why = "perf cannot count raw_syscalls:sys_enter here: " + Slurp(output + ".log") + text;
    return false;
  }
  return true;
}

SyscallCounter::SyscallCounter(const std::vector<pid_t>& pids, const std::string& output,
                               pbxhost::Clock& clock)
    : output_(output) {
  std::string list;
  for (const pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  // With no processes perf is not started, and Stop returns -1.
  if (list.empty()) return;
  perf_ = std::make_unique<pbxhost::ChildProcess>(
      std::vector<std::string>{FindOnPath("perf"), "stat", "-e", "raw_syscalls:sys_enter", "-x,",
                               "-o", output, "-p", list},
      output + ".log", clock);
}

long long SyscallCounter::Stop() {
  if (!perf_ || !perf_->started()) return -1;
  // perf prints its counts on SIGINT and ends with the signal's status.
  perf_->Signal(SIGINT);
  // The output is read only after perf has exited, because it writes the counts at the end. -1
  // means no count was obtained.
  if (!perf_->Wait(std::chrono::seconds(10)).has_value()) return -1;
  const std::string text = Slurp(output_);
  const size_t at = text.find("raw_syscalls:sys_enter");
  if (at == std::string::npos) return -1;
  const size_t line = text.rfind('\n', at);
  return std::atoll(text.c_str() + (line == std::string::npos ? 0 : line + 1));
}

}  // namespace pbx::bench
