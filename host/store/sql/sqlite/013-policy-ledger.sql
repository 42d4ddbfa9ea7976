-- Version 10: what the host's policy (budgets, rules, schedules) did on its
-- own, so that each of its actions is taken once however often the host
-- starts again or the store fails.
--
--   requests.policy_key  the policy's key of the request ("budget|Sales|201|
--                        month 2027-01|bar"): one request per key and
--                        exchange; '' for a request no policy queued
--   policy_marks         what the policy noted without a request (an alert
--                        raised, a schedule passed over), one row per key
--   exemptions           an extension a manager let out of the budgets
--                        until a time (`pbxhost exempt`), one per extension
ALTER TABLE requests ADD COLUMN policy_key TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX requests_by_policy_key ON requests (exchange, policy_key)
  WHERE policy_key <> '';
CREATE TABLE policy_marks (
  exchange  TEXT NOT NULL,
  mark_key  TEXT NOT NULL,
  kind      TEXT NOT NULL,
  text      TEXT NOT NULL DEFAULT '',
  marked_at TEXT NOT NULL,
  PRIMARY KEY (exchange, mark_key)
);
CREATE TABLE exemptions (
  exchange     TEXT NOT NULL,
  extension    TEXT NOT NULL,
  until_at     TEXT NOT NULL,
  reason       TEXT NOT NULL DEFAULT '',
  requested_by TEXT NOT NULL DEFAULT '',
  created_at   TEXT NOT NULL,
  PRIMARY KEY (exchange, extension)
);
