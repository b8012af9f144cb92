#!/usr/bin/env python3
"""The line dashboard on a year of a large line; run it through scripts/bench.

Starts a throwaway PostgreSQL, makes the schema with qx4400-cli records
init-db, generates --units units (2 million by default: twenty stations, a
year, lots of a few thousand, a few units tried again), lets init-db fill the
roll-up in place as on an upgrade, starts qx4400-cli dashboard on loopback and
times every API answer (each asked --repeat times after a first, warming ask;
the slowest counts) and the page's first paint in Debian's chromium, then
fills the records in from the columns and measures records summary over the
whole store (its time and peak memory). Writes
bench/dashboard-results.json; exits 1 when a target is missed.
"""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

TARGETS = {"api_ms": 100.0, "first_paint_ms": 1000.0, "summary_peak_mb": 1024.0}
PG_BIN = "/usr/lib/postgresql/15/bin"

GENERATE = """
ALTER TABLE units DISABLE TRIGGER units_added;
INSERT INTO units (unit_id, time, station, seq, port, identity, generation, result, reason,
                   duration_s, operator, usb_serial, serial, job_id, lot, record)
SELECT md5('unit' || n)::uuid,
       now() - interval '365 days' + (n * interval '365 days' / {units}),
       'line-' || (n % 20 + 1), n, 'COM' || (n % 4 + 1), 'ATMega32 VANTO2', 2,
       CASE WHEN n % 23 = 0 THEN 'fail' ELSE 'pass' END,
       CASE WHEN n % 23 = 0 THEN 'COM' || (n % 4 + 1) || ': no answer to page 17' ELSE '' END,
       16.2, 'alice', 'FT' || n,
       'SN' || CASE WHEN n % 23 = 1 THEN n - 1 ELSE n END,
       'J' || (n / 40000), 'L' || (n / 40000),
       jsonb_build_object('unit_id', md5('unit' || n)::uuid, 'seq', n, 'result',
                          CASE WHEN n % 23 = 0 THEN 'fail' ELSE 'pass' END)
FROM generate_series(1, {units}) AS n;
ALTER TABLE units ENABLE TRIGGER units_added;
INSERT INTO jobs (job_id, name, lot, quota, lease, job_sha256)
SELECT 'J' || j, 'job ' || j, 'L' || j, 40000, 100, md5(j::text)
FROM generate_series(0, {units} / 40000) AS j ON CONFLICT DO NOTHING;
TRUNCATE unit_hours;
"""

# The records as full as a station writes them, from the columns: for records
# summary, which reads the records themselves.
FILL_RECORDS = """
UPDATE units SET record = record || jsonb_build_object(
    'time', to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), 'station', station,
    'port', port, 'identity', identity, 'generation', generation, 'result', result,
    'reason', reason, 'duration_s', duration_s, 'operator', operator, 'serial', serial,
    'usb_serial', usb_serial, 'lot', lot,
    'link', jsonb_build_object('adapter', 'FTDI FT232R', 'latency_timer_ms', 1, 'resends', 0,
                               'turnaround_ms', jsonb_build_object('median', 0.14, 'p99', 0.3)));
"""


