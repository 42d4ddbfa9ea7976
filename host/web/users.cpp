/*
 * Keeps console accounts as a vector of Account that is loaded from, and written back to, one
 * private text file. LoadAccounts reads the file through ReadPrivateFile and turns each non-empty
 * line into an Account with ParseAccount; SaveAccounts does the reverse with AccountLine and
 * replaces the file by a rename. AddAccount, ChangeAccount and RemoveAccount each load the whole
 * file, edit the vector in memory and save it, so a UserError thrown before the save leaves the
 * file as it was. Password functions sit on libsodium and touch no file.
 */
#include "host/web/users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace pbxhost::web {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw UserError(message); }

void InitSodium() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and every password function may call this again.
  if (sodium_init() < 0) Fail("libsodium cannot be initialised");
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask keeps the permission bits and drops the file type: a regular file with mode 0640
  // gives "0640". Four octal digits and the NUL fit in the buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whole file through one descriptor, after the checks on that descriptor
// (not on the path, which could be swapped between a check and the open).
std::optional<std::string> ReadPrivateFile(const std::string& path) {
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link, which
  // gets its own message below.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A missing file is not an error: LoadAccounts turns nullopt into an empty list, so the first
    // account can be added before any file exists.
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) Fail("accounts file " + path + " is a symbolic link: refused");
    Fail("accounts file " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  // Holds the first failure instead of throwing at once, so that every path reaches the single
  // close(fd) before Fail throws.
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "is not a regular file";
  } else if (st.st_uid != geteuid()) {
    problem = "belongs to another user";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    problem = "has mode " + ModeText(st.st_mode) +
              ": group and others must have no access (chmod 600)";
  }
  std::string text;
  if (problem.empty()) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      // Tested after the append, so exactly 1 MiB still passes and the text in memory can exceed
      // the limit by at most one buffer.
      if (text.size() > (1 << 20)) {
        problem = "is larger than 1 MiB";
        break;
      }
    }
  }
  close(fd);
  if (!problem.empty()) Fail("accounts file " + path + " " + problem);
  return text;
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  // write may take fewer bytes than asked for; the loop goes on from the first unwritten byte.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("accounts file " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// Explicit ASCII ranges do not depend on the locale. As ':' and line breaks are excluded,
// AccountLine can write a name unescaped.
bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// A department in the file: '%', ':', ',' and control bytes as %XX.
std::string Escaped(const std::string& text) {
  std::string out;
  // The bytes must be unsigned: where char is signed, bytes from 0x80 up would be negative, pass
  // the c < 0x20 test and be escaped too.
  for (const unsigned char c : text) {
    if (c == '%' || c == ':' || c == ',' || c < 0x20 || c == 0x7F) {
      char hex[4];
      // The "%%" prints one percent sign, so ':' becomes "%3A": three characters and the NUL fill
      // the buffer exactly.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses Escaped, and also accepts lower-case hex digits. A '%' without two hex digits after it
// makes the whole text invalid.
std::optional<std::string> Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%3A" this is 3 * 16 + 10 = 58, the code of ':'.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Keeps empty parts, so "a::b" gives three parts and an empty text gives one empty part, never
// none.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// One line of the file, or nullopt when it is not an account.
std::optional<Account> ParseAccount(const std::string& line) {
  const std::vector<std::string> fields = Split(line, ':');
  // Three fields are refused: a role must be followed by the departments field, even an empty one,
  // as in "ann:HASH:admin:".
  if (fields.size() != 2 && fields.size() != 4 && fields.size() != 5) return std::nullopt;
  Account a;
  a.name = fields[0];
  a.hash = fields[1];
  bool name_ok = !a.name.empty() && a.name.size() <= 32;
  for (const char c : a.name) name_ok = name_ok && NameCharacter(c);
  // The hash must leave room for a NUL in a buffer of crypto_pwhash_STRBYTES, the size
  // VerifyPassword copies it into.
  if (!name_ok || a.hash.empty() || a.hash.size() >= crypto_pwhash_STRBYTES) return std::nullopt;
  if (fields.size() == 2) return a;  // an account of an earlier file: an admin
  const std::optional<Role> role = ParseRole(fields[2]);
  if (!role) return std::nullopt;
  a.role = *role;
  // Split would return one empty part for an empty field, which would count as a department.
  if (!fields[3].empty()) {
    for (const std::string& part : Split(fields[3], ',')) {
      // Decoded only after the split, so a comma written as %2C stays inside its department's
      // name.
      const std::optional<std::string> department = Unescaped(part);
      if (!department) return std::nullopt;
      a.departments.push_back(*department);
    }
  }
  if (fields.size() == 5) {
    a.language = ParseLanguage(fields[4]);
    if (!a.language) return std::nullopt;
  }
  try {
    ValidateRole(a.role, a.departments);
  } catch (const UserError&) {
    return std::nullopt;
  }
  return a;
}

std::string AccountLine(const Account& a) {
  std::string departments;
  for (const std::string& d : a.departments) {
    // The comma depends on the text gathered so far, which works because ValidateRole allows no
    // empty department.
    if (!departments.empty()) departments += ',';
    departments += Escaped(d);
  }
  // The language only when one is chosen: a file without any choice is
  // the file earlier versions read.
  const std::string language = a.language ? std::string(":") + LanguageCode(*a.language) : "";
  return a.name + ":" + a.hash + ":" + RoleName(a.role) + ":" + departments + language + "\n";
}

// Indexed by the value of Role, so the order must match the enum. A new role needs a name here and
// a higher loop bound in ParseRole.
constexpr const char* kRoleNames[] = {"admin", "operator", "clerk", "manager"};

}  // namespace

const char* RoleName(Role role) { return kRoleNames[static_cast<int>(role)]; }

std::optional<Role> ParseRole(const std::string& name) {
  for (int i = 0; i < 4; ++i) {
    if (name == kRoleNames[i]) return static_cast<Role>(i);
  }
  return std::nullopt;
}

void ValidateRole(Role role, const std::vector<std::string>& departments) {
  if (role == Role::kManager && departments.empty()) {
    Fail("a manager needs one department at least (--department D)");
  }
  if (role != Role::kManager && !departments.empty()) {
    // Picks the article: "not an admin" or "not an operator", but "not a clerk".
    Fail(std::string("only a manager has departments, not a") +
         (role == Role::kAdmin || role == Role::kOperator ? "n " : " ") + RoleName(role));
  }
  for (const std::string& d : departments) {
    bool ok = !d.empty() && d.size() <= 100;
    // Unsigned, so the bytes of non-ASCII letters pass; they also count singly towards the limit
    // of 100.
    for (const unsigned char c : d) ok = ok && c >= 0x20 && c != 0x7F;
    if (!ok) {
      Fail("department " + pbxcommon::Shown(d) +
           " must be 1 to 100 characters without control characters");
    }
  }
}

void ValidateUserName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 32;
  for (const char c : name) ok = ok && NameCharacter(c);
  if (!ok) Fail("user name " + pbxcommon::Shown(name) +
                " must be 1 to 32 letters, digits, '.', '_' or '-'");
}

void ValidatePassword(const std::string& password) {
  if (password.size() < kShortestPassword) {
    Fail("the password must have at least " + std::to_string(kShortestPassword) + " characters");
  }
  if (password.size() > 1024) Fail("the password must have at most 1024 characters");
  for (const unsigned char c : password) {
    if (c < 0x20 || c == 0x7F) Fail("the password must not hold control characters");
  }
}

std::vector<Account> LoadAccounts(const std::string& path) {
  const std::optional<std::string> text = ReadPrivateFile(path);
  std::vector<Account> accounts;
  if (!text) return accounts;
  size_t start = 0;
  int number = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // A last line without a line break still counts; start then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    // Counted before empty lines are skipped, so the number in the message matches what an editor
    // shows.
    ++number;
    if (line.empty()) continue;
    std::optional<Account> a = ParseAccount(line);
    if (!a) {
      Fail("accounts file " + path + ":" + std::to_string(number) +
           " is not NAME:HASH, NAME:HASH:ROLE:DEPARTMENTS or NAME:HASH:ROLE:DEPARTMENTS:LANGUAGE");
    }
    accounts.push_back(std::move(*a));
  }
  return accounts;
}

