-- Version 5: the command lease is fenced. Every acquisition of an
-- exchange's lease, a takeover included, gives it a generation one higher
-- than the last (a lease let go of keeps its row and its generation, so
-- that the number never goes back); every request records the generation
-- it was delivered under. A command host's changes to the queue hold only
-- while its generation holds the lease, and a new holder puts back only
-- the requests delivered under earlier generations.
--
-- Leases and deliveries from before have generation 0, older than any
-- holder's to come.
ALTER TABLE command_leases ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE requests ADD COLUMN delivered_generation INTEGER NOT NULL DEFAULT 0;
