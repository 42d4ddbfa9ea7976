-- Version 9: who or what asked for each request and why, the profile it
-- named, and requests scheduled for later (the way back of a temporary
-- change).
--
--   profile       the [profiles] name the request used; '' when it gave
--                 the category itself
--   origin        'command-line', 'console' (a person's) or 'revert'; ''
--                 for the rows from before
--   requested_by  the Unix user, the console's account, or "revert of
--                 request #N"
--   reason        the reason given; '' none
--   due_at        a scheduled request's due time; '' when it never was one
--   revert_of     the temporary request a revert ends; 0 none
--
-- A scheduled request waits in state 'scheduled' until it is due, when a
-- command host queues it; one that a person's newer request for the same
-- extension has made moot is finished with the outcome 'cancelled'.
-- SQLite cannot change a column's CHECK: the table is made anew, with its
-- rows and their ids.
CREATE TABLE requests_v9 (
  id                   INTEGER PRIMARY KEY,
  exchange             TEXT    NOT NULL DEFAULT '',
  code                 TEXT    NOT NULL CHECK (code IN ('66', '67')),
  directory_number     TEXT    NOT NULL,
  category             TEXT    NOT NULL,
  attempts             INTEGER NOT NULL DEFAULT 0,
  state                TEXT    NOT NULL DEFAULT 'queued'
                       CHECK (state IN ('scheduled', 'queued', 'delivered', 'finished')),
  result               TEXT    NOT NULL DEFAULT '',
  outcome              TEXT    NOT NULL DEFAULT ''
                       CHECK (outcome IN ('', 'executed', 'refused', 'given-up', 'not-sent',
                                          'unknown-code', 'cancelled')),
  last_message         TEXT    NOT NULL DEFAULT '',
  queued_at            TEXT    NOT NULL,
  finished_at          TEXT    NOT NULL DEFAULT '',
  delivered_generation INTEGER NOT NULL DEFAULT 0,
  profile              TEXT    NOT NULL DEFAULT '',
  origin               TEXT    NOT NULL DEFAULT '',
  requested_by         TEXT    NOT NULL DEFAULT '',
  reason               TEXT    NOT NULL DEFAULT '',
  due_at               TEXT    NOT NULL DEFAULT '',
  revert_of            INTEGER NOT NULL DEFAULT 0
);
INSERT INTO requests_v9 (id, exchange, code, directory_number, category, attempts, state,
                         result, outcome, last_message, queued_at, finished_at,
                         delivered_generation)
  SELECT id, exchange, code, directory_number, category, attempts, state, result, outcome,
         last_message, queued_at, finished_at, delivered_generation
    FROM requests;
DROP TABLE requests;
ALTER TABLE requests_v9 RENAME TO requests;
CREATE INDEX requests_by_state ON requests (exchange, state, id);
-- An extension's requests, the last executed one first to hand.
CREATE INDEX requests_by_number ON requests (exchange, directory_number, id);
