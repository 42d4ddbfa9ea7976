// The `database` setting in its PostgreSQL form: a libpq URI such as
//   postgresql://billing@db.example.net:5432/pbx
//   postgresql:///pbx?host=/run/postgresql&port=5433     (a Unix-socket folder)
// with any of libpq's query parameters.
//
// The password never travels in the setting, which may come from the
// command line and is shown in messages: a URI holding one (user:password@,
// password=, sslpassword=) is refused. libpq finds it instead in the
// password file (passfile=FILE in the URI, else PGPASSFILE, else
// ~/.pgpass), which must be a regular file that only its owner can read or
// write, or in PGPASSWORD.
//
// Two parameters are the host's own and never reach libpq:
//   statement_timeout=MS   the longest a statement runs on the server
//                          (default 30000; 0: no bound), set per session
//   reply_timeout=MS       the longest a write waits for the server's
//                          answer before its connection is dropped and the
//                          write fails (default 8000; 0: no bound); any
//                          other call waits statement_timeout on top
//   pooler=transaction     a pooler in transaction mode stands between the
//                          host and the server: no named prepared
//                          statements and no session settings
// A client key (sslkey=FILE) is checked as the sign-on file is: a regular
// file, not a link, owned by this process's user, mode 600 or stricter.
#pragma once

#include <chrono>
#include <string>

#include "host/store/store.h"

namespace pbxhost {

struct PgTarget {
  // libpq's keyword = 'value' form of the URI, with what the host always
  // wants added: client_encoding UTF8; connect_timeout, application_name
  // and TCP keep-alives unless the URI sets them.
  std::string conninfo;
  // The URI as given (it holds no secret), for messages.
  std::string description;
  // statement_timeout= (0: none).
  std::chrono::milliseconds statement_timeout{30000};
  // reply_timeout= (0: none).
  std::chrono::milliseconds reply_timeout{8000};
  // pooler=transaction.
  bool pooled = false;
  // Said once at start: the server is off this machine and reached
  // without TLS (no sslmode, or disable, allow or prefer); "" otherwise.
  std::string warning;
};

// Throws StoreError with a message that never repeats a secret.
PgTarget ParsePgUri(const std::string& uri);

}  // namespace pbxhost
