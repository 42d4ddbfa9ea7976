// Accounts of the web console, kept in a file that only its owner may read:
// one "NAME:HASH" line per account, where HASH is libsodium's
// crypto_pwhash_str encoding (algorithm, parameters, salt and hash in one
// text). No password is ever stored, logged or shown.
//
// The file is opened without following a symbolic link and checked on the
// open descriptor: a regular file, owned by the user running pbxhost, with
// no permission bits for group or others. Anything else is refused with a
// message that says why. It is rewritten whole (a private temporary file,
// synced, renamed over it), so a crash leaves the old or the new file.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pbxhost::web {

class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Account {
  std::string name;
  std::string hash;
};

// 1 to 32 letters, digits, '.', '_' or '-'. Throws UserError.
void ValidateUserName(const std::string& name);
// 8 to 1024 bytes, no control characters. Throws UserError.
void ValidatePassword(const std::string& password);

// The accounts in `path`; none when the file does not exist. Throws
// UserError for a file that fails the checks or a line that is not an
// account.
std::vector<Account> LoadAccounts(const std::string& path);
// Writes `accounts` as the whole file (mode 600). Throws UserError.
void SaveAccounts(const std::string& path, const std::vector<Account>& accounts);

// A salted hash (Argon2id, libsodium's interactive limits). Throws UserError
// when the library fails (out of memory).
std::string HashPassword(const std::string& password);
// Whether `password` matches `hash`; false for a malformed hash.
bool VerifyPassword(const std::string& hash, const std::string& password);
// A short digest of `hash` (BLAKE2b, 128 bits, as hex): what a session
// keeps of the password it was opened with. A new password (even the same
// one typed again: a new salt) gives a new hash and another fingerprint.
std::string HashFingerprint(const std::string& hash);

// Adds or replaces `name`'s account; true when it replaced one.
bool AddAccount(const std::string& path, const std::string& name, const std::string& password);
// Removes `name`'s account; false when there was none.
bool RemoveAccount(const std::string& path, const std::string& name);

// The account `name` in `accounts`, or nullptr.
const Account* FindAccount(const std::vector<Account>& accounts, const std::string& name);

}  // namespace pbxhost::web
