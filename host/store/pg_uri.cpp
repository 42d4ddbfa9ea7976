#include "host/store/pg_uri.h"

#include <libpq-fe.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>

#include "host/store/store.h"

namespace pbxhost {
namespace {

constexpr const char* kSchemes[] = {"postgresql://", "postgres://"};

const char* const kSecretKeywords[] = {"password", "sslpassword"};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

StoreError Refused(const std::string& why) {
  return StoreError("the database URI " + why +
                    "; keep the password in a password file (passfile=FILE, PGPASSFILE or "
                    "~/.pgpass, mode 600) or in PGPASSWORD");
}

// Query keys as libpq reads them ("pass%77ord" is "password").
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Checked before libpq parses the URI: libpq's messages about a malformed
// URI may quote the part they stumbled on, which could be the secret.
void RefuseSecretsInText(const std::string& uri) {
  const size_t start = uri.find("://") + 3;
  const size_t authority_end = uri.find_first_of("/?", start);
  const std::string authority =
      uri.substr(start, authority_end == std::string::npos ? std::string::npos
                                                           : authority_end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) {
    throw Refused("holds a password (user:password@)");
  }
  const size_t query = uri.find('?', start);
  if (query == std::string::npos) return;
  size_t pos = query + 1;
  while (pos <= uri.size()) {
    size_t end = uri.find('&', pos);
    if (end == std::string::npos) end = uri.size();
    const std::string key = PercentDecoded(uri.substr(pos, std::min(uri.find('=', pos), end) - pos));
    for (const char* secret : kSecretKeywords) {
      if (key == secret) throw Refused("holds a " + key + " parameter");
    }
    pos = end + 1;
  }
}

// libpq reads a password file with group or other access only after a
// warning on standard error; the host refuses it with a clear reason.
void CheckPasswordFile(const std::string& path, bool named) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (named) throw StoreError("the password file " + path + " does not exist");
    return;
  }
  if (!S_ISREG(st.st_mode)) throw StoreError("the password file " + path + " is not a file");
  if ((st.st_mode & 077) != 0) {
    throw StoreError("the password file " + path +
                     " may be read or written by others than its owner; chmod 600 it");
  }
}

// A client key: libpq reads it only after the connection is made, and then
// says little; the host checks it first, as it checks the sign-on file, on
// the descriptor it opened (a link is refused rather than followed).
void CheckClientKey(const std::string& path) {
  const std::string what = "the client key file (sslkey) " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) throw StoreError(what + " is a symbolic link");
    throw StoreError(what + ": " + std::strerror(errno));
  }
  struct stat st {};
  const int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) throw StoreError(what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw StoreError(what + " is not a regular file");
  if (st.st_uid != geteuid()) {
    throw StoreError(what + " is owned by user " + std::to_string(st.st_uid) +
                     ", not by this process's user " + std::to_string(geteuid()));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw StoreError(what + " has mode " + mode +
                     ": group and others must have no access (chmod 600)");
  }
}

