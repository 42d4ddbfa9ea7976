/*
 * Checks that pbxdriver::BindCallbacks fills a DriverContext so that each callback reaches the
 * member of the same name on the bound object or one of its parts. SplitHost spreads the callbacks
 * over itself and two parts that write to one shared journal, and the first test compares the
 * result, the journal and the names given to FromHost after every call. The second test binds a
 * class that inherits its callbacks from a base and replaces one of them.
 */
#include "pbxdriver_callbacks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pbx {
namespace {

using ::testing::ElementsAre;

// Every call a bound object got: "<object>.<callback>(<arguments>)".
using Journal = std::vector<std::string>;

// A host split as a larger one is: the channel and the log on the object
// itself, the request queue in one part, the billing store in another.
class Commands {
 public:
  explicit Commands(Journal& journal) : journal_(journal) {}

 private:
  // The callbacks below are private; this friend is what lets the binding reach them.
  friend class pbxdriver::CallbackAccess;
  void GetSignOnText1(char* buffer, int capacity) {
    // The test reads this digit back as its result (1 here, 2 in the next callback), which shows
    // that the caller's own buffer was passed on.
    buffer[0] = '1';
    journal_.push_back("commands.GetSignOnText1(" + std::to_string(capacity) + ")");
  }
  void GetSignOnText2(char* buffer, int capacity) {
    buffer[0] = '2';
    journal_.push_back("commands.GetSignOnText2(" + std::to_string(capacity) + ")");
  }
  int FetchRequest(CommandRequest* request) {
    // The test sets attempts to 3, so a "(3)" in the journal shows that the caller's request
    // arrived.
    journal_.push_back("commands.FetchRequest(" + std::to_string(request->attempts) + ")");
    // A value no other callback here returns, so the test can tell that the result came back
    // through the context.
    return 7;
  }
  void RequeueRequest(CommandRequest* request) {
    journal_.push_back("commands.RequeueRequest(" + std::to_string(request->attempts) + ")");
  }
  void FinishRequest(CommandRequest* request) {
    journal_.push_back("commands.FinishRequest(" + std::to_string(request->attempts) + ")");
  }
  void SetRequestResult(const char* code, CommandRequest* request) {
    journal_.push_back("commands.SetRequestResult(" + std::string(code) + ", " +
                       std::to_string(request->attempts) + ")");
  }
  void SetWaiting(int waiting) {
    journal_.push_back("commands.SetWaiting(" + std::to_string(waiting) + ")");
  }
  Journal& journal_;
};

class Collection {
 public:
  explicit Collection(Journal& journal) : journal_(journal) {}
  // Public members are found as well.
  void StoreCallRecord(int kind, const Timestamp* start_date, const Timestamp* start_time,
                       const TimeSpan* duration, const char* extension, int pulses, int zero1,
                       int zero2, const char* dialled_number) {
    journal_.push_back("collection.StoreCallRecord(" + std::to_string(kind) + ", " +
                       std::to_string(start_date->value) + ", " +
                       std::to_string(start_time->value) + ", " +
                       std::to_string(duration->value) + ", " + extension + ", " +
                       std::to_string(pulses) + ", " + std::to_string(zero1) + ", " +
                       std::to_string(zero2) + ", " + dialled_number + ")");
  }

 private:
  Journal& journal_;
};

// The context carries one void pointer, the SplitHost. FromHost turns it back into the object, and
// the member pointers given to BindCallbacks lead from there to the parts.
class SplitHost {
 public:
  SplitHost() {
    pbxdriver::BindCallbacks<&SplitHost::commands_, &SplitHost::collection_>(context_, this);
  }
  DriverContext& context() { return context_; }
  // Declared ahead of commands_ and collection_, which keep a reference to it: members are built
  // in this order and destroyed in reverse, so the journal outlives both.
  Journal journal;
  std::vector<std::string> reached;  // the callback names FromHost was given

 private:
  friend class pbxdriver::CallbackAccess;
  static SplitHost& FromHost(void* host, const char* callback) {
    // Valid because the constructor binds `this` as a SplitHost pointer, and the test checks that
    // c.host is that same address.
    SplitHost& self = *static_cast<SplitHost*>(host);
    self.reached.push_back(callback);
    return self;
  }
  int ReadByte(unsigned char* byte) {
    *byte = 'x';
    journal.push_back("host.ReadByte");
    return PBX_READ_TIMEOUT;
  }
  void WriteBytes(const unsigned char* bytes, int length) {
    // The bytes carry no NUL, so the length alone bounds the text: the test passes 2 of its 3
    // bytes and expects "AB".
    journal.push_back("host.WriteBytes(" + std::string(reinterpret_cast<const char*>(bytes),
                                                        static_cast<std::size_t>(length)) +
                      ")");
  }
  int StopRequested() const {
    // The member is const to show that such a callback binds too. The cast is allowed because the
    // SplitHost it is called on is not a const object.
    const_cast<Journal&>(journal).push_back("host.StopRequested");
    return 1;
  }
  void Log(const Timestamp* time, const char* text) {
    journal.push_back("host.Log(" + std::to_string(time->value) + ", " + text + ")");
  }

