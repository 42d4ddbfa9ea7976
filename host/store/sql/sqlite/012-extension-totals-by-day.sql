-- Totals per day of each extension alone (all its destinations in one
-- row), kept up to date in the transaction of each call and of each
-- re-rate as the other totals are: the days at the ends of a period that
-- a report per extension, person, department or cost centre reads are a
-- few hundred rows a day, where the day totals per destination have some
-- eight times as many. Built here from the day totals.
CREATE TABLE extension_totals_by_day (
  day         TEXT    NOT NULL,
  exchange    TEXT    NOT NULL,
  extension   TEXT    NOT NULL,
  suspect     INTEGER NOT NULL,
  calls       INTEGER NOT NULL,
  seconds     INTEGER NOT NULL,
  pulses      INTEGER NOT NULL,
  cost_cents  INTEGER NOT NULL,
  unpriced    INTEGER NOT NULL,
  PRIMARY KEY (day, exchange, extension, suspect)
) WITHOUT ROWID;

INSERT INTO extension_totals_by_day
  SELECT day, exchange, extension, suspect, sum(calls), sum(seconds), sum(pulses),
         sum(cost_cents), sum(unpriced)
    FROM call_totals_by_day GROUP BY day, exchange, extension, suspect;