void SaveAccounts(const std::string& path, const std::vector<Account>& accounts) {
  std::string text;
  for (const Account& a : accounts) text += AccountLine(a);
  // Next to the target, so both names are in one directory and rename can replace the old file in
  // a single step.
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());  // a leftover of a crash; O_EXCL below refuses anything else
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail("accounts file " + temporary + ": " + std::strerror(errno));
  try {
    // The mode given to open() passes through the umask, which can only
    // take bits away; fchmod makes it exactly 600 all the same.
    if (fchmod(fd, 0600) != 0) Fail("accounts file " + temporary + ": " + std::strerror(errno));
    WriteAll(fd, text, temporary);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (fsync(fd) != 0) Fail("accounts file " + temporary + ": " + std::strerror(errno));
  } catch (...) {
    close(fd);
    unlink(temporary.c_str());
    throw;
  }
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int error = errno;
    unlink(temporary.c_str());
    Fail("accounts file " + path + ": " + std::strerror(error));
  }
}

std::string HashPassword(const std::string& password) {
  InitSodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    Fail("the password cannot be hashed (out of memory)");
  }
  // libsodium ends the encoding with a NUL, so the returned string stops there and not at the
  // array's full size.
  return hash;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  InitSodium();
  // Must come before the memcpy: a shorter hash fits, and the zero-filled buffer supplies its NUL.
  if (hash.size() >= crypto_pwhash_STRBYTES) return false;
  char text[crypto_pwhash_STRBYTES] = {};
  std::memcpy(text, hash.data(), hash.size());
  return crypto_pwhash_str_verify(text, password.data(), password.size()) == 0;
}

