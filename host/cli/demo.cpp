#include "host/cli/demo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "host/hosting/driver_module.h"
#include "host/system/ole_time.h"
#include "host/system/process.h"
#include "host/hosting/run.h"
#include "host/system/stop.h"
#include "host/store/store.h"

namespace pbxhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRecordsPerSecond = 4;

int Fail(const std::string& message) {
  std::fprintf(stderr, "pbxhost demo: %s\n", message.c_str());
  return 1;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool MakeDirectory(std::string* dir, std::string* error) {
  if (dir->empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/pbxhost-demo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot make a directory from " + pattern + ": " + std::strerror(errno);
      return false;
    }
    *dir = pattern;
    return true;
  }
  if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + *dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Sign-on texts made afresh for each demo, so that none is built in: two
// random hexadecimal words in a file only we can read, given to both the
// simulator and the host.
bool WriteSignOnFile(const std::string& path, std::string* error) {
  unsigned char random[12];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(reinterpret_cast<char*>(random), sizeof random)) {
    *error = "cannot read /dev/urandom";
    return false;
  }
  std::string text;
  char hex[3];
  for (size_t i = 0; i < sizeof random; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", random[i]);
    text += hex;
    if (i == 3) text += '\n';
  }
  text += '\n';
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

std::string ReadCategory(const std::string& dump, const std::string& directory) {
  std::ifstream in(dump);
  std::string dir, category;
  while (in >> dir >> category) {
    if (dir == directory) return category;
  }
  return "?";
}

// The files a demo leaves in its directory; a directory holding one of
// them holds an earlier demo, whose database would add to this one's.
constexpr const char* kDemoFiles[] = {"pbxhost.db",         "pbxhost.log",      "sent-records.txt",
                                      "categories.txt",     "sign-on",          "pbxsim-collect.out",
                                      "pbxsim-command.out"};

std::string EarlierDemoFiles(const std::string& dir) {
  std::string found;
  for (const char* name : kDemoFiles) {
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0) found += (found.empty() ? "" : ", ") + std::string(name);
  }
  return found;
}

// The simulator that came with this executable: in the build tree
// host/../sim/pbxsim, once installed PREFIX/lib/pbxhost/../../bin/pbxsim.
std::string SimulatorPath() {
  const std::string dir = ExecutableDirectory();
  for (const char* relative : {"/../sim/pbxsim", "/../../bin/pbxsim"}) {
    if (access((dir + relative).c_str(), X_OK) == 0) return dir + relative;
  }
  return dir + "/../sim/pbxsim";
}

std::string TraceFileOfToday(Clock& clock) {
  const LocalTime now = clock.Now();
  char day[16];
  std::snprintf(day, sizeof day, "%04d%02d%02d", now.year, now.month, now.day);
  return ExecutableDirectory() + "/" + day + "-comm.trace";
}

