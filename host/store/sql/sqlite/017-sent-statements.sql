-- Version 15: the statements `pbxhost statements send` mailed, one row
-- per schedule and period, so that each is sent once however often the
-- timer runs, the host starts again or the mail server was away.
--
--   name        the [[statements]] table's name
--   period      what it covered: "2026-03" (a month), or the week's first
--               day "2026-03-02"
--   recipients  the addresses it went to, comma-separated
--   sent_at     when the mail server took it
CREATE TABLE sent_statements (
  name       TEXT NOT NULL,
  period     TEXT NOT NULL,
  recipients TEXT NOT NULL DEFAULT '',
  sent_at    TEXT NOT NULL,
  PRIMARY KEY (name, period)
);
