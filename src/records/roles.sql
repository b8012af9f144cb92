-- The roles of the central store, without login of their own: a station's
-- or a reader's login is made a member of one. Safe to run again; each run
-- sets the rights back to exactly these.

DO $roles$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'qx4400_station') THEN
        CREATE ROLE qx4400_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'qx4400_reader') THEN
        CREATE ROLE qx4400_reader NOLOGIN;
    END IF;
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO qx4400_station, qx4400_reader', current_schema());
END
$roles$;

ALTER ROLE qx4400_station NOLOGIN;
ALTER ROLE qx4400_reader NOLOGIN;

REVOKE ALL ON units, unit_results, yield_by_day, yield_by_station, yield_by_port,
              yield_by_operator, failures_by_reason, serial_attempts, serial_yield, yield_by_job,
              yield_by_lot, jobs, job_leases
    FROM qx4400_station, qx4400_reader;

-- A sender inserts, and reads back what ON CONFLICT finds to compare it.
GRANT INSERT, SELECT ON units TO qx4400_station;
-- A station registers its job and takes, returns and resumes its leases.
GRANT INSERT, SELECT, UPDATE ON jobs, job_leases TO qx4400_station;

GRANT SELECT ON units, unit_results, yield_by_day, yield_by_station, yield_by_port,
                yield_by_operator, failures_by_reason, serial_attempts, serial_yield, yield_by_job,
                yield_by_lot, jobs, job_leases
    TO qx4400_reader;

-- The dashboard's tables: a station keeps its own row; the roll-up is kept
-- by the units' trigger alone.
REVOKE ALL ON stations, unit_hours FROM qx4400_station, qx4400_reader;
GRANT SELECT, INSERT, UPDATE ON stations TO qx4400_station;
GRANT SELECT ON stations, unit_hours TO qx4400_reader;