// A different run of records each time: from the time of day.
unsigned DemoSeed(const LocalTime& now) {
  return static_cast<unsigned>((now.day * 86400 + now.hour * 3600 + now.minute * 60 + now.second) %
                               100000);
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  if (options.records < 1 || options.records > 1000) {
    throw SettingsError("--records must be 1 to 1000, not " + std::to_string(options.records));
  }
  if (!options.directory.empty()) {
    const std::string earlier = EarlierDemoFiles(options.directory);
    if (!earlier.empty()) {
      throw SettingsError("demo: " + options.directory + " already holds an earlier demo's files (" +
                          earlier + "); give a new or empty directory");
    }
  }
  const std::string simulator = SimulatorPath();
  const std::string driver = DefaultDriverPath();
  if (access(simulator.c_str(), X_OK) != 0) {
    return Fail("no simulator at " + simulator + " (build the target pbxsim)");
  }
  if (access(driver.c_str(), R_OK) != 0) {
    return Fail("no driver module at " + driver + " (build the target pbxdriver)");
  }
  std::string dir = options.directory;
  std::string error;
  if (!MakeDirectory(&dir, &error)) return Fail(error);

  SystemClock clock;
  StopFlag interrupted;
  InstallStopSignals(&interrupted);
  struct Uninstall {
    ~Uninstall() { UninstallStopSignals(); }
  } uninstall;

  Settings settings;
  settings.database = dir + "/pbxhost.db";
  settings.log_file = dir + "/pbxhost.log";
  settings.driver = driver;
  settings.read_timeout_ms = 500;
  settings.channel.kind = ChannelKind::kPty;

  // 1. Collection: a simulator that prints generated call records.
  const std::string sent = dir + "/sent-records.txt";
  Say("pbxhost demo: files in " + dir);
  Say("1. collecting " + std::to_string(options.records) +
      " call records from the simulated exchange ...");
  ChildProcess collect_sim(
      {simulator, "--pty", "--link", dir + "/exchange", "--ready-file", dir + "/exchange.ready",
       "--generate", "--seed", std::to_string(DemoSeed(clock.Now())),
       "--count", std::to_string(options.records), "--rate", std::to_string(kRecordsPerSecond),
       "--sent-file", sent},
      dir + "/pbxsim-collect.out", clock);
  if (!collect_sim.started()) return Fail(collect_sim.error());
  if (!WaitForFileLine(dir + "/exchange.ready", seconds(10), clock)) {
    return Fail("the simulator did not get ready; see " + dir + "/pbxsim-collect.out");
  }
  settings.mode = Mode::kCollect;
  settings.channel.device = dir + "/exchange";
  StopFlag collected;
  RunResult collection;
  std::thread collector([&] {
    RunOptions run;
    run.log_to_stdout = false;
    run.stops = {&interrupted, &collected};
    collection = RunHost(settings, run, clock);
  });
  const auto until = clock.Steady() +
                     milliseconds(options.records * 1000 / kRecordsPerSecond) +
                     seconds(15);
  while (CountLines(sent) < options.records && clock.Steady() < until &&
         !interrupted.raised() && collect_sim.running()) {
    clock.Sleep(milliseconds(100));
  }
  // The last line is on its way through the pseudo-terminal; give it a
  // read time-out or two before ending the collection.
  clock.Sleep(milliseconds(1200));
  collected.Raise();
  collector.join();
  collect_sim.Terminate();
  if (collection.exit_code != 0) return Fail(collection.error);
  if (interrupted.raised()) return Fail("interrupted; files in " + dir);
  const long long sent_count = CountLines(sent);

  // 2. Commands: a second simulator serving the command interface, with
  // sign-on texts, and two queued requests.
  Say("2. carrying out a permit and a bar request ...");
  const std::string sign_on = dir + "/sign-on";
  if (!WriteSignOnFile(sign_on, &error)) return Fail(error);
  const std::string categories = dir + "/categories.txt";
  ChildProcess command_sim({simulator, "--pty", "--link", dir + "/exchange-cmd", "--ready-file",
                            dir + "/exchange-cmd.ready", "--sign-on-file", sign_on,
                            "--categories-file", categories},
                           dir + "/pbxsim-command.out", clock);
  if (!command_sim.started()) return Fail(command_sim.error());
  if (!WaitForFileLine(dir + "/exchange-cmd.ready", seconds(10), clock)) {
    return Fail("the command simulator did not get ready; see " + dir + "/pbxsim-command.out");
  }
  const std::string before_201 = ReadCategory(categories, "201");
  const std::string before_202 = ReadCategory(categories, "202");
  try {
    OpenOptions open;
    open.exchange = settings.exchange;
    open.clock = &clock;
    const auto store = OpenStore(settings.database, open);
    store->Enqueue(settings.exchange, "66", "201", "5");
    store->Enqueue(settings.exchange, "67", "202", "9");
  } catch (const StoreError& e) {
    return Fail(e.what());
  }
  settings.mode = Mode::kCommand;
  settings.channel.device = dir + "/exchange-cmd";
  settings.sign_on_file = sign_on;
  settings.response_timeout = 10;
  settings.max_retries = 1;
  settings.until_idle = true;
  RunOptions run;
  run.log_to_stdout = false;
  run.stops = {&interrupted};
  const RunResult commands = RunHost(settings, run, clock);
  command_sim.Signal(SIGUSR1);  // a fresh category dump, then away
  clock.Sleep(milliseconds(200));
  command_sim.Terminate();
  if (commands.exit_code != 0) return Fail(commands.error);
  if (interrupted.raised()) return Fail("interrupted; files in " + dir);

  // 3. What came of it.
  long long stored = 0;
  std::vector<Request> requests;
  try {
    OpenOptions open;
    open.exchange = settings.exchange;
    open.clock = &clock;
    const auto store = OpenStore(settings.database, open);
    CallFilter all;
    all.include_suspect = true;
    stored = store->CountCalls(all);
    requests = store->ListRequests(settings.exchange);
  } catch (const StoreError& e) {
    return Fail(e.what());
  }
  Say("");
  Say("Summary");
  Say("  call records sent by the simulator: " + std::to_string(sent_count) + " (" + sent + ")");
  Say("  outgoing calls in the billing store: " + std::to_string(stored) +
      " (the others were internal or incoming)");
  int done = 0;
  for (const Request& r : requests) {
    const bool permit = r.code == "66";
    done += r.outcome == Outcome::kExecuted;
    Say("  request #" + std::to_string(r.id) + " " + (permit ? "permit" : "bar") + " " +
        r.directory_number + " category " + r.category + ": " + r.state + " " +
        OutcomeName(r.outcome) + (r.result.empty() ? "" : " (" + r.result + ")") + " - " +
        r.last_message);
  }
  Say("  exchange categories: 201 " + before_201 + " -> " + ReadCategory(categories, "201") +
      ", 202 " + before_202 + " -> " + ReadCategory(categories, "202"));
  Say("  requests done: " + std::to_string(done) + " of " + std::to_string(requests.size()));
  Say("  log:        " + settings.log_file);
  Say("  database:   " + settings.database + "  (pbxhost requests --database " +
      settings.database + ")");
  Say("  trace file: " + TraceFileOfToday(clock) + "  (the driver keeps it beside the executable)");
  return done == static_cast<int>(requests.size()) && stored > 0 ? 0 : 1;
}

}  // namespace pbxhost