def run(args, **kw):
    return subprocess.run(args, check=True, **kw)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--units", type=int, default=2_000_000)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--out", default="bench/dashboard-results.json")
    args = parser.parse_args()
    cli = os.path.join(args.build, "src/cli/qx4400-cli")
    work = tempfile.mkdtemp(prefix="qx4400-dash-bench.")
    as_pg = []
    if os.geteuid() == 0:
        pw = pwd.getpwnam("postgres")
        os.chown(work, pw.pw_uid, pw.pw_gid)
        as_pg = ["setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups", "--"]
    db = "host=%s dbname=postgres user=postgres" % work
    procs = []
    try:
        run(as_pg + [PG_BIN + "/initdb", "-D", work + "/data", "-A", "trust", "-U", "postgres",
                     "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"], stdout=subprocess.DEVNULL)
        procs.append(subprocess.Popen(as_pg + [PG_BIN + "/postgres", "-D", work + "/data", "-k", work,
                                       "-c", "listen_addresses=", "-c", "fsync=off",
                                       "-c", "shared_buffers=256MB", "-c", "work_mem=32MB"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(200):
            if subprocess.run([PG_BIN + "/pg_isready", "-q", "-h", work]).returncode == 0:
                break
            time.sleep(0.1)
        psql = [PG_BIN + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db]
        run([cli, "records", "init-db", "--database", db], stdout=subprocess.DEVNULL)
        started = time.monotonic()
        run(psql + ["-c", GENERATE.format(units=args.units)])
        # The roll-up, filled in place as init-db does on a store from before it.
        run([cli, "records", "init-db", "--database", db], stdout=subprocess.DEVNULL)
        run(psql + ["-c", "VACUUM ANALYZE"])
        print("dashboard bench: %d units generated in %.0f s" % (args.units, time.monotonic() - started))

        log = open(os.path.join(work, "dashboard.log"), "w")
        procs.append(subprocess.Popen([cli, "dashboard", "--database", db, "--listen", "127.0.0.1:0"],
                                      stdout=log, stderr=subprocess.STDOUT,
                                      env=dict(os.environ, QX4400_DASHBOARD_DIR="resources/dashboard")))
        url = None
        for _ in range(100):
            found = re.search(r"(http://127\.0\.0\.1:\d+/)", open(log.name).read())
            if found:
                url = found.group(1)
                break
            time.sleep(0.1)
        year = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 366 * 86400))
        today = time.strftime("%Y-%m-%dT00:00:00Z", time.gmtime())
        some = "SN%d" % (args.units // 2 * 23 // 23 + 1)
        uuid = subprocess.run(psql + ["-A", "-t", "-c", "SELECT unit_id FROM units WHERE seq = %d" % (args.units // 3)],
                              check=True, capture_output=True, text=True).stdout.strip()
        paths = ["api/line", "api/units", "api/units?result=fail&limit=50", "api/units?station=line-7",
                 "api/units?lot=L10", "api/units?job=J20&result=pass", "api/units?serial=" + some,
                 "api/units?since=" + today, "api/units?since=" + year + "&limit=1000",
                 "api/unit/" + some, "api/unit/" + uuid, "api/lots",
                 "api/yield?by=hour&since=" + today]
        paths += ["api/yield?by=%s&since=%s" % (by, year) for by in ("station", "lot", "job", "hour")]
        results = {"units": args.units, "api_ms": {}}
        for path in paths:
            times = []
            for i in range(args.repeat + 1):
                t = time.perf_counter()
                with urllib.request.urlopen(url + path, timeout=30) as answer:
                    assert answer.status == 200, path
                    answer.read()
                if i:
                    times.append((time.perf_counter() - t) * 1000)
            results["api_ms"][path] = round(max(times), 1)

        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000"]:
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        paints = []
        try:
            for _ in range(3):
                driver.get(url)
                time.sleep(0.5)
                paints.append(driver.execute_script(
                    "const p = performance.getEntriesByName('first-contentful-paint')[0];"
                    " return p ? p.startTime : null"))
        finally:
            driver.quit()
        results["first_paint_ms"] = round(max(paints), 1)

        # records summary over the whole store, at the database's usual time
        # limit: its peak memory and time.
        run(psql + ["-c", FILL_RECORDS])
        started = time.monotonic()
        summary = subprocess.run(["/usr/bin/time", "-f", "%M", cli, "records", "summary",
                                  "--database", db, "--json"], capture_output=True, text=True)
        seconds = time.monotonic() - started
        assert summary.returncode == 0, summary.stderr
        summed = json.loads(summary.stdout)
        assert summed["units"] + summed["interrupted"] == args.units, summed["units"]
        results["summary"] = {"seconds": round(seconds, 1),
                              "peak_rss_mb": round(int(summary.stderr.split()[-1]) / 1024, 1)}
        slowest = max(results["api_ms"].values())
        results["api_slowest_ms"] = slowest
        results["targets"] = TARGETS
        Path(args.out).write_text(json.dumps(results, indent=2) + "\n")
        for path, ms in results["api_ms"].items():
            print("%-60s %7.1f ms" % (path, ms))
        print("slowest API answer %.1f ms (target %.0f), first paint %.1f ms (target %.0f)"
              % (slowest, TARGETS["api_ms"], results["first_paint_ms"], TARGETS["first_paint_ms"]))
        print("records summary --database on every unit: %.1f s, peak RSS %.1f MB (target %.0f)"
              % (results["summary"]["seconds"], results["summary"]["peak_rss_mb"],
                 TARGETS["summary_peak_mb"]))
        missed = (slowest > TARGETS["api_ms"] or results["first_paint_ms"] > TARGETS["first_paint_ms"]
                  or results["summary"]["peak_rss_mb"] > TARGETS["summary_peak_mb"])
        return 1 if missed else 0
    finally:
        for proc in reversed(procs):
            proc.send_signal(signal.SIGINT)
            proc.wait(60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
