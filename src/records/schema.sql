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

-- Added in place to a store made before jobs.
ALTER TABLE units ADD COLUMN IF NOT EXISTS job_id text;
ALTER TABLE units ADD COLUMN IF NOT EXISTS lot text;
ALTER TABLE units ADD COLUMN IF NOT EXISTS lease_id text;

CREATE INDEX IF NOT EXISTS units_time ON units (time);
CREATE INDEX IF NOT EXISTS units_job ON units (job_id, result);
CREATE INDEX IF NOT EXISTS units_lot ON units (lot);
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
    state       text NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'closed', 'released')),
    opened      timestamptz NOT NULL DEFAULT now(),
    closed      timestamptz
);

CREATE INDEX IF NOT EXISTS job_leases_job ON job_leases (job_id, station, state);
CREATE INDEX IF NOT EXISTS units_station ON units (station, seq);
CREATE INDEX IF NOT EXISTS units_usb_serial ON units (usb_serial);

CREATE OR REPLACE VIEW yield_by_day AS
    SELECT date_trunc('day', time AT TIME ZONE 'UTC')::date AS day,
           count(*) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass') AS failed,
           round(count(*) FILTER (WHERE result = 'pass')::numeric / count(*), 4) AS pass_rate
    FROM units GROUP BY 1;

CREATE OR REPLACE VIEW yield_by_station AS
    SELECT station,
           count(*) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass') AS failed,
           round(count(*) FILTER (WHERE result = 'pass')::numeric / count(*), 4) AS pass_rate
    FROM units GROUP BY 1;

CREATE OR REPLACE VIEW yield_by_port AS
    SELECT station, port,
           count(*) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass') AS failed,
           round(count(*) FILTER (WHERE result = 'pass')::numeric / count(*), 4) AS pass_rate
    FROM units GROUP BY 1, 2;

CREATE OR REPLACE VIEW yield_by_operator AS
    SELECT operator,
           count(*) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass') AS failed,
           round(count(*) FILTER (WHERE result = 'pass')::numeric / count(*), 4) AS pass_rate
    FROM units GROUP BY 1;

CREATE OR REPLACE VIEW failures_by_reason AS
    SELECT reason, count(*) AS failed
    FROM units WHERE result <> 'pass' GROUP BY 1;

CREATE OR REPLACE VIEW yield_by_job AS
    SELECT job_id,
           count(*) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass') AS failed,
           round(count(*) FILTER (WHERE result = 'pass')::numeric / count(*), 4) AS pass_rate
    FROM units WHERE job_id IS NOT NULL GROUP BY 1;

CREATE OR REPLACE VIEW yield_by_lot AS
    SELECT lot,
           count(*) AS units,
           count(*) FILTER (WHERE result = 'pass') AS passed,
           count(*) FILTER (WHERE result <> 'pass') AS failed,
           round(count(*) FILTER (WHERE result = 'pass')::numeric / count(*), 4) AS pass_rate
    FROM units WHERE lot IS NOT NULL GROUP BY 1;

-- What the line dashboard reads. A unit's serial is read from its record, so
-- that older rows need no column of their own; a unit without a serial is
-- known by its USB serial.
CREATE INDEX IF NOT EXISTS units_by_serial
    ON units ((COALESCE(NULLIF(record->>'serial', ''), usb_serial)), time);
CREATE INDEX IF NOT EXISTS units_by_station_time ON units (station, time);
CREATE INDEX IF NOT EXISTS units_failed_time ON units (time) WHERE result <> 'pass';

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
    serial text := COALESCE(NULLIF(NEW.record->>'serial', ''), NEW.usb_serial);
    first boolean := serial IS NULL OR serial = '' OR NOT EXISTS (
        SELECT FROM units u
        WHERE COALESCE(NULLIF(u.record->>'serial', ''), u.usb_serial) = serial
          AND u.time < NEW.time AND u.unit_id <> NEW.unit_id);
    passed integer := CASE WHEN NEW.result = 'pass' THEN 1 ELSE 0 END;
BEGIN
    INSERT INTO unit_hours AS h (hour, station, job, lot, units, passed, first_tries, first_passed)
    VALUES (date_trunc('hour', NEW.time), NEW.station, COALESCE(NEW.job_id, ''),
            COALESCE(NEW.lot, ''), 1, passed,
            CASE WHEN first THEN 1 ELSE 0 END, CASE WHEN first THEN passed ELSE 0 END)
    ON CONFLICT (hour, station, job, lot) DO UPDATE
        SET units = h.units + 1, passed = h.passed + EXCLUDED.passed,
            first_tries = h.first_tries + EXCLUDED.first_tries,
            first_passed = h.first_passed + EXCLUDED.first_passed;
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
        FROM (SELECT u.*, (s IS NULL OR s = '' OR row_number() OVER (
                     PARTITION BY s ORDER BY time, unit_id) = 1) AS first
              FROM (SELECT *, COALESCE(NULLIF(record->>'serial', ''), usb_serial) AS s
                    FROM units) u) f
        GROUP BY 1, 2, 3, 4;
    END IF;
END
$fill$;
