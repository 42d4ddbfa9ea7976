#include "host/cli/demo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hosting/hosting.h"
#include "host/system/system.h"
#include "host/store/store.h"
#include "common/text.h"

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
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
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
  unsigned char random_bytes[12];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(reinterpret_cast<char*>(random_bytes), sizeof random_bytes)) {
    *error = "cannot read /dev/urandom";
    return false;
  }
  std::string text;
  char hex[3];
  for (size_t i = 0; i < sizeof random_bytes; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", random_bytes[i]);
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

// The category of `directory_number` in the simulator's dump of them.
std::string ReadCategory(const std::string& dump, const std::string& directory_number) {
  std::ifstream in(dump);
  std::string number, category;
  while (in >> number >> category) {
    if (number == directory_number) return category;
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
    struct stat info {};
    if (lstat((dir + "/" + name).c_str(), &info) == 0) {
      found += (found.empty() ? "" : ", ") + std::string(name);
    }
  }
  return found;
}

// A few names of what the directory `dir` holds ("a, b, c and 3 more"),
// "" when it holds nothing or is not there yet.
std::string OtherFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";  // made afresh, or making the demo's files will say why
  std::vector<std::string> names;
  size_t count = 0;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++count <= 3) names.push_back(pbxcommon::Shown(name, 32));
  }
  closedir(d);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  if (count > names.size()) out += " and " + std::to_string(count - names.size()) + " more";
  return out;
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

std::string SentFile(const std::string& dir) { return dir + "/sent-records.txt"; }
std::string CategoriesFile(const std::string& dir) { return dir + "/categories.txt"; }

// A different run of records each time: from the time of day.
unsigned DemoSeed(const LocalTime& now) {
  return static_cast<unsigned>((now.day * 86400 + now.hour * 3600 + now.minute * 60 + now.second) %
                               100000);
}

// Throws SettingsError for options the demo cannot take.
void CheckOptions(const DemoOptions& options) {
  if (options.records < 1 || options.records > 1000) {
    throw SettingsError("--records must be 1 to 1000, not " + std::to_string(options.records));
  }
  if (!options.directory.empty()) {
    const std::string& dir = options.directory;
    const std::string earlier = EarlierDemoFiles(dir);
    if (!earlier.empty()) {
      throw SettingsError("demo: " + dir + " already holds an earlier demo's files (" + earlier +
                          "); give a new or empty directory");
    }
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      throw SettingsError("demo: " + dir + " is not a directory; give a new or empty directory");
    }
    // Anything else there would be mixed with the demo's files, and a
    // later demo's check would not know it from them.
    const std::string other = OtherFiles(dir);
    if (!other.empty()) {
      throw SettingsError("demo: " + dir + " is not empty (it holds " + other +
                          "); give a new or empty directory");
    }
  }
}

// What both of the demo's hosts run with; each step sets its mode and line.
Settings DemoSettings(const std::string& dir, const std::string& driver) {
  Settings settings;
  settings.database = dir + "/pbxhost.db";
  settings.log_file = dir + "/pbxhost.log";
  settings.driver = driver;
  settings.read_timeout_ms = 500;
  settings.channel.kind = ChannelKind::kPty;
  return settings;
}

