-- Version 9: who or what asked for each request and why, the profile it
-- named, and requests scheduled for later (the way back of a temporary
-- change): a state 'scheduled' and an outcome 'cancelled'. (sqlite/009 in
-- SQLite's words, where the columns are explained.)
ALTER TABLE requests DROP CONSTRAINT IF EXISTS requests_state_check;
ALTER TABLE requests ADD CONSTRAINT requests_state_check
  CHECK (state IN ('scheduled', 'queued', 'delivered', 'finished'));
ALTER TABLE requests DROP CONSTRAINT IF EXISTS requests_outcome_check;
ALTER TABLE requests ADD CONSTRAINT requests_outcome_check
  CHECK (outcome IN ('', 'executed', 'refused', 'given-up', 'not-sent', 'unknown-code',
                     'cancelled'));
ALTER TABLE requests
  ADD COLUMN profile      text COLLATE "C" NOT NULL DEFAULT '',
  ADD COLUMN origin       text COLLATE "C" NOT NULL DEFAULT '',
  ADD COLUMN requested_by text COLLATE "C" NOT NULL DEFAULT '',
  ADD COLUMN reason       text NOT NULL DEFAULT '',
  ADD COLUMN due_at       text COLLATE "C" NOT NULL DEFAULT '',
  ADD COLUMN revert_of    bigint NOT NULL DEFAULT 0;
CREATE INDEX requests_by_number ON requests (exchange, directory_number, id);
