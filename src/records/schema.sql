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

-- A schema from before serial numbers gets the column in place.
ALTER TABLE units ADD COLUMN IF NOT EXISTS serial text;

CREATE INDEX IF NOT EXISTS units_time ON units (time);
CREATE INDEX IF NOT EXISTS units_serial ON units (serial, time);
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
