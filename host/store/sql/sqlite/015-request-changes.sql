-- A number per exchange that moves on, in the same transaction, whenever a
-- request of the exchange is queued, scheduled or put back into the queue:
-- what an idle command host reads a few times a second (after PRAGMA
-- data_version says that anything at all was committed) instead of the
-- queue. Calls and status rows written by other hosts leave it alone.
CREATE TABLE request_changes (
  exchange TEXT NOT NULL PRIMARY KEY,
  changes  INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

CREATE TRIGGER requests_count_inserted AFTER INSERT ON requests
WHEN NEW.state IN ('queued', 'scheduled')
BEGIN
  INSERT INTO request_changes (exchange, changes) VALUES (NEW.exchange, 1)
    ON CONFLICT (exchange) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER requests_count_requeued AFTER UPDATE OF state ON requests
WHEN NEW.state IN ('queued', 'scheduled') AND NEW.state IS NOT OLD.state
BEGIN
  INSERT INTO request_changes (exchange, changes) VALUES (NEW.exchange, 1)
    ON CONFLICT (exchange) DO UPDATE SET changes = changes + 1;
END;
