-- The central store of unit records. Safe to run again on a database that
-- has it already.

CREATE TABLE IF NOT EXISTS units (
    unit_id         uuid PRIMARY KEY,
    time            timestamptz NOT NULL,
    station         text NOT NULL,
    seq             bigint,
    port            text,
    identity        text,
    generation      integer,
    result          text NOT NULL,
    reason          text,
    duration_s      double precision,
    operator        text,
    usb_serial      text,
    firmware        text,
    bundle_release  text,
    atmega_before   text,
    dsp_arm_before  text,
    atmega_after    text,
    dsp_arm_after   text,
    record          jsonb NOT NULL,
    received        timestamptz NOT NULL DEFAULT now()
);

-- Added in place to a store made before serial numbers and jobs.
ALTER TABLE units ADD COLUMN IF NOT EXISTS serial text;
ALTER TABLE units ADD COLUMN IF NOT EXISTS job_id text;
ALTER TABLE units ADD COLUMN IF NOT EXISTS lot text;
ALTER TABLE units ADD COLUMN IF NOT EXISTS lease_id text;

CREATE INDEX IF NOT EXISTS units_time ON units (time);
CREATE INDEX IF NOT EXISTS units_serial ON units (serial, time);
CREATE INDEX IF NOT EXISTS units_job ON units (job_id, result);
-- units_lot_time (below) serves the lot alone too.
DROP INDEX IF EXISTS units_lot;
CREATE INDEX IF NOT EXISTS units_lease ON units (lease_id);

-- Released jobs and the quota leases their stations hold: the leases of a
-- job never add up to more than its quota (granted less returned).
CREATE TABLE IF NOT EXISTS jobs (
    job_id      text PRIMARY KEY,
    name        text NOT NULL,
    lot         text NOT NULL,
    quota       integer,
    lease       integer NOT NULL,
    job_sha256  text NOT NULL,
    first_seen  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS job_leases (
    lease_id    uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    job_id      text NOT NULL REFERENCES jobs (job_id),
    station     text NOT NULL,
    granted     integer NOT NULL CHECK (granted > 0),
    returned    integer NOT NULL DEFAULT 0 CHECK (returned >= 0 AND returned <= granted),
    passed      integer NOT NULL DEFAULT 0,  -- as its station last said
    state       text NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'closed', 'released')),
    opened      timestamptz NOT NULL DEFAULT now(),
    closed      timestamptz
);

CREATE INDEX IF NOT EXISTS job_leases_job ON job_leases (job_id, station, state);
CREATE INDEX IF NOT EXISTS units_station ON units (station, seq);
CREATE INDEX IF NOT EXISTS units_usb_serial ON units (usb_serial);

-- The views are made again each time, so that one made by an older loader
-- takes its new columns. Units stopped by the operator or a signal are
-- counted apart (interrupted) and are in no pass rate and no yield.
DROP VIEW IF EXISTS yield_by_day, yield_by_station, yield_by_port, yield_by_operator,
    failures_by_reason, yield_by_job, yield_by_lot, serial_yield, serial_attempts, unit_results
    CASCADE;

CREATE VIEW unit_results AS
    SELECT unit_id, serial, time, station, seq, port, identity, result, reason, duration_s,
           operator, atmega_before, dsp_arm_before, atmega_after, dsp_arm_after, record,
           (time AT TIME ZONE 'UTC')::date AS day,
           record->'job'->>'job_id' AS job_id,
           record->'job'->>'name' AS job,
           record->'job'->>'lot' AS lot,
           (result <> 'pass' AND reason = 'interrupted') AS interrupted,
           -- One cause is one reason, whichever port it happened on.
           CASE WHEN port IS NOT NULL AND left(reason, length(port) + 2) = port || ': '
                THEN substr(reason, length(port) + 3) ELSE reason END AS cause
    FROM units;

CREATE VIEW yield_by_day AS
    SELECT day,
           count(*) FILTER (WHERE NOT interrupted) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass' AND NOT interrupted) AS failed,
           count(*) FILTER (WHERE interrupted) AS interrupted,
           round(count(*) FILTER (WHERE result = 'pass')::numeric /
                 NULLIF(count(*) FILTER (WHERE NOT interrupted), 0), 4) AS pass_rate
    FROM unit_results GROUP BY 1;

CREATE VIEW yield_by_station AS
    SELECT day, station,
           count(*) FILTER (WHERE NOT interrupted) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass' AND NOT interrupted) AS failed,
           count(*) FILTER (WHERE interrupted) AS interrupted,
           round(count(*) FILTER (WHERE result = 'pass')::numeric /
                 NULLIF(count(*) FILTER (WHERE NOT interrupted), 0), 4) AS pass_rate
    FROM unit_results GROUP BY 1, 2;

