-- Version 5: the command lease is fenced: a generation per acquisition,
-- recorded on each request delivered under it. (sqlite/005 in SQLite's
-- words.)
ALTER TABLE command_leases ADD COLUMN generation bigint NOT NULL DEFAULT 0;
ALTER TABLE requests ADD COLUMN delivered_generation bigint NOT NULL DEFAULT 0;
