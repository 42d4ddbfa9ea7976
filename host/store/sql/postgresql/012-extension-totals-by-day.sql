-- Totals per day of each extension alone, kept beside the other totals
-- (sqlite/016 says why, in SQLite's words). Built here from the day
-- totals.
CREATE TABLE extension_totals_by_day (
  day         text    COLLATE "C" NOT NULL,
  exchange    text    COLLATE "C" NOT NULL,
  extension   text    COLLATE "C" NOT NULL,
  suspect     integer NOT NULL,
  calls       bigint  NOT NULL,
  seconds     bigint  NOT NULL,
  pulses      bigint  NOT NULL,
  cost_cents  bigint  NOT NULL,
  unpriced    bigint  NOT NULL,
  PRIMARY KEY (day, exchange, extension, suspect)
);

INSERT INTO extension_totals_by_day
  SELECT day, exchange, extension, suspect, sum(calls), sum(seconds), sum(pulses),
         sum(cost_cents), sum(unpriced)
    FROM call_totals_by_day GROUP BY day, exchange, extension, suspect;