CREATE VIEW yield_by_port AS
    SELECT day, station, port,
           count(*) FILTER (WHERE NOT interrupted) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass' AND NOT interrupted) AS failed,
           count(*) FILTER (WHERE interrupted) AS interrupted,
           round(count(*) FILTER (WHERE result = 'pass')::numeric /
                 NULLIF(count(*) FILTER (WHERE NOT interrupted), 0), 4) AS pass_rate
    FROM unit_results GROUP BY 1, 2, 3;

CREATE VIEW yield_by_operator AS
    SELECT day, operator,
           count(*) FILTER (WHERE NOT interrupted) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass' AND NOT interrupted) AS failed,
           count(*) FILTER (WHERE interrupted) AS interrupted,
           round(count(*) FILTER (WHERE result = 'pass')::numeric /
                 NULLIF(count(*) FILTER (WHERE NOT interrupted), 0), 4) AS pass_rate
    FROM unit_results GROUP BY 1, 2;

CREATE VIEW failures_by_reason AS
    SELECT day, cause AS reason, count(*) AS failed
    FROM unit_results WHERE result <> 'pass' AND NOT interrupted GROUP BY 1, 2;

-- Each serial's attempts in time order (interrupted ones left out).
CREATE VIEW serial_attempts AS
    SELECT serial,
           row_number() OVER w AS attempt,
           count(*) OVER (PARTITION BY serial) AS attempts,
           time, day, station, port, job_id, job, lot, result, cause AS reason, unit_id,
           atmega_before, dsp_arm_before, atmega_after, dsp_arm_after, duration_s
    FROM unit_results
    WHERE serial IS NOT NULL AND NOT interrupted
    WINDOW w AS (PARTITION BY serial ORDER BY time, station, seq);

-- First-pass yield (the share of serials whose first attempt passed) and
-- final yield (whose last attempt passed), by the day, station, job and lot
-- of each serial's first attempt.
CREATE VIEW serial_yield AS
    SELECT f.day, f.station, f.job_id, f.job, f.lot,
           count(*) AS serials,
           count(*) FILTER (WHERE f.result = 'pass') AS first_pass,
           count(*) FILTER (WHERE l.result = 'pass') AS final_pass,
           count(*) FILTER (WHERE f.attempts > 1) AS reworked,
           round(count(*) FILTER (WHERE f.result = 'pass')::numeric / count(*), 4)
               AS first_pass_yield,
           round(count(*) FILTER (WHERE l.result = 'pass')::numeric / count(*), 4) AS final_yield
    FROM serial_attempts AS f
    JOIN serial_attempts AS l ON l.serial = f.serial AND l.attempt = l.attempts
    WHERE f.attempt = 1
    GROUP BY 1, 2, 3, 4, 5;

CREATE VIEW yield_by_job AS
    SELECT day, job_id, job,
           count(*) FILTER (WHERE NOT interrupted) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass' AND NOT interrupted) AS failed,
           count(*) FILTER (WHERE interrupted) AS interrupted,
           round(count(*) FILTER (WHERE result = 'pass')::numeric /
                 NULLIF(count(*) FILTER (WHERE NOT interrupted), 0), 4) AS pass_rate
    FROM unit_results WHERE job_id IS NOT NULL GROUP BY 1, 2, 3;

CREATE VIEW yield_by_lot AS
    SELECT day, lot,
           count(*) FILTER (WHERE NOT interrupted) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass' AND NOT interrupted) AS failed,
           count(*) FILTER (WHERE interrupted) AS interrupted,
           round(count(*) FILTER (WHERE result = 'pass')::numeric /
                 NULLIF(count(*) FILTER (WHERE NOT interrupted), 0), 4) AS pass_rate
    FROM unit_results WHERE lot IS NOT NULL GROUP BY 1, 2;

-- What the line dashboard reads.
CREATE INDEX IF NOT EXISTS units_by_station_time ON units (station, time);
CREATE INDEX IF NOT EXISTS units_failed_time ON units (time) WHERE result <> 'pass';
CREATE INDEX IF NOT EXISTS units_lot_time ON units (lot, time);
CREATE INDEX IF NOT EXISTS units_job_time ON units (job_id, time);

-- Each station's live state, one row per station, kept current by the
-- station's sender.
CREATE TABLE IF NOT EXISTS stations (
    name        text PRIMARY KEY,
    host        text NOT NULL DEFAULT '',
    version     text NOT NULL DEFAULT '',
    job         text,
    lot         text,
    ports       jsonb NOT NULL DEFAULT '[]',
    counters    jsonb NOT NULL DEFAULT '{}',
    waiting     bigint NOT NULL DEFAULT 0,
    updated_at  timestamptz NOT NULL DEFAULT now()
);