// The host's own parameters (pg_uri.h) taken out of the URI's query, into
// `target`; the rest of the URI as it was.
std::string TakeOwnParameters(const std::string& uri, PgTarget* target) {
  const size_t query = uri.find('?', uri.find("://") + 3);
  if (query == std::string::npos) return uri;
  std::string kept;
  size_t pos = query + 1;
  while (pos <= uri.size()) {
    size_t end = uri.find('&', pos);
    if (end == std::string::npos) end = uri.size();
    const std::string item = uri.substr(pos, end - pos);
    const size_t eq = item.find('=');
    const std::string key = PercentDecoded(item.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : PercentDecoded(item.substr(eq + 1));
    if (key == "statement_timeout" || key == "reply_timeout") {
      char* rest = nullptr;
      const long long ms = std::strtoll(value.c_str(), &rest, 10);
      if (value.empty() || *rest != '\0' || ms < 0 || ms > 86400000) {
        throw StoreError("bad database URI " + uri + ": " + key +
                         " is milliseconds from 0 (none) to 86400000");
      }
      (key == "reply_timeout" ? target->reply_timeout : target->statement_timeout) =
          std::chrono::milliseconds(ms);
    } else if (key == "pooler") {
      if (value != "transaction" && value != "none") {
        throw StoreError("bad database URI " + uri + ": pooler is transaction or none");
      }
      target->pooled = value == "transaction";
    } else if (!item.empty()) {
      kept += (kept.empty() ? "" : "&") + item;
    }
    pos = end + 1;
  }
  return uri.substr(0, query) + (kept.empty() ? "" : "?" + kept);
}

// Whether every host of a libpq host list is this machine (a socket folder,
// localhost or a loopback address); no host at all is the default socket.
bool OnlyThisMachine(const std::string& hosts) {
  size_t pos = 0;
  while (pos <= hosts.size()) {
    size_t end = hosts.find(',', pos);
    if (end == std::string::npos) end = hosts.size();
    const std::string h = hosts.substr(pos, end - pos);
    const bool local = h.empty() || h[0] == '/' || h[0] == '@' || h == "localhost" ||
                       h.rfind("127.", 0) == 0 || h == "::1" || h == "[::1]";
    if (!local) return false;
    pos = end + 1;
  }
  return true;
}

std::string PlaintextWarning(std::map<std::string, std::string>& given,
                             const std::string& description) {
  const std::string mode = given.count("sslmode") != 0 ? given["sslmode"] : "";
  if (mode != "" && mode != "disable" && mode != "allow" && mode != "prefer") return "";
  const std::string hosts = given.count("hostaddr") != 0 ? given["hostaddr"] : given["host"];
  if (OnlyThisMachine(hosts)) return "";
  return "warning: the database " + description +
         " is on another machine and reached without TLS (sslmode " +
         (mode.empty() ? "not set" : mode) +
         "): calls and the password exchange may be read or changed on the way; "
         "add sslmode=verify-full and sslrootcert=FILE";
}

std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

}  // namespace

bool IsPgUri(const std::string& database) {
  for (const char* scheme : kSchemes) {
    if (StartsWith(database, scheme)) return true;
  }
  return false;
}

PgTarget ParsePgUri(const std::string& uri) {
  if (!IsPgUri(uri)) throw StoreError("not a postgresql:// URI: " + uri);
  RefuseSecretsInText(uri);
  PgTarget target;
  const std::string libpq_uri = TakeOwnParameters(uri, &target);
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> parsed(
      PQconninfoParse(libpq_uri.c_str(), &error));
  if (!parsed) {
    std::string why = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw StoreError("bad database URI " + uri + ": " + why);
  }
  std::map<std::string, std::string> given;
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) given[o->keyword] = o->val;
  }
  for (const char* secret : kSecretKeywords) {
    if (given.count(secret) != 0) throw Refused(std::string("holds a ") + secret);
  }

  if (given.count("passfile") != 0) {
    CheckPasswordFile(given["passfile"], true);
  } else if (const char* env = std::getenv("PGPASSFILE"); env != nullptr && *env != '\0') {
    CheckPasswordFile(env, true);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    CheckPasswordFile(std::string(home) + "/.pgpass", false);
  }

  if (given.count("sslkey") != 0) CheckClientKey(given["sslkey"]);

  // Texts travel as UTF-8 whatever the server's or the environment's
  // default. A server that cannot be reached or goes silent fails a call
  // within seconds, so the spool takes over instead of a callback hanging:
  // connecting is bounded by connect_timeout; data the server does not
  // acknowledge by tcp_user_timeout; a wait for an answer on a link that
  // went silent by the keep-alives (3 s idle, then 3 probes 2 s apart).
  given["client_encoding"] = "UTF8";
  given.try_emplace("connect_timeout", "5");
  given.try_emplace("application_name", "pbxhost");
  given.try_emplace("tcp_user_timeout", "9000");
  given.try_emplace("keepalives_idle", "3");
  given.try_emplace("keepalives_interval", "2");
  given.try_emplace("keepalives_count", "3");

  for (const auto& [keyword, value] : given) {
    if (!target.conninfo.empty()) target.conninfo += ' ';
    target.conninfo += keyword + "=" + Quoted(value);
  }
  target.description = uri;
  target.warning = PlaintextWarning(given, uri);
  return target;
}

std::string StoreWarning(const std::string& database) {
  return IsPgUri(database) ? ParsePgUri(database).warning : std::string();
}

}  // namespace pbxhost
