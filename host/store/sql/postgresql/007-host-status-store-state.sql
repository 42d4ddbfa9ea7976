-- Version 4: a host's status row tells whether its billing store takes
-- writes and the store's last error. (sqlite/004 in SQLite's words.)
ALTER TABLE host_status ADD COLUMN store_state text NOT NULL DEFAULT '';
ALTER TABLE host_status ADD COLUMN store_error text NOT NULL DEFAULT '';
