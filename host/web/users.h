// Accounts of the web console, kept in a file that only its owner may read:
// one "NAME:HASH:ROLE:DEPARTMENTS" line per account, or
// "NAME:HASH:ROLE:DEPARTMENTS:LANGUAGE" for an account whose language of
// the console is chosen (en or hr; the line of an account without one
// stays as earlier versions read it), where HASH is
// libsodium's crypto_pwhash_str encoding (algorithm, parameters, salt and
// hash in one text, never a ':'), ROLE admin, operator, clerk or manager,
// and DEPARTMENTS a manager's departments, each %-escaped (%, ':', ',' and
// control characters), separated by ','. A line "NAME:HASH" (the file of
// an earlier version) is an admin. No password is ever stored, logged or
// shown.
//
// The file is opened without following a symbolic link and checked on the
// open descriptor: a regular file, owned by the user running pbxhost, with
// no permission bits for group or others. Anything else is refused with a
// message that says why. It is rewritten whole (a private temporary file,
// synced, renamed over it), so a crash leaves the old or the new file.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/web/texts.h"

namespace pbxhost::web {

class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an account may see and do in the console (the route table of
// console.cpp): admin everything; operator calls, reports and requests;
// clerk calls and reports of everyone, no requests; manager the calls and
// reports of its departments (and their requests when the settings allow).
enum class Role { kAdmin, kOperator, kClerk, kManager };
const char* RoleName(Role role);  // "admin", ...
std::optional<Role> ParseRole(const std::string& name);
inline constexpr const char* kRoleChoices = "admin, operator, clerk or manager";

struct Account {
  std::string name;
  std::string hash;
  Role role = Role::kAdmin;
  std::vector<std::string> departments;  // a manager's; none for the other roles
  // The console's language the account chose; none: the browser's.
  std::optional<Language> language;
};

// 1 to 32 letters, digits, '.', '_' or '-'. Throws UserError.
void ValidateUserName(const std::string& name);
inline constexpr std::size_t kShortestPassword = 12;
// 12 to 1024 bytes, no control characters. Throws UserError.
void ValidatePassword(const std::string& password);
// A manager has one department at least, every other role none; each
// department 1 to 100 bytes without control characters. Throws UserError.
void ValidateRole(Role role, const std::vector<std::string>& departments);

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

// Adds or replaces `name`'s account; true when it replaced one (its
// password, its role and departments too; its language when one is given).
bool AddAccount(const std::string& path, const std::string& name, const std::string& password,
                Role role = Role::kAdmin, const std::vector<std::string>& departments = {},
                std::optional<Language> language = std::nullopt);
// What `ChangeAccount` changes; what is not given stays. A role other than
// manager drops the departments.
struct AccountChange {
  std::optional<Role> role;
  std::optional<std::vector<std::string>> departments;
  std::optional<std::string> password;
  // A language, or (an empty optional inside) none: the browser's again.
  std::optional<std::optional<Language>> language;
};
// Changes `name`'s account; false when there is none. Throws UserError.
bool ChangeAccount(const std::string& path, const std::string& name, const AccountChange& change);
// Removes `name`'s account; false when there was none.
bool RemoveAccount(const std::string& path, const std::string& name);

// The account `name` in `accounts`, or nullptr.
const Account* FindAccount(const std::vector<Account>& accounts, const std::string& name);

}  // namespace pbxhost::web
