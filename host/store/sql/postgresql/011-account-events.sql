-- The console's account trail (sqlite/012 says what each column holds).
CREATE TABLE account_events (
  id       bigserial PRIMARY KEY,
  at       text COLLATE "C" NOT NULL,
  account  text NOT NULL,
  event    text NOT NULL,
  address  text NOT NULL DEFAULT '',
  by_whom  text NOT NULL DEFAULT '',
  detail   text NOT NULL DEFAULT ''
);
CREATE INDEX account_events_at ON account_events (at);
