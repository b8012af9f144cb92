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
    passed      integer NOT NULL DEFAULT 0,  -- as its station last said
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
