-- The months whose calls and record lines `pbxhost archive` moved to files.
-- A month is 'deleting' from the moment its files are in place until every
-- row that they hold is gone from the store, then 'archived'. Its per-day
-- and per-month totals stay in the totals tables all the while: they
-- still count the archived calls, so a restore of the files puts the rows
-- back without adding to them.
CREATE TABLE archived_months (
  month       TEXT    PRIMARY KEY,
  file        TEXT    NOT NULL,
  calls       INTEGER NOT NULL,
  lines       INTEGER NOT NULL,
  state       TEXT    NOT NULL CHECK (state IN ('deleting', 'archived')),
  archived_at TEXT    NOT NULL
);