std::string HashFingerprint(const std::string& hash) {
  InitSodium();
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(hash.data()),
                     hash.size(), nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool AddAccount(const std::string& path, const std::string& name, const std::string& password,
                Role role, const std::vector<std::string>& departments,
                std::optional<Language> language) {
  // All input is checked before the file is read or the costly hash is computed.
  ValidateUserName(name);
  ValidatePassword(password);
  ValidateRole(role, departments);
  std::vector<Account> accounts = LoadAccounts(path);
  const Account added{name, HashPassword(password), role, departments, language};
  for (Account& a : accounts) {
    if (a.name == name) {
      // Read before the assignment below overwrites the whole account.
      const std::optional<Language> kept = a.language;
      a = added;
      if (!language) a.language = kept;  // a new password keeps the language chosen
      SaveAccounts(path, accounts);
      return true;
    }
  }
  accounts.push_back(added);
  SaveAccounts(path, accounts);
  return false;
}

bool ChangeAccount(const std::string& path, const std::string& name, const AccountChange& change) {
  if (change.password) ValidatePassword(*change.password);
  std::vector<Account> accounts = LoadAccounts(path);
  for (Account& a : accounts) {
    if (a.name != name) continue;
    if (change.role) a.role = *change.role;
    // Given departments replace the old ones. Without any, a manager keeps its list and another
    // role loses it, so manager to clerk needs nothing more, while clerk to manager without
    // departments is refused by ValidateRole.
    if (change.departments) {
      a.departments = *change.departments;
    } else if (a.role != Role::kManager) {
      a.departments.clear();
    }
    // Checks the combined result, as role and departments may come one from the change and one
    // from the file. Only the copy in memory has been altered so far.
    ValidateRole(a.role, a.departments);
    if (change.password) a.hash = HashPassword(*change.password);
    // The outer optional says whether to change the language; the inner one is copied as it is, so
    // an empty one clears the choice.
    if (change.language) a.language = *change.language;
    SaveAccounts(path, accounts);
    return true;
  }
  return false;
}

bool RemoveAccount(const std::string& path, const std::string& name) {
  std::vector<Account> accounts = LoadAccounts(path);
  const size_t before = accounts.size();
  // Drops every entry of that name, whereas ChangeAccount and FindAccount stop at the first.
  std::erase_if(accounts, [&](const Account& a) { return a.name == name; });
  if (accounts.size() == before) return false;
  SaveAccounts(path, accounts);
  return true;
}

const Account* FindAccount(const std::vector<Account>& accounts, const std::string& name) {
  for (const Account& a : accounts) {
    // The pointer refers into the caller's vector: it is valid only while that vector lives and is
    // not resized.
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace pbxhost::web
