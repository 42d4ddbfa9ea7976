-- Version 10: what the host's policy did on its own, each action once
-- (sqlite/010 in SQLite's words, where the columns are explained).
ALTER TABLE requests ADD COLUMN policy_key text COLLATE "C" NOT NULL DEFAULT '';
CREATE UNIQUE INDEX requests_by_policy_key ON requests (exchange, policy_key)
  WHERE policy_key <> '';
CREATE TABLE policy_marks (
  exchange  text COLLATE "C" NOT NULL,
  mark_key  text COLLATE "C" NOT NULL,
  kind      text COLLATE "C" NOT NULL,
  text      text NOT NULL DEFAULT '',
  marked_at text COLLATE "C" NOT NULL,
  PRIMARY KEY (exchange, mark_key)
);
CREATE TABLE exemptions (
  exchange     text COLLATE "C" NOT NULL,
  extension    text COLLATE "C" NOT NULL,
  until_at     text COLLATE "C" NOT NULL,
  reason       text NOT NULL DEFAULT '',
  requested_by text NOT NULL DEFAULT '',
  created_at   text COLLATE "C" NOT NULL,
  PRIMARY KEY (exchange, extension)
);
