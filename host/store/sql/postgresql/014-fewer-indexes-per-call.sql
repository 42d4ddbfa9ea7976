-- Two indexes no read of the store needs go (sqlite/014 says why): each
-- put a page more into every call's commit.
DROP INDEX IF EXISTS record_lines_by_exchange;
DROP INDEX IF EXISTS calls_by_start;
