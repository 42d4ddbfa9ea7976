-- Two indexes that no read of the store walks go: the lines and calls of
-- an exchange are read with the exchange as a condition that may be
-- empty ("all"), which no index answers, and by date and extension
-- through calls_by_date and calls_by_extension. Each of them put a page
-- more into every call's commit.
DROP INDEX IF EXISTS record_lines_by_exchange;
DROP INDEX IF EXISTS calls_by_start;