  Commands commands_{journal};
  Collection collection_{journal};
  DriverContext context_{};
};

TEST(BindCallbacks, EachCallbackReachesTheObjectThatHasItWithItsArguments) {
  SplitHost host;
  DriverContext& c = host.context();
  EXPECT_EQ(c.host, &host);
  CommandRequest request{};
  request.attempts = 3;
  // std::to_string prints six decimals, so 45000.5 is expected as "45000.500000" and 0.25 as
  // "0.250000".
  const Timestamp start{45000.5, 0};
  const TimeSpan duration{0.25, 0};
  char buffer[256] = {};
  unsigned char byte = 0;
  const unsigned char bytes[] = {'A', 'B', 'C'};

  // Each row folds what a call gives back into one int. ReadByte has both a result and a byte, so
  // its row expects result * 1000 + 'x', that is result * 1000 + 120, and a wrong value in either
  // shows.
  const struct {
    const char* name;
    std::function<int()> call;  // the callback's result, 0 for none
    int result;
    std::string journal;
  } kCases[] = {
      {"GetSignOnText1", [&] { c.GetSignOnText1(c.host, buffer, 255); return buffer[0] - '0'; },
       1, "commands.GetSignOnText1(255)"},
      {"GetSignOnText2", [&] { c.GetSignOnText2(c.host, buffer, 254); return buffer[0] - '0'; },
       2, "commands.GetSignOnText2(254)"},
      {"FetchRequest", [&] { return c.FetchRequest(c.host, &request); }, 7,
       "commands.FetchRequest(3)"},
      {"RequeueRequest", [&] { c.RequeueRequest(c.host, &request); return 0; }, 0,
       "commands.RequeueRequest(3)"},
      {"FinishRequest", [&] { c.FinishRequest(c.host, &request); return 0; }, 0,
       "commands.FinishRequest(3)"},
      {"SetRequestResult", [&] { c.SetRequestResult(c.host, "0001", &request); return 0; }, 0,
       "commands.SetRequestResult(0001, 3)"},
      {"ReadByte", [&] { return c.ReadByte(c.host, &byte) * 1000 + byte; },
       PBX_READ_TIMEOUT * 1000 + 'x', "host.ReadByte"},
      {"WriteBytes", [&] { c.WriteBytes(c.host, bytes, 2); return 0; }, 0,
       "host.WriteBytes(AB)"},
      {"StopRequested", [&] { return c.StopRequested(c.host); }, 1, "host.StopRequested"},
      {"StoreCallRecord",
       [&] {
         c.StoreCallRecord(c.host, 105, &start, &start, &duration, "201", 12, 0, 0, "0915");
         return 0;
       },
       0,
       "collection.StoreCallRecord(105, 45000.500000, 45000.500000, 0.250000, 201, 12, 0, 0, "
       "0915)"},
      {"Log", [&] { c.Log(c.host, &start, "text"); return 0; }, 0,
       "host.Log(45000.500000, text)"},
      {"SetWaiting", [&] { c.SetWaiting(c.host, 1); return 0; }, 0, "commands.SetWaiting(1)"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // All rows share one host, so both lists are emptied to hold just the entries of this call.
    host.journal.clear();
    host.reached.clear();
    EXPECT_EQ(k.call(), k.result);
    EXPECT_THAT(host.journal, ElementsAre(k.journal));
    // Exactly one entry is allowed: a call that ends in a part also passes through FromHost once,
    // under its own callback name.
    EXPECT_THAT(host.reached, ElementsAre(k.name)) << "FromHost is told the callback";
  }
}

// Do-nothing callbacks for a host to derive from; its own hide them.
struct Defaults {
  // State of the bound object, raised by StopRequested, so that repeated calls can be told apart.
  int calls = 0;
  void GetSignOnText1(char* buffer, int) { buffer[0] = '\0'; }
  void GetSignOnText2(char* buffer, int) { buffer[0] = '\0'; }
  int FetchRequest(CommandRequest*) { return -1; }
  void RequeueRequest(CommandRequest*) {}
  void FinishRequest(CommandRequest*) {}
  void SetRequestResult(const char*, CommandRequest*) {}
  int ReadByte(unsigned char*) { return PBX_READ_STOP; }
  void WriteBytes(const unsigned char*, int) {}
  int StopRequested() { return ++calls; }
  void StoreCallRecord(int, const Timestamp*, const Timestamp*, const TimeSpan*, const char*, int,
                       int, int, const char*) {}
  void Log(const Timestamp*, const char*) {}
  void SetWaiting(int) {}
};

// Nothing here is virtual. Name lookup that starts in ReadsOnly finds this ReadByte first and
// finds the other callbacks in Defaults; starting in Defaults would miss the override.
struct ReadsOnly : Defaults {
  int ReadByte(unsigned char* byte) {
    *byte = 'r';
    return PBX_READ_BYTE;
  }
};

TEST(BindCallbacks, AMemberOfADerivedClassHidesItsBasesDefault) {
  ReadsOnly host;
  DriverContext c{};
  // Set before binding, so a bind that cleared the whole context would show as 0.
  c.maxRetries = 4;
  pbxdriver::BindCallbacks(c, &host);
  EXPECT_EQ(c.host, &host);
  EXPECT_EQ(c.maxRetries, 4) << "settings are left alone";
  unsigned char byte = 0;
  EXPECT_EQ(c.ReadByte(c.host, &byte), PBX_READ_BYTE);
  EXPECT_EQ(byte, 'r');
  // The results 1 and then 2 show that both calls act on the same object and not on a fresh copy.
  EXPECT_EQ(c.StopRequested(c.host), 1);
  EXPECT_EQ(c.StopRequested(c.host), 2);
  // A null request will do, since the default ignores its argument.
  EXPECT_EQ(c.FetchRequest(c.host, nullptr), -1);
}

}  // namespace
}  // namespace pbx
