-- Each call carries its price, and totals per day and per month are kept
-- beside the calls (sqlite/008 says why, in SQLite's words). Calls stored
-- before this version have no price until `pbxhost rerate` prices them.
ALTER TABLE calls ADD COLUMN destination text COLLATE "C" NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN cost_cents bigint NULL;
ALTER TABLE calls ADD COLUMN rate text NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN tariff text NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN rated_at text NOT NULL DEFAULT '';

CREATE TABLE call_totals_by_day (
  day         text    COLLATE "C" NOT NULL,
  exchange    text    COLLATE "C" NOT NULL,
  extension   text    COLLATE "C" NOT NULL,
  destination text    COLLATE "C" NOT NULL,
  suspect     integer NOT NULL,
  calls       bigint  NOT NULL,
  seconds     bigint  NOT NULL,
  pulses      bigint  NOT NULL,
  cost_cents  bigint  NOT NULL,
  unpriced    bigint  NOT NULL,
  PRIMARY KEY (day, exchange, extension, destination, suspect)
);
CREATE TABLE call_totals_by_month (
  month       text    COLLATE "C" NOT NULL,
  exchange    text    COLLATE "C" NOT NULL,
  extension   text    COLLATE "C" NOT NULL,
  destination text    COLLATE "C" NOT NULL,
  suspect     integer NOT NULL,
  calls       bigint  NOT NULL,
  seconds     bigint  NOT NULL,
  pulses      bigint  NOT NULL,
  cost_cents  bigint  NOT NULL,
  unpriced    bigint  NOT NULL,
  PRIMARY KEY (month, exchange, extension, destination, suspect)
);
CREATE TABLE extension_totals_by_month (
  month       text    COLLATE "C" NOT NULL,
  exchange    text    COLLATE "C" NOT NULL,
  extension   text    COLLATE "C" NOT NULL,
  suspect     integer NOT NULL,
  calls       bigint  NOT NULL,
  seconds     bigint  NOT NULL,
  pulses      bigint  NOT NULL,
  cost_cents  bigint  NOT NULL,
  unpriced    bigint  NOT NULL,
  PRIMARY KEY (month, exchange, extension, suspect)
);
CREATE TABLE exchange_totals_by_day (
  day         text    COLLATE "C" NOT NULL,
  exchange    text    COLLATE "C" NOT NULL,
  suspect     integer NOT NULL,
  calls       bigint  NOT NULL,
  seconds     bigint  NOT NULL,
  pulses      bigint  NOT NULL,
  cost_cents  bigint  NOT NULL,
  unpriced    bigint  NOT NULL,
  PRIMARY KEY (day, exchange, suspect)
);

INSERT INTO call_totals_by_day
  SELECT start_date, exchange, extension, destination, suspect, count(*),
         sum(duration_seconds), sum(pulses), coalesce(sum(cost_cents), 0),
         count(*) - count(cost_cents)
    FROM calls GROUP BY start_date, exchange, extension, destination, suspect;
INSERT INTO call_totals_by_month
  SELECT left(day, 7), exchange, extension, destination, suspect, sum(calls),
         sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced)
    FROM call_totals_by_day GROUP BY left(day, 7), exchange, extension, destination, suspect;
INSERT INTO extension_totals_by_month
  SELECT month, exchange, extension, suspect, sum(calls), sum(seconds), sum(pulses),
         sum(cost_cents), sum(unpriced)
    FROM call_totals_by_month GROUP BY month, exchange, extension, suspect;
INSERT INTO exchange_totals_by_day
  SELECT day, exchange, suspect, sum(calls), sum(seconds), sum(pulses), sum(cost_cents),
         sum(unpriced)
    FROM call_totals_by_day GROUP BY day, exchange, suspect;
