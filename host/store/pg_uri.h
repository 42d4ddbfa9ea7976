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
#pragma once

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
};

// Throws StoreError with a message that never repeats a secret.
PgTarget ParsePgUri(const std::string& uri);

}  // namespace pbxhost
