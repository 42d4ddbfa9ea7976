/*
 * Keeps login sessions in memory, keyed by random token, with `mutex_` around each use of the map.
 * Create stores two ends, a sliding one and a fixed one; Find moves the sliding one at each use.
 * Sessions leave by logout, by user, by changed credential or by expiry.
 */
#include "host/web/sessions.h"

#include <sodium.h>

#include <stdexcept>

namespace pbxhost::web {

std::string RandomToken() {
  // A repeated call returns 1, which is no error; below 0 is failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 32 bytes make 64 hex digits, plus the closing NUL.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool SameSecret(const std::string& a, const std::string& b) {
  // sodium_memcmp needs equal lengths, so sizes are compared first; two empty strings do not
  // match.
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sessions::Sessions(Clock& clock, long long lifetime_seconds, long long longest_seconds)
    : clock_(clock), lifetime_(lifetime_seconds), longest_(longest_seconds) {}

std::string Sessions::Create(const std::string& user, const std::string& credential) {
  std::string token = RandomToken();
  const Clock::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  entries_[token] = Entry{Session{user, RandomToken(), credential}, now + lifetime_, now + longest_};
  return token;
}

std::optional<Session> Sessions::Find(const std::string& token) {
  const Clock::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> lock(mutex_);
  // The map is searched by the token; a timing difference there tells an
  // attacker about the order of random 256-bit values, not about a token.
  const auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.End() <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  // `longest_` is not applied again, so use does not move the fixed end.
  it->second.ends = now + lifetime_;
  return it->second.session;
}

void Sessions::Remove(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(token);
}

void Sessions::RemoveUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.session.user == user; });
}

void Sessions::RemoveStale(const std::string& user, const std::string& credential) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) {
    return e.second.session.user == user && e.second.session.credential != credential;
  });
}

// Takes no lock: the caller must already hold `mutex_`, as Create does.
void Sessions::DropExpired(Clock::SteadyTime now) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.End() <= now; });
}

}  // namespace pbxhost::web
