-- The console's account trail: logins, failed and refused ones, logouts,
-- and accounts added, changed or removed (by the console or `pbxhost
-- user`), one row each, oldest first by id; `at` is the writer's local
-- time "YYYY-MM-DD HH:MM:SS". No password or hash is ever written here.
CREATE TABLE account_events (
  id       INTEGER PRIMARY KEY,
  at       TEXT NOT NULL,
  account  TEXT NOT NULL,
  event    TEXT NOT NULL,
  address  TEXT NOT NULL DEFAULT '',
  by_whom  TEXT NOT NULL DEFAULT '',
  detail   TEXT NOT NULL DEFAULT ''
);
CREATE INDEX account_events_at ON account_events (at);
