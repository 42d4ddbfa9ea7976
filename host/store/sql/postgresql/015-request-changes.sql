-- A notification on the channel pbxhost_requests, its payload the
-- exchange, sent at the commit of every transaction that queues, schedules
-- or puts back a request of that exchange: what an idle command host
-- listens for instead of reading the queue. (sqlite/015 keeps a number per
-- exchange for the same purpose.)
CREATE OR REPLACE FUNCTION pbxhost_request_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('pbxhost_requests', NEW.exchange);
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS requests_notify_inserted ON requests;
CREATE TRIGGER requests_notify_inserted AFTER INSERT ON requests
  FOR EACH ROW WHEN (NEW.state IN ('queued', 'scheduled'))
  EXECUTE PROCEDURE pbxhost_request_changed();

DROP TRIGGER IF EXISTS requests_notify_requeued ON requests;
CREATE TRIGGER requests_notify_requeued AFTER UPDATE OF state ON requests
  FOR EACH ROW WHEN (NEW.state IN ('queued', 'scheduled') AND NEW.state IS DISTINCT FROM OLD.state)
  EXECUTE PROCEDURE pbxhost_request_changed();
