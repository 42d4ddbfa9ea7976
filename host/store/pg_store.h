// The PostgreSQL store: one database on a server that the hosts of several
// exchanges share, behind the Store interface (host/store/store.h), which
// states the contract both engines keep. What is particular to this one:
//
// - Where: the `database` setting as a postgresql:// URI (pg_uri.h), never
//   with a password in it. Describe() is "postgresql " and the URI.
// - One connection per store, used under a mutex: a Store may be called from
//   more than one thread. Every statement is prepared on it with bound
//   parameters (through a pooler, pooler=transaction: sent by its text with
//   bound parameters, and no session settings); each write is committed
//   (the server's synchronous commit) before the call returns.
// - Every wait is bounded (pg_uri.h): connecting, unacknowledged data and a
//   silent peer by libpq's TCP settings, the answer to a write by
//   reply_timeout (the connection is shut down, the write fails), a
//   statement by the session's statement_timeout.
// - A server that is gone or restarting: the call in flight fails (writes
//   answer kFailed, the rest throw StoreError) and the caller's spool takes
//   over. The next call connects again; while the server stays away,
//   attempts are spaced from 0.5 s doubling to 8 s (PgRetry), and calls in between
//   fail at once, so a callback never waits longer than one connect time-out
//   (connect_timeout, 5 s unless the URI says otherwise). A statement that
//   cannot have changed anything twice (every write with a key, every
//   update that sets fixed values) is tried once more on a fresh connection
//   before it fails.
// - A store opened with OpenOptions::create (`run`) while the server is
//   away (it does not answer, or answers that it takes no connections now)
//   opens all the same: its calls fail, so the host starts on the spool,
//   and the first connection that succeeds migrates the database. A server
//   that answers and refuses (a wrong password, no such database) is an
//   error at once, as it is for every other command.
// - Texts: the server accepts only valid UTF-8 without NUL characters; any
//   byte that would be refused is stored as U+FFFD, so that one bad line
//   never blocks the spool behind it.
// - The queue: a request is taken with FOR UPDATE SKIP LOCKED, so two
//   command hosts never take the same one and neither waits for the other.
// - A command host's watch on the queue (WatchQueue) is a connection of
//   its own that LISTENs on the channel pbxhost_requests, which a trigger
//   of the requests table notifies, the exchange as the payload, at the
//   commit of whatever queues, schedules or puts back a request
//   (sql/postgresql/015). A watch whose connection broke answers that the
//   queue may have changed at every look until a new connection listens.
// - The command lease is a row per exchange; a holder whose heartbeat is
//   older than the stale time, whose server connection is gone (its
//   backend process is no longer in pg_stat_activity), or whose process on
//   the asker's own machine is gone, loses it to the next host that asks.
//   Lease times are the server's clock, shared by all hosts. A change under
//   the lease checks its generation with the lease row locked FOR SHARE, so
//   that it waits for a takeover under way and then sees its outcome.
// - Calls and record lines are partitioned by month (start date, time of
//   receipt) with a default partition each; a key is unique with its
//   partition's column. Each store makes this month's partitions and the
//   next two's when it opens, and again at a status write as the months
//   turn; an archived month's partitions are dropped whole (DropMonth).
// - The schema is versioned in a table schema_version (one row); opening
//   applies the missing versions of sql/postgresql/ (postgresql_migrations.h)
//   in one transaction under an advisory lock, so hosts that start together
//   migrate once; the lock is taken only when the version, read first
//   without it, is behind.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/store/store.h"

namespace pbxhost {

// How long to wait between attempts to reach a server that is away: the
// first wait, doubled after each failed attempt up to the last.
struct PgRetry {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds last{8000};
};

// Connects, checks and migrates. Throws StoreError.
std::unique_ptr<Store> OpenPgStore(const std::string& uri, const OpenOptions& options,
                                   const PgRetry& retry = PgRetry());

// `text` as the server takes it: invalid UTF-8 and NUL bytes become U+FFFD.
std::string ServerText(const std::string& text);

}  // namespace pbxhost
