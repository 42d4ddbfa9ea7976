-- Version 1: the billing store and the request queue as the first pbxhost
-- made them. A database from before versioning (user_version 0) that
-- already has these tables is at this version.
CREATE TABLE IF NOT EXISTS calls (
  id               INTEGER PRIMARY KEY,
  start_date       TEXT    NOT NULL,
  start_time       TEXT    NOT NULL,
  duration_seconds INTEGER NOT NULL,
  extension        TEXT    NOT NULL,
  dialled_number   TEXT    NOT NULL,
  pulses           INTEGER NOT NULL,
  received_at      TEXT    NOT NULL
);
CREATE TABLE IF NOT EXISTS requests (
  id               INTEGER PRIMARY KEY,
  code             TEXT    NOT NULL CHECK (code IN ('66', '67')),
  directory_number TEXT    NOT NULL,
  category         TEXT    NOT NULL,
  attempts         INTEGER NOT NULL DEFAULT 0,
  state            TEXT    NOT NULL DEFAULT 'queued'
                           CHECK (state IN ('queued', 'delivered', 'finished')),
  result           TEXT    NOT NULL DEFAULT '',
  last_message     TEXT    NOT NULL DEFAULT '',
  queued_at        TEXT    NOT NULL,
  finished_at      TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS requests_by_state ON requests (state, id);
