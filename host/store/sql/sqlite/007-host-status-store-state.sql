-- Version 4: a host's status row tells whether its billing store takes
-- writes ("ok", or "cannot write" while calls wait in the spool) and the
-- store's last error, so that `pbxhost status` shows a store that cannot
-- write. Rows of earlier hosts say nothing ('').
ALTER TABLE host_status ADD COLUMN store_state TEXT NOT NULL DEFAULT '';
ALTER TABLE host_status ADD COLUMN store_error TEXT NOT NULL DEFAULT '';
