-- Version 3: reads of calls for a period or an extension (pbxhost calls,
-- report and the web console) walk an index instead of the whole table, so
-- a day's list costs what the day holds, however large the table grows.
CREATE INDEX calls_by_date ON calls (start_date, start_time);
CREATE INDEX calls_by_extension ON calls (extension, start_date, start_time);
