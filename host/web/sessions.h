// Logged-in sessions of the web console, in memory only: a restart of
// `serve` logs everyone out. A session is a random token (the cookie) with
// its user, its own CSRF token (in every form and in the X-CSRF-Token
// header of API writes) and two ends: it lasts `lifetime_seconds` after
// its last use, and `longest_seconds` after its creation at the most.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/system/system.h"

namespace pbxhost::web {

// 32 random bytes (libsodium's generator) as 64 hex digits.
std::string RandomToken();
// Compares two secrets in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

struct Session {
  std::string user;
  std::string csrf;
  // The fingerprint of the account's password hash at the login
  // (HashFingerprint): once the account's hash is another, the session ends.
  std::string credential;
};

class Sessions {
 public:
  // Lifetimes run on `clock`'s steady time (which outlives the sessions).
  Sessions(Clock& clock, long long lifetime_seconds, long long longest_seconds = 12 * 3600);

  // A new session for `user`, opened with the password whose hash has
  // the fingerprint `credential`; its token.
  std::string Create(const std::string& user, const std::string& credential);
  // The session of `token` while it lasts (and now it lasts longer).
  std::optional<Session> Find(const std::string& token);
  void Remove(const std::string& token);
  // Ends every session of `user` (the account was removed).
  void RemoveUser(const std::string& user);
  // Ends every session of `user` opened with another password than the
  // one of `credential` (the password was changed since).
  void RemoveStale(const std::string& user, const std::string& credential);

 private:
  struct Entry {
    Session session;
    Clock::SteadyTime ends;  // moved on by each use
    Clock::SteadyTime ends_at_last;
    Clock::SteadyTime End() const { return std::min(ends, ends_at_last); }
  };
  void DropExpired(Clock::SteadyTime now);

  Clock& clock_;
  std::chrono::seconds lifetime_;
  std::chrono::seconds longest_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pbxhost::web
