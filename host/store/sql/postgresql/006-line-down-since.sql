-- Version 6: a host's status row says since when its channel has been
-- down ('' while it is up), so that `pbxhost status` and the console can
-- tell a host that runs from one that runs and collects nothing.
ALTER TABLE host_status ADD COLUMN line_down_since text NOT NULL DEFAULT '';