// A simulator on a pseudo-terminal linked at DIR/LINK, with `arguments`
// besides, its output in DIR/OUTPUT, once it says it is ready; nullptr
// with `*error` when it does not start or get ready.
std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator, const std::string& dir,
                                             const std::string& link,
                                             const std::vector<std::string>& arguments,
                                             const std::string& output, const std::string& name,
                                             Clock& clock, std::string* error) {
  std::vector<std::string> argv = {simulator, "--pty", "--link", dir + "/" + link,
                                   "--ready-file", dir + "/" + link + ".ready"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto child = std::make_unique<ChildProcess>(argv, dir + "/" + output, clock);
  if (!child->started()) {
    *error = child->error();
    return nullptr;
  }
  if (!WaitForFileLine(dir + "/" + link + ".ready", seconds(10), clock)) {
    *error = name + " did not get ready; see " + dir + "/" + output;
    return nullptr;
  }
  return child;
}

// Step 1: the simulator that prints generated call records (each also into
// `sent`).
std::unique_ptr<ChildProcess> StartCollectionSimulator(const DemoOptions& options,
                                                       const std::string& simulator,
                                                       const std::string& dir,
                                                       const std::string& sent, Clock& clock,
                                                       std::string* error) {
  Say("1. collecting " + std::to_string(options.records) +
      " call records from the simulated exchange ...");
  return StartSimulator(
      simulator, dir, "exchange",
      {"--generate", "--seed", std::to_string(DemoSeed(clock.Now())),
       "--count", std::to_string(options.records), "--rate", std::to_string(kRecordsPerSecond),
       "--sent-file", sent},
      "pbxsim-collect.out", "the simulator", clock, error);
}

// Step 2: a collection host on the simulator's line until every record
// has been sent (or a time-out, a stop, the simulator gone), and a little
// longer for the last one; then the simulator is ended. false with
// `*error` when the host failed or a signal stopped the demo.
bool Collect(const DemoOptions& options, const std::string& dir, const std::string& sent,
             ChildProcess& collect_sim, StopFlag& interrupted, Settings settings, Clock& clock,
             std::string* error) {
  settings.mode = Mode::kCollect;
  settings.channel.device = dir + "/exchange";
  StopFlag collection_over;
  RunResult collection_result;
  std::thread collection_host([&] {
    RunOptions run_options;
    run_options.log_to_stdout = false;
    run_options.stops = {&interrupted, &collection_over};
    collection_result = RunHost(settings, run_options, clock);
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
  collection_over.Raise();
  collection_host.join();
  collect_sim.Terminate();
  if (collection_result.exit_code != 0) {
    *error = collection_result.error;
    return false;
  }
  if (interrupted.raised()) {
    *error = "interrupted; files in " + dir;
    return false;
  }
  return true;
}

// The two directory numbers' categories on the command simulator before
// the requests.
struct CategoriesBefore {
  std::string of_201;
  std::string of_202;
};

bool QueueTwoRequests(const Settings& settings, Clock& clock, std::string* error) {
  try {
    OpenOptions open_options;
    open_options.exchange = settings.exchange;
    open_options.clock = &clock;
    const auto store = OpenStore(settings.database, open_options);
    store->Enqueue(settings.exchange, "66", "201", "5");
    store->Enqueue(settings.exchange, "67", "202", "9");
  } catch (const StoreError& e) {
    *error = e.what();
    return false;
  }
  return true;
}

// Step 3: a second simulator serving the command interface, with sign-on
// texts, two queued requests, and a command host that carries them out
// and ends once the queue is empty. false with `*error` when a part failed
// or a signal stopped the demo.
bool Command(const std::string& simulator, const std::string& dir, StopFlag& interrupted,
             Settings settings, Clock& clock, CategoriesBefore* before, std::string* error) {
  Say("2. carrying out a permit and a bar request ...");
  const std::string sign_on = dir + "/sign-on";
  if (!WriteSignOnFile(sign_on, error)) return false;
  const std::string categories = CategoriesFile(dir);
  const std::unique_ptr<ChildProcess> command_sim =
      StartSimulator(simulator, dir, "exchange-cmd",
                     {"--sign-on-file", sign_on, "--categories-file", categories},
                     "pbxsim-command.out", "the command simulator", clock, error);
  if (!command_sim) return false;
  before->of_201 = ReadCategory(categories, "201");
  before->of_202 = ReadCategory(categories, "202");
  if (!QueueTwoRequests(settings, clock, error)) return false;
  settings.mode = Mode::kCommand;
  settings.channel.device = dir + "/exchange-cmd";
  settings.sign_on_file = sign_on;
  settings.response_timeout = 10;
  settings.max_retries = 1;
  settings.until_idle = true;
  RunOptions run_options;
  run_options.log_to_stdout = false;
  run_options.stops = {&interrupted};
  const RunResult command_result = RunHost(settings, run_options, clock);
  command_sim->Signal(SIGUSR1);  // a fresh category dump, then away
  clock.Sleep(milliseconds(200));
  command_sim->Terminate();
  if (command_result.exit_code != 0) {
    *error = command_result.error;
    return false;
  }
  if (interrupted.raised()) {
    *error = "interrupted; files in " + dir;
    return false;
  }
  return true;
}

// Step 4: what came of it, from the store and the simulators' files; the
// exit status: 0 when calls were stored and every request was executed.
int Summary(const Settings& settings, const std::string& dir, const CategoriesBefore& before,
            Clock& clock) {
  long long stored_calls = 0;
  std::vector<Request> requests;
  try {
    OpenOptions open_options;
    open_options.exchange = settings.exchange;
    open_options.clock = &clock;
    const auto store = OpenStore(settings.database, open_options);
    CallFilter every_call;
    every_call.include_suspect = true;
    stored_calls = store->CountCalls(every_call);
    requests = store->ListRequests(settings.exchange);
  } catch (const StoreError& e) {
    return Fail(e.what());
  }
  const std::string sent = SentFile(dir);
  const std::string categories = CategoriesFile(dir);
  Say("");
  Say("Summary");
  Say("  call records sent by the simulator: " + std::to_string(CountLines(sent)) + " (" + sent +
      ")");
  Say("  outgoing calls in the billing store: " + std::to_string(stored_calls) +
      " (the others were internal or incoming)");
  int executed = 0;
  for (const Request& request : requests) {
    const bool permit = request.code == "66";
    executed += request.outcome == Outcome::kExecuted;
    Say("  request #" + std::to_string(request.id) + " " + (permit ? "permit" : "bar") + " " +
        request.directory_number + " category " + request.category + ": " + request.state +
        " " + OutcomeName(request.outcome) +
        (request.result.empty() ? "" : " (" + request.result + ")") + " - " +
        request.last_message);
  }
  Say("  exchange categories: 201 " + before.of_201 + " -> " + ReadCategory(categories, "201") +
      ", 202 " + before.of_202 + " -> " + ReadCategory(categories, "202"));
  Say("  requests done: " + std::to_string(executed) + " of " + std::to_string(requests.size()));
  Say("  log:        " + settings.log_file);
  Say("  database:   " + settings.database + "  (pbxhost requests --database " +
      settings.database + ")");
  Say("  trace file: " + TraceFileOfToday(clock) + "  (the driver keeps it beside the executable)");
  return executed == static_cast<int>(requests.size()) && stored_calls > 0 ? 0 : 1;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  CheckOptions(options);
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

  const Settings settings = DemoSettings(dir, driver);
  const std::string sent = SentFile(dir);
  Say("pbxhost demo: files in " + dir);
  const std::unique_ptr<ChildProcess> collect_sim =
      StartCollectionSimulator(options, simulator, dir, sent, clock, &error);
  if (!collect_sim) return Fail(error);
  if (!Collect(options, dir, sent, *collect_sim, interrupted, settings, clock, &error)) {
    return Fail(error);
  }
  CategoriesBefore before;
  if (!Command(simulator, dir, interrupted, settings, clock, &before, &error)) return Fail(error);
  return Summary(settings, dir, before, clock);
}

}  // namespace pbxhost
