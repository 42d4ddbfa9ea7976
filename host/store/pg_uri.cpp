#include "host/store/pg_uri.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> parsed(PQconninfoParse(uri.c_str(), &error));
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

  // Texts travel as UTF-8 whatever the server's or the environment's
  // default. A server that cannot be reached fails within seconds, so the
  // spool takes over instead of a callback hanging; keep-alives notice a
  // connection whose peer vanished.
  given["client_encoding"] = "UTF8";
  given.try_emplace("connect_timeout", "5");
  given.try_emplace("application_name", "pbxhost");
  given.try_emplace("keepalives_idle", "30");
  given.try_emplace("keepalives_interval", "10");
  given.try_emplace("keepalives_count", "3");

  PgTarget target;
  for (const auto& [keyword, value] : given) {
    if (!target.conninfo.empty()) target.conninfo += ' ';
    target.conninfo += keyword + "=" + Quoted(value);
  }
  target.description = uri;
  return target;
}

}  // namespace pbxhost
