// The web room: the console of `pbxhost serve`.
//
// - serve.h: the server on an address of the operator's choice, until the
//   stop flag is raised.
// - console.h: the routes, each page an HTML view of the data its /api/
//   twin serializes (pages/), with logins, sessions, CSRF tokens and the
//   Host-header check.
// - users.h: the accounts file (Argon2id hashes, owner-only), shared with
//   `pbxhost user`.
//
// It stands on billing, requests, store, settings and system; only the
// command line is above it.
#pragma once

#include "host/web/console.h"
#include "host/web/serve.h"
#include "host/web/users.h"
