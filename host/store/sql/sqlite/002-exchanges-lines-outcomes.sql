-- Version 2: every row names its exchange; calls carry a unique key (a
-- spool replayed after a crash stores nothing twice), the record line they
-- came from and a mark for line noise; every record line is kept with its
-- fate; requests have an outcome; one command host per exchange holds a
-- lease; running hosts keep a status row.
--
-- The host that migrates binds :exchange, its own exchange name, to the
-- rows that had none.
CREATE TABLE record_lines (
  id          INTEGER PRIMARY KEY,
  line_key    TEXT    NOT NULL UNIQUE,
  exchange    TEXT    NOT NULL,
  received_at TEXT    NOT NULL,
  text        TEXT    NOT NULL,
  fate        TEXT    NOT NULL CHECK (fate IN ('stored', 'internal', 'incoming', 'wrong-date',
                                               'short', 'partial', 'unknown')),
  call_id     INTEGER NULL
);
CREATE INDEX record_lines_by_exchange ON record_lines (exchange, received_at);

CREATE TABLE calls_v2 (
  id               INTEGER PRIMARY KEY,
  call_key         TEXT    NOT NULL UNIQUE,
  exchange         TEXT    NOT NULL,
  start_date       TEXT    NOT NULL,
  start_time       TEXT    NOT NULL,
  duration_seconds INTEGER NOT NULL,
  extension        TEXT    NOT NULL,
  dialled_number   TEXT    NOT NULL,
  pulses           INTEGER NOT NULL,
  received_at      TEXT    NOT NULL,
  line_id          INTEGER NULL REFERENCES record_lines (id),
  suspect          INTEGER NOT NULL DEFAULT 0
);
-- Calls stored before keys existed keep their id, which names them.
INSERT INTO calls_v2 (id, call_key, exchange, start_date, start_time, duration_seconds,
                      extension, dialled_number, pulses, received_at, suspect)
  SELECT id, 'v1-' || id, :exchange, start_date, start_time, duration_seconds, extension,
         dialled_number, pulses, received_at,
         (extension = '' OR dialled_number = '' OR
          ltrim(extension, '0123456789*#') <> '' OR ltrim(dialled_number, '0123456789*#') <> '')
    FROM calls;
DROP TABLE calls;
ALTER TABLE calls_v2 RENAME TO calls;
CREATE INDEX calls_by_start ON calls (exchange, start_date, start_time);

ALTER TABLE requests ADD COLUMN exchange TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN outcome TEXT NOT NULL DEFAULT ''
  CHECK (outcome IN ('', 'executed', 'refused', 'given-up', 'not-sent', 'unknown-code'));
UPDATE requests SET exchange = :exchange;
-- What an older host left as a result and a last message tells the outcome.
UPDATE requests SET outcome = CASE
    WHEN result = '0001' THEN 'given-up'
    WHEN result = '0003' THEN 'not-sent'
    WHEN last_message LIKE '%(nije dozvoljeno)%' THEN 'refused'
    WHEN last_message LIKE 'Promjena kategorije je izvr%' THEN 'executed'
    ELSE 'given-up' END
  WHERE state = 'finished';
DROP INDEX requests_by_state;
CREATE INDEX requests_by_state ON requests (exchange, state, id);

CREATE TABLE command_leases (
  exchange     TEXT    PRIMARY KEY,
  owner        TEXT    NOT NULL,
  host_name    TEXT    NOT NULL,
  pid          INTEGER NOT NULL,
  since        TEXT    NOT NULL,
  heartbeat_at TEXT    NOT NULL
);

CREATE TABLE host_status (
  exchange     TEXT    NOT NULL,
  mode         TEXT    NOT NULL,
  channel      TEXT    NOT NULL,
  connected    INTEGER NOT NULL,
  host_name    TEXT    NOT NULL,
  pid          INTEGER NOT NULL,
  started_at   TEXT    NOT NULL,
  heartbeat_at TEXT    NOT NULL,
  last_line_at TEXT    NOT NULL DEFAULT '',
  last_call_at TEXT    NOT NULL DEFAULT '',
  spool_held   INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (exchange, mode)
);
