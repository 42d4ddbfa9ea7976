-- The alert outbox: every alert the host raises, kept until it is
-- delivered and a person has acknowledged it.
--
--   alert_key        unique: an alert raised again with the same key (an
--                    action taken again after a restart) is the same alert
--   kind             what raised it, e.g. 'budget-warn', 'rule'
--   subject, body    its text, UTF-8
--   created_at       when it was added
--   attempts         delivery attempts that failed on some channel
--   last_attempt_at  the last such attempt; '' none
--   last_error       what the last failed attempt said; '' none
--   next_attempt_at  not tried again before this time
--   email_sent_at    when the mail server took it; '' not yet
--   webhook_sent_at  when the webhook's receiver took it; '' not yet
--   acknowledged_at  when a person acknowledged it; '' open
--   acknowledged_by  who
CREATE TABLE alert_outbox (
  id              INTEGER PRIMARY KEY,
  alert_key       TEXT    NOT NULL UNIQUE,
  exchange        TEXT    NOT NULL DEFAULT '',
  kind            TEXT    NOT NULL DEFAULT '',
  subject         TEXT    NOT NULL,
  body            TEXT    NOT NULL DEFAULT '',
  created_at      TEXT    NOT NULL,
  attempts        INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT    NOT NULL DEFAULT '',
  last_error      TEXT    NOT NULL DEFAULT '',
  next_attempt_at TEXT    NOT NULL,
  email_sent_at   TEXT    NOT NULL DEFAULT '',
  webhook_sent_at TEXT    NOT NULL DEFAULT '',
  acknowledged_at TEXT    NOT NULL DEFAULT '',
  acknowledged_by TEXT    NOT NULL DEFAULT ''
);
-- The open alerts, and those due for an attempt, oldest first.
CREATE INDEX alert_outbox_open ON alert_outbox (acknowledged_at, next_attempt_at, id);
