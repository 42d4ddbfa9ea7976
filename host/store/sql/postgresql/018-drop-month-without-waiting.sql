-- Dropping an archived month's partitions no longer waits in the lock
-- queue. The first form asked for the four locks with a second's time-out
-- and waited for each in turn; while it held the tables' lock and waited
-- for a partition's, a collector's write that had taken the partition
-- first waited on it, until the time-out let both go: a write held for a
-- second (a call's link to its line touches every partition of the lines,
-- and not every write takes the tables in one order). Now each try asks
-- for all four at once without waiting (NOWAIT): a lock that is taken
-- ends the try at once and gives back what it had, and the next try comes
-- 20 ms later, up to 250 tries (some 5 s); a writer waits at most while
-- the empty partitions are detached and dropped. False, as before, when a
-- row is left in the month, the month has no partitions, or no try got
-- the locks.
CREATE OR REPLACE FUNCTION pbxhost_drop_month(month text) RETURNS boolean
LANGUAGE plpgsql AS $fn$
DECLARE
  calls_table text := 'calls_' || replace(month, '-', '_');
  lines_table text := 'record_lines_' || replace(month, '-', '_');
  left_over boolean;
BEGIN
  IF month !~ '^[0-9]{4}-(0[1-9]|1[0-2])$' OR to_regclass(calls_table) IS NULL
     OR to_regclass(lines_table) IS NULL THEN
    RETURN false;
  END IF;
  EXECUTE format('SELECT EXISTS (SELECT 1 FROM %I) OR EXISTS (SELECT 1 FROM %I)',
                 calls_table, lines_table) INTO left_over;
  IF left_over THEN RETURN false; END IF;
  FOR attempt IN 1..250 LOOP
    BEGIN
      EXECUTE format('LOCK TABLE ONLY record_lines, ONLY calls, %I, %I '
                     'IN ACCESS EXCLUSIVE MODE NOWAIT', lines_table, calls_table);
      EXECUTE format('SELECT EXISTS (SELECT 1 FROM %I) OR EXISTS (SELECT 1 FROM %I)',
                     calls_table, lines_table) INTO left_over;
      IF left_over THEN RETURN false; END IF;
      EXECUTE format('ALTER TABLE calls DETACH PARTITION %I', calls_table);
      EXECUTE format('DROP TABLE %I', calls_table);
      EXECUTE format('ALTER TABLE record_lines DETACH PARTITION %I', lines_table);
      EXECUTE format('DROP TABLE %I', lines_table);
      RETURN true;
    EXCEPTION WHEN lock_not_available THEN
      PERFORM pg_sleep(0.02);
    END;
  END LOOP;
  RETURN false;
END
$fn$;
