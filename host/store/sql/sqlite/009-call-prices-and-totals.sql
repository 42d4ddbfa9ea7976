-- Each call carries its price: the destination the tariff gives its
-- number, its cost in cents (an integer: rounded once per call, never a
-- binary fraction; NULL when unknown), the rate that priced it, the
-- tariff's fingerprint and when it was priced. Calls stored before this
-- version have no price (cost unknown, rated_at '') until `pbxhost rerate`
-- prices them.
--
-- Totals per day and per month (exchange, extension, destination, line
-- noise or not: calls, seconds, pulses, the sum of the known costs, the
-- calls of unknown cost), per month of each extension (for reports per
-- extension, a twelfth of a year's rows of the month totals per
-- destination) and per day of each exchange alone (for reports per day
-- and per month of every extension), kept up to date in the transaction
-- of each call and of each re-rate, so that reports over whole days do
-- not read every call. Built here from the calls already stored.
ALTER TABLE calls ADD COLUMN destination TEXT NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN cost_cents INTEGER NULL;
ALTER TABLE calls ADD COLUMN rate TEXT NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN tariff TEXT NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN rated_at TEXT NOT NULL DEFAULT '';

CREATE TABLE call_totals_by_day (
  day         TEXT    NOT NULL,
  exchange    TEXT    NOT NULL,
  extension   TEXT    NOT NULL,
  destination TEXT    NOT NULL,
  suspect     INTEGER NOT NULL,
  calls       INTEGER NOT NULL,
  seconds     INTEGER NOT NULL,
  pulses      INTEGER NOT NULL,
  cost_cents  INTEGER NOT NULL,
  unpriced    INTEGER NOT NULL,
  PRIMARY KEY (day, exchange, extension, destination, suspect)
) WITHOUT ROWID;
CREATE TABLE call_totals_by_month (
  month       TEXT    NOT NULL,
  exchange    TEXT    NOT NULL,
  extension   TEXT    NOT NULL,
  destination TEXT    NOT NULL,
  suspect     INTEGER NOT NULL,
  calls       INTEGER NOT NULL,
  seconds     INTEGER NOT NULL,
  pulses      INTEGER NOT NULL,
  cost_cents  INTEGER NOT NULL,
  unpriced    INTEGER NOT NULL,
  PRIMARY KEY (month, exchange, extension, destination, suspect)
) WITHOUT ROWID;
CREATE TABLE extension_totals_by_month (
  month       TEXT    NOT NULL,
  exchange    TEXT    NOT NULL,
  extension   TEXT    NOT NULL,
  suspect     INTEGER NOT NULL,
  calls       INTEGER NOT NULL,
  seconds     INTEGER NOT NULL,
  pulses      INTEGER NOT NULL,
  cost_cents  INTEGER NOT NULL,
  unpriced    INTEGER NOT NULL,
  PRIMARY KEY (month, exchange, extension, suspect)
) WITHOUT ROWID;
CREATE TABLE exchange_totals_by_day (
  day         TEXT    NOT NULL,
  exchange    TEXT    NOT NULL,
  suspect     INTEGER NOT NULL,
  calls       INTEGER NOT NULL,
  seconds     INTEGER NOT NULL,
  pulses      INTEGER NOT NULL,
  cost_cents  INTEGER NOT NULL,
  unpriced    INTEGER NOT NULL,
  PRIMARY KEY (day, exchange, suspect)
) WITHOUT ROWID;

INSERT INTO call_totals_by_day
  SELECT start_date, exchange, extension, destination, suspect, count(*),
         sum(duration_seconds), sum(pulses), coalesce(sum(cost_cents), 0),
         count(*) - count(cost_cents)
    FROM calls GROUP BY start_date, exchange, extension, destination, suspect;
INSERT INTO call_totals_by_month
  SELECT substr(day, 1, 7), exchange, extension, destination, suspect, sum(calls),
         sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced)
    FROM call_totals_by_day GROUP BY substr(day, 1, 7), exchange, extension, destination, suspect;
INSERT INTO extension_totals_by_month
  SELECT month, exchange, extension, suspect, sum(calls), sum(seconds), sum(pulses),
         sum(cost_cents), sum(unpriced)
    FROM call_totals_by_month GROUP BY month, exchange, extension, suspect;
INSERT INTO exchange_totals_by_day
  SELECT day, exchange, suspect, sum(calls), sum(seconds), sum(pulses), sum(cost_cents),
         sum(unpriced)
    FROM call_totals_by_day GROUP BY day, exchange, suspect;
