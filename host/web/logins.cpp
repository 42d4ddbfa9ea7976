/*
 * Slows repeated failed logins with a growing wait, counted separately by account name and by
 * address. Admit books each admitted attempt as a failure in advance, and Succeeded, called after
 * a good login, removes both counts. One mutex guards both tables; the helpers expect it to be
 * held.
 */
#include "host/web/logins.h"

#include <algorithm>

namespace pbxhost::web {
namespace {

// Names longer than any account's are counted by their start: a count per
// megabyte of typed name would let a flood of names eat the memory.
constexpr std::size_t kKeyBytes = 64;

}  // namespace

LoginBackOff::LoginBackOff(Clock& clock, BackOffRules rules) : clock_(clock), rules_(rules) {}

bool LoginBackOff::Forgotten(const Count& c, Clock::SteadyTime now) const {
  return now - c.last >= rules_.forget_after;
}

// With 3 free failures and a first wait of 2 s, the third failure waits 2 s, the fourth 4 s, the
// fifth 8 s, up to longest_wait. Negative once the wait is over.
Clock::SteadyTime::duration LoginBackOff::Left(const Count& c, Clock::SteadyTime now) const {
  if (Forgotten(c, now) || c.failures < rules_.free_failures) return {};
  const int doublings = std::min(c.failures - rules_.free_failures, 30);
  const auto wait = std::min<std::chrono::seconds>(rules_.first_wait * (1LL << doublings),
                                                   rules_.longest_wait);
  return c.last + wait - now;
}

void LoginBackOff::CountFailure(Table& table, const std::string& key, Clock::SteadyTime now) {
  Count& c = table[key];
  if (Forgotten(c, now)) c.failures = 0;
  ++c.failures;
  c.last = now;
  if (table.size() <= rules_.most_counts) return;
  std::erase_if(table, [&](const auto& e) { return Forgotten(e.second, now); });
  // Fewest failures go first, the older among equals, so long waits outlast a flood of new names.
  // This may erase the entry c refers to.
  while (table.size() > rules_.most_counts) {
    const auto least = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.failures != b.second.failures ? a.second.failures < b.second.failures
                                                    : a.second.last < b.second.last;
    });
    table.erase(least);
  }
}

long long LoginBackOff::Admit(const std::string& account, const std::string& address) {
  const std::string name = account.substr(0, kKeyBytes);
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::SteadyTime now = clock_.Steady();
  Clock::SteadyTime::duration left{};
  for (const auto& [table, key] : {std::pair{&accounts_, &name}, std::pair{&addresses_, &address}}) {
    const auto it = table->find(*key);
    if (it != table->end()) left = std::max(left, Left(it->second, now));
  }
  if (left > Clock::SteadyTime::duration::zero()) {
    // Rounded up, so 2.1 s left is reported as 3 and a retry then is not early.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return std::max<long long>(1, seconds);
  }
  // Counting under the same lock as the check keeps parallel attempts from all passing on the old
  // count. Refused attempts returned above and do not lengthen the wait.
  CountFailure(accounts_, name, now);
  CountFailure(addresses_, address, now);
  return 0;
}

void LoginBackOff::Succeeded(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The name must be cut exactly as in Admit, or a long name's count would stay.
  accounts_.erase(account.substr(0, kKeyBytes));
  addresses_.erase(address);
}

}  // namespace pbxhost::web
