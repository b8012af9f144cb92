#!/usr/bin/python3
"""The line dashboard in a real browser: a PostgreSQL of its own, two stations
in two processes with simulated devices, and the dashboard, all on this
machine's loopback; Debian's chromium driven by selenium.

    dashboard_browser.py --cli PATH --sim PATH --page DIR [--screenshot PNG]
"""
import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PG_BIN = "/usr/lib/postgresql/15/bin"
HOSTILE = "<img src=x onerror=alert(1)>"
ARGS = None


def wait_for(what, check, limit=15.0, step=0.05):
    """The first true value of check() within limit seconds, else a failure."""
    deadline = time.monotonic() + limit
    while True:
        try:
            value = check()
        except Exception:  # an element that is being replaced
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("not within %.1f s: %s" % (limit, what))
        time.sleep(step)


class Line:
    """PostgreSQL, the stations with their simulated devices, the dashboard."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qx4400-dash.")
        self.procs = {}
        self.logs = []
        self.as_postgres = []
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.as_postgres = ["setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups", "--"]
        self.db = "host=%s dbname=postgres user=postgres" % self.dir

    def spawn(self, name, args, env=None):
        log = open(os.path.join(self.dir, name + ".log"), "w")
        self.logs.append(log)
        full = dict(os.environ, **(env or {}))
        self.procs[name] = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=full)
        return self.procs[name]

    def start(self):
        subprocess.run(self.as_postgres + [PG_BIN + "/initdb", "-D", self.dir + "/data", "-A", "trust",
                        "-U", "postgres", "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.spawn("postgres", self.as_postgres + [PG_BIN + "/postgres", "-D", self.dir + "/data", "-k", self.dir,
                    "-c", "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=40"])
        wait_for("PostgreSQL up", lambda: subprocess.run(
            [PG_BIN + "/pg_isready", "-q", "-h", self.dir]).returncode == 0, 30)
        subprocess.run([ARGS.cli, "records", "init-db", "--database", self.db], check=True,
                       stdout=subprocess.DEVNULL)
        # line-a: a unit that passes, and one whose identity is markup.
        # line-b: a unit that passes, and one refused at its handshake.
        devices = {
            ("a", 1): [], ("a", 2): ["--fault", "identity=" + HOSTILE],
            ("b", 1): [], ("b", 2): ["--fault", "refuse-identity-at-handshake"],
        }
        for (station, port), faults in devices.items():
            self.spawn("sim-%s%d" % (station, port), [ARGS.sim, "--generation", str(port), "--finish-ms", "300",
                        "--appear-after", "4000", "--link", "%s/ports-%s/COM%d" % (self.dir, station, port)]
                       + faults)
        for station in "ab":
            self.spawn("station-" + station, [ARGS.cli, "station", "--record", self.record(station),
                        "--database", self.db, "--station-name", "line-" + station, "--quiet"],
                       {"QX4400_PORTS_DIR": "%s/ports-%s" % (self.dir, station)})
        dash = self.spawn("dashboard", [ARGS.cli, "dashboard", "--database", self.db, "--listen", "127.0.0.1:0"],
                          {"QX4400_DASHBOARD_DIR": ARGS.page})
        log = os.path.join(self.dir, "dashboard.log")
        def address():
            with open(log) as text:
                return re.search(r"dashboard: (http://127\.0\.0\.1:\d+/)", text.read())
        found = wait_for("the dashboard's address", address, 20)
        self.url = found.group(1)
        assert dash.poll() is None

    def record(self, station):
        return "%s/line-%s.jsonl" % (self.dir, station)

    def units(self, station):
        try:
            with open(self.record(station)) as lines:
                return [json.loads(line) for line in lines if line.strip()]
        except FileNotFoundError:
            return []

    def sql(self, text):
        out = subprocess.run([PG_BIN + "/psql", "-X", "-A", "-t", "-q", "-d", self.db, "-c", text],
                             check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def stop(self, name):
        proc = self.procs.pop(name)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def close(self):
        for name in [n for n in self.procs if n != "postgres"]:
            self.stop(name)
        if "postgres" in self.procs:
            self.procs["postgres"].send_signal(signal.SIGINT)
            self.procs.pop("postgres").wait(30)
        for log in self.logs:
            log.close()
        if os.environ.get("QX_KEEP_LOGS"):
            print("logs in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--no-first-run", "--disable-extensions",
                     "--disable-background-networking", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"]:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    # Every alert, confirm or prompt the page might run is recorded.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source":
        "window.__dialogs = []; for (const f of ['alert','confirm','prompt'])"
        " window[f] = (m) => { window.__dialogs.push(f + ':' + m); };"})
    return driver


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.line = Line()
        try:
            cls.line.start()
            cls.driver = browser()
            started = time.monotonic()
            cls.driver.get(cls.line.url)
            cls.load_seconds = time.monotonic() - started
        except BaseException:
            cls.line.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.line.close()

    def tile(self, station, port):
        return self.driver.find_element(
            By.CSS_SELECTOR, '.tile[data-station="line-%s"][data-port="%s"]' % (station, port))

    def tile_text(self, station, port, part):
        return self.tile(station, port).find_element(By.CSS_SELECTOR, "." + part).text

    def card(self, station):
        return self.driver.find_element(By.CSS_SELECTOR, '.card[data-station="line-%s"]' % station)

    def test_1_shows_both_stations(self):
        wait_for("two station cards", lambda: len(
            self.driver.find_elements(By.CSS_SELECTOR, "#stations .card")) == 2)
        names = [c.get_attribute("data-station") for c in self.driver.find_elements(By.CSS_SELECTOR, "#stations .card")]
        self.assertEqual(names, ["line-a", "line-b"])
        for station in "ab":
            self.assertIn("online", self.card(station).find_element(By.CSS_SELECTOR, ".state").text)

    def test_2_a_pass_shows_within_two_seconds(self):
        unit = wait_for("line-b's COM1 unit in its record", lambda: next(
            (u for u in self.line.units("b") if u["port"] == "COM1"), None), 40, 0.02)
        recorded = time.monotonic()
        self.assertEqual(unit["result"], "pass")
        wait_for("PASS on line-b COM1", lambda: self.tile_text("b", "COM1", "result") == "PASS", 5, 0.02)
        self.assertLessEqual(time.monotonic() - recorded, 2.0)
        self.assertIn("pass", self.tile("b", "COM1").get_attribute("class"))

    def test_3_a_failure_shows_its_reason_on_the_tile_and_in_the_list(self):
        unit = wait_for("line-b's COM2 failure in its record", lambda: next(
            (u for u in self.line.units("b") if u["port"] == "COM2"), None), 40)
        self.assertEqual(unit["result"], "fail")
        reason = unit["reason"]
        self.assertTrue(reason)
        text = wait_for("FAIL on line-b COM2", lambda: (lambda t: t if t.startswith("FAIL") else None)(
            self.tile_text("b", "COM2", "result")), 5)
        shown = text[len("FAIL"):].strip()
        self.assertTrue(shown and reason.endswith(shown), (text, reason))
        row = wait_for("the failure in the list", lambda: next(
            (r for r in self.driver.find_elements(By.CSS_SELECTOR, "#failure-rows tr")
             if r.get_attribute("data-unit") == unit["unit_id"]), None), 5)
        cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[1:3], ["line-b", "COM2"])
        self.assertEqual(cells[4], reason)
        self.assertTrue(cells[0])  # its time

    def test_4_a_hostile_identity_is_shown_as_text_and_runs_nothing(self):
        wait_for("the identity on line-a COM2",
                 lambda: self.tile_text("a", "COM2", "identity") == HOSTILE, 40)
        self.assertEqual(self.driver.execute_script("return window.__dialogs"), [])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('img').length"), 0)
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('[onerror]').length"), 0)
        tags = self.driver.execute_script(
            "return [...arguments[0].querySelectorAll('*')].map(e => e.tagName.toLowerCase())",
            self.tile("a", "COM2"))
        self.assertTrue(set(tags) <= {"span", "div"}, tags)

    def test_5_the_search_finds_a_unit_by_its_serial(self):
        # A unit with a serial number, sent as a station sends its record.
        record = os.path.join(self.line.dir, "serial.jsonl")
        with open(record, "w") as out:
            out.write(json.dumps({"unit_id": "4f9e3c1a-1b2c-4d5e-8f90-123456789abc", "seq": 1,
                                  "time": "2027-01-01T07:00:00Z", "station": "line-a", "port": "COM1",
                                  "serial": "SN-DASH-0042", "result": "pass", "reason": ""}) + "\n")
        subprocess.run([ARGS.cli, "records", "push", "--record", record, "--database", self.line.db],
                       check=True, stdout=subprocess.DEVNULL)
        box = self.driver.find_element(By.ID, "search-input")
        for key, unit_id in [("SN-DASH-0042", "4f9e3c1a-1b2c-4d5e-8f90-123456789abc"),
                             (self.line.units("b")[0]["unit_id"], self.line.units("b")[0]["unit_id"])]:
            box.clear()
            box.send_keys(key)
            self.driver.find_element(By.CSS_SELECTOR, "#search-form button").click()
            row = wait_for("the history of " + key, lambda: next(
                (r for r in self.driver.find_elements(By.CSS_SELECTOR, "#history-rows tr")
                 if r.get_attribute("data-unit") == unit_id), None), 5)
            self.assertIn(key, self.driver.find_element(By.ID, "history-title").text)
            if key.startswith("SN-"):
                cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
                self.assertEqual(cells[1:4] + cells[5:6], ["line-a", "COM1", "SN-DASH-0042", "PASS"])
        box.clear()
        box.send_keys("SN-NOT-THERE")
        self.driver.find_element(By.CSS_SELECTOR, "#search-form button").click()
        wait_for("no unit", lambda: self.driver.find_element(By.ID, "history-empty").is_displayed(), 5)

    def test_6_headers_and_methods(self):
        for path, cached in [("", True), ("dashboard.js", True), ("api/line", False),
                             ("api/units?limit=5", False), ("api/yield?by=hour", False)]:
            with urllib.request.urlopen(self.line.url + path, timeout=10) as answer:
                self.assertEqual(answer.status, 200, path)
                self.assertEqual(answer.headers["Content-Security-Policy"], "default-src 'self'", path)
                self.assertEqual(answer.headers["X-Content-Type-Options"], "nosniff", path)
                self.assertEqual(answer.headers["Cache-Control"], "no-cache" if cached else "no-store", path)
        for method in ["POST", "PUT", "DELETE"]:
            request = urllib.request.Request(self.line.url + "api/line", data=b"x", method=method)
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(request, timeout=10)
            self.assertEqual(refused.exception.code, 405, method)
        # No script in the page itself: everything it runs comes from its own files.
        with urllib.request.urlopen(self.line.url, timeout=10) as answer:
            page = answer.read().decode()
        self.assertEqual(re.findall(r"<script(?![^>]*\bsrc=\"/)", page), [])
        self.assertNotRegex(page, r"(src|href)=\"(https?:)?//")

    def test_6_a_listen_address_out_of_shape_is_refused(self):
        for listen in ["example.org:8400", "127.0.0.1:99999", "127.0.0.1:"]:
            done = subprocess.run([ARGS.cli, "dashboard", "--database", self.line.db, "--listen", listen],
                                  capture_output=True, text=True, timeout=20)
            self.assertEqual(done.returncode, 2, listen)
            self.assertIn("--listen: listen address", done.stderr, listen)

    def test_7_fifty_browsers_cost_one_connection_for_events(self):
        count = "SELECT count(*) FROM pg_stat_activity WHERE datname = 'postgres'"
        before = int(self.line.sql(count))
        port = int(re.search(r":(\d+)/", self.line.url).group(1))
        streams = []
        try:
            for _ in range(50):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                streams.append(s)
            for s in streams:
                self.assertIn(b"text/event-stream", s.recv(4096))
            self.assertEqual(int(self.line.sql(count)), before)
            self.assertEqual(self.line.sql(
                "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN%'"), "1")
        finally:
            for s in streams:
                s.close()

    def test_8_tv_shows_the_overview_in_large_type(self):
        size = lambda: float(self.driver.execute_script(
            "return parseFloat(getComputedStyle(document.getElementById('today-units')).fontSize)"))
        normal = size()
        self.driver.get(self.line.url + "?tv=1")
        wait_for("the tv view", lambda: "tv" in self.driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        self.assertGreater(size(), normal * 1.5)
        self.assertFalse(self.driver.find_element(By.ID, "search-form").is_displayed())
        wait_for("both stations on the tv view", lambda: len(
            self.driver.find_elements(By.CSS_SELECTOR, "#stations .card")) == 2)
        self.driver.get(self.line.url)
        wait_for("two station cards", lambda: len(
            self.driver.find_elements(By.CSS_SELECTOR, "#stations .card")) == 2)

    def test_9_a_stopped_station_turns_offline(self):
        if ARGS.screenshot:
            wait_for("results on the page", lambda: self.tile_text("b", "COM1", "result") == "PASS")
            self.driver.save_screenshot(ARGS.screenshot)
        self.line.stop("station-b")
        stopped = time.monotonic()
        wait_for("line-b offline", lambda: "offline" in self.card("b").get_attribute("class"), 20)
        self.assertGreaterEqual(time.monotonic() - stopped, 5)  # not at once: its row ages
        self.assertRegex(self.card("b").find_element(By.CSS_SELECTOR, ".state").text,
                         r"^offline, last seen \d")
        self.assertNotIn("offline", self.card("a").get_attribute("class"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--screenshot")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
