// The back-off of failed logins. Failures are counted per account name (as
// typed: a name with no account counts as one with an account) and per
// client address (ClientKey). After the first five of either count each
// further attempt has to wait: 1 s after the last failure, then 2 s, 4 s,
// doubling up to 15 minutes. An attempt within its wait is refused before
// any password or accounts file is looked at, so the refusal and its time
// are the same for an account that exists and one that does not, and a
// right password is refused like a wrong one.
//
// An attempt let through counts as failed the moment it is let through,
// and a login that works takes its count back (both counts start again):
// twenty guesses at once from one address find four free places, not
// twenty. A count with no failure for an hour is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "host/system/system.h"

namespace pbxhost::web {

struct BackOffRules {
  int free_failures = 5;
  std::chrono::seconds first_wait{1};
  std::chrono::seconds longest_wait{15 * 60};
  std::chrono::seconds forget_after{60 * 60};
  // Counts kept per table; beyond it the forgotten ones go first, then the
  // smallest.
  std::size_t most_counts = 10000;
};

class LoginBackOff {
 public:
  // Waits run on `clock`'s steady time (which outlives the back-off).
  explicit LoginBackOff(Clock& clock, BackOffRules rules = {});

  // 0 when an attempt for `account` from `address` may be checked now (it
  // is counted as failed at once); otherwise the seconds it has to wait,
  // at least 1, and it is not counted.
  long long Admit(const std::string& account, const std::string& address);
  // The attempt let through worked: both counts start again.
  void Succeeded(const std::string& account, const std::string& address);

 private:
  struct Count {
    int failures = 0;
    Clock::SteadyTime last{};
  };
  using Table = std::map<std::string, Count>;

  bool Forgotten(const Count& c, Clock::SteadyTime now) const;
  // How long `c` still has to wait; zero or less when it need not.
  Clock::SteadyTime::duration Left(const Count& c, Clock::SteadyTime now) const;
  void CountFailure(Table& table, const std::string& key, Clock::SteadyTime now);

  Clock& clock_;
  BackOffRules rules_;
  std::mutex mutex_;
  Table accounts_, addresses_;
};

}  // namespace pbxhost::web