-- Units per hour, station, job and lot, kept by a trigger as units come in:
-- the dashboard's yields read this, not two million units. A first try is
-- a unit whose serial was not programmed before (or that has none).
CREATE TABLE IF NOT EXISTS unit_hours (
    hour          timestamptz NOT NULL,
    station       text NOT NULL,
    job           text NOT NULL DEFAULT '',
    lot           text NOT NULL DEFAULT '',
    units         bigint NOT NULL DEFAULT 0,
    passed        bigint NOT NULL DEFAULT 0,
    first_tries   bigint NOT NULL DEFAULT 0,
    first_passed  bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (hour, station, job, lot)
);
CREATE INDEX IF NOT EXISTS unit_hours_lot ON unit_hours (lot) WHERE lot <> '';

-- It runs with its owner's rights, whoever inserts: an inserting role needs
-- no right on the roll-up. Its search path is fixed where it is made.
CREATE OR REPLACE FUNCTION qx4400_unit_added() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $fn$
DECLARE
    first boolean := NEW.serial IS NULL OR NOT EXISTS (
        SELECT FROM units u
        WHERE u.serial = NEW.serial AND u.time < NEW.time AND u.unit_id <> NEW.unit_id
          AND NOT (u.result <> 'pass' AND u.reason IS NOT DISTINCT FROM 'interrupted'));
    passed integer := CASE WHEN NEW.result = 'pass' THEN 1 ELSE 0 END;
BEGIN
    -- Interrupted units are in no yield, as in the views above.
    IF NOT (NEW.result <> 'pass' AND NEW.reason IS NOT DISTINCT FROM 'interrupted') THEN
    INSERT INTO unit_hours AS h (hour, station, job, lot, units, passed, first_tries, first_passed)
    VALUES (date_trunc('hour', NEW.time), NEW.station, COALESCE(NEW.job_id, ''),
            COALESCE(NEW.lot, ''), 1, passed,
            CASE WHEN first THEN 1 ELSE 0 END, CASE WHEN first THEN passed ELSE 0 END)
    ON CONFLICT (hour, station, job, lot) DO UPDATE
        SET units = h.units + 1, passed = h.passed + EXCLUDED.passed,
            first_tries = h.first_tries + EXCLUDED.first_tries,
            first_passed = h.first_passed + EXCLUDED.first_passed;
    END IF;
    PERFORM pg_notify('qx4400_line', json_build_object(
        'kind', 'unit', 'station', NEW.station, 'result', NEW.result)::text);
    RETURN NULL;
END
$fn$;

CREATE OR REPLACE TRIGGER units_added AFTER INSERT ON units
    FOR EACH ROW EXECUTE FUNCTION qx4400_unit_added();

-- A change of a station's state, not its heartbeat, tells the dashboards.
CREATE OR REPLACE FUNCTION qx4400_station_changed() RETURNS trigger
    LANGUAGE plpgsql AS $fn$
BEGIN
    IF TG_OP = 'INSERT' OR (OLD.host, OLD.version, OLD.job, OLD.lot, OLD.ports, OLD.counters,
                            OLD.waiting) IS DISTINCT FROM
                           (NEW.host, NEW.version, NEW.job, NEW.lot, NEW.ports, NEW.counters,
                            NEW.waiting) THEN
        PERFORM pg_notify('qx4400_line', json_build_object(
            'kind', 'station', 'station', NEW.name)::text);
    END IF;
    RETURN NULL;
END
$fn$;

CREATE OR REPLACE TRIGGER stations_changed AFTER INSERT OR UPDATE ON stations
    FOR EACH ROW EXECUTE FUNCTION qx4400_station_changed();

-- A store made before the roll-up gets it filled once from its units.
DO $fill$
BEGIN
    IF NOT EXISTS (SELECT FROM unit_hours) AND EXISTS (SELECT FROM units) THEN
        INSERT INTO unit_hours (hour, station, job, lot, units, passed, first_tries, first_passed)
        SELECT date_trunc('hour', time), station, COALESCE(job_id, ''),
               COALESCE(lot, ''), count(*),
               count(*) FILTER (WHERE result = 'pass'),
               count(*) FILTER (WHERE first),
               count(*) FILTER (WHERE first AND result = 'pass')
        FROM (SELECT *, (serial IS NULL OR row_number() OVER (
                     PARTITION BY serial ORDER BY time, unit_id) = 1) AS first
              FROM units
              WHERE NOT (result <> 'pass' AND reason IS NOT DISTINCT FROM 'interrupted')) f
        GROUP BY 1, 2, 3, 4;
    END IF;
END
$fill$;
