-- Version 3: reads of calls for a period or an extension walk an index
-- instead of the whole table. (sqlite/003 in SQLite's words.)
CREATE INDEX calls_by_date ON calls (start_date, start_time);
CREATE INDEX calls_by_extension ON calls (extension, start_date, start_time);
