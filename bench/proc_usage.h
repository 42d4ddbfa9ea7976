// What a running process has cost so far, as /proc tells it, and its system
// calls as perf counts them: the measuring side of pbx_host_bench.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/system/clock.h"
#include "host/system/process.h"

namespace pbx::bench {

// Counters of one process (or, summed, of several). Every thread of a
// process is summed; a thread that ended before a reading is missing from it.
struct Usage {
  long long cpu_ns = 0;        // time on a processor: /proc/PID/task/*/schedstat
  long long user_ticks = 0;    // /proc/PID/stat utime (clock ticks), whole process
  long long system_ticks = 0;  // /proc/PID/stat stime
  long long voluntary = 0;     // voluntary_ctxt_switches of /proc/PID/task/*/status
  long long involuntary = 0;   // nonvoluntary_ctxt_switches
  long long syscr = 0;         // /proc/PID/io: read-like system calls
  long long syscw = 0;         // write-like system calls
  long long hwm_kb = 0;        // VmHWM: peak resident memory (a reading, not a sum)
  long long rss_kb = 0;        // VmRSS: resident memory now
};

// The counters of `pid` now; nullopt once it has gone.
std::optional<Usage> ReadUsage(pid_t pid);

// later - earlier for the counters; the memory of `later`.
Usage Since(const Usage& earlier, const Usage& later);
// Counters added, memory added (the memory of several processes).
Usage& operator+=(Usage& sum, const Usage& more);

// Readings of several processes at one moment, by pid.
using Readings = std::map<pid_t, Usage>;
Readings ReadAll(const std::vector<pid_t>& pids);
// What the processes of `later` spent since `earlier`: a process new in
// `later` counts whole, one gone from it is left out.
Usage SpentSince(const Readings& earlier, const Readings& later);

// The parent pid of `pid` (-1 if gone) and its command line, arguments
// joined by spaces (a PostgreSQL server process shows its title there).
pid_t ParentOf(pid_t pid);
std::string CommandLine(pid_t pid);
// Every process whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent);

// `name` in a folder of $PATH; "" when none holds it.
std::string FindOnPath(const std::string& name);

// System calls of some processes, counted by `perf stat -e
// raw_syscalls:sys_enter -p PIDS` from its start until Stop.
class SyscallCounter {
 public:
  // Whether perf is there and may count a process's system calls; why not
  // in `why`.
  static bool Works(const std::string& scratch, pbxhost::Clock& clock, std::string* why);

  SyscallCounter(const std::vector<pid_t>& pids, const std::string& output,
                 pbxhost::Clock& clock);
  // The count, or -1 when perf gave none.
  long long Stop();

 private:
  std::string output_;
  std::unique_ptr<pbxhost::ChildProcess> perf_;
};

}  // namespace pbx::bench
