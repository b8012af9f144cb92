#!/usr/bin/env python3
"""Peak memory of records push on a large outbox backlog; run it through scripts/bench.

Generates a record file of --size-mb of JSON Lines (distinct units, as a
station writes them) in a temporary folder and runs qx4400-cli records push
against a database that cannot be reached (a loopback port that was just
closed), under /usr/bin/time -v, twice: with no place kept, and with the place
kept near the end (the fingerprint checked, the rest counted). Each run must
stay under the target resident size however large the backlog: the push reads
a batch at a time and counts what waits without keeping any line.
"""

import argparse
import json
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGETS = {"push_rss_mb": 64.0}
LINE = ('{{"unit_id":"{id}","seq":{seq},"time":"2026-12-16T08:00:00Z","station":"line-1",'
        '"port":"COM1","device":"/dev/ttyUSB0","by_path":null,"usb_serial":"A1B2C3",'
        '"identity":"QX4400 V2","generation":2,"target":"auto","result":"pass","reason":"",'
        '"duration_s":16.2,"resends":0,"operator":"alice","loader":"1.0.0","firmware":"built-in",'
        '"before":{{"atmega":"1.5.6","dsp_arm":"2.4.b"}},"after":{{"atmega":"1.5.7","dsp_arm":'
        '"2.4.c"}},"link":{{"adapter":"FTDI FT232R USB UART","latency_timer_ms":1,'
        '"turnaround_ms":{{"median":0.52,"p99":1.9}},"resends":0}}}}\n')


def unit_id(n):
    text = f"{n:032x}"
    return f"{text[:8]}-{text[8:12]}-4{text[13:16]}-8{text[17:20]}-{text[20:]}"


def make_backlog(path, size_bytes):
    lines = 0
    written = 0
    with open(path, "w") as out:
        while written < size_bytes:
            chunk = "".join(LINE.format(id=unit_id(lines + i), seq=lines + i + 1)
                            for i in range(10000))
            out.write(chunk)
            written += len(chunk)
            lines += 10000
    return lines, written


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def push(cli, record, work, tag):
    report = work / f"time-{tag}.txt"
    conninfo = f"host=127.0.0.1 port={closed_port()} dbname=qx4400 connect_timeout=2"
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-v", "-o", str(report), str(cli), "records", "push",
                           "--record", str(record), "--database", conninfo],
                          capture_output=True, text=True)
    wall = time.monotonic() - start
    fields = {}
    for line in report.read_text().splitlines():
        key, _, value = line.strip().rpartition(": ")
        fields[key] = value
    return {"exit": done.returncode, "wall_s": round(wall, 2),
            "max_rss_mb": round(int(fields["Maximum resident set size (kbytes)"]) / 1024, 1),
            "stderr": done.stderr.strip().splitlines()[-1:]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="a Release build folder")
    parser.add_argument("--size-mb", type=int, default=1024, help="size of the backlog")
    parser.add_argument("--out", type=Path, default=None,
                        help="results JSON (default bench/backlog-results.json)")
    args = parser.parse_args()
    cli = args.build.resolve() / "src/cli/qx4400-cli"
    if not cli.exists():
        sys.exit(f"bench: {cli} is missing; build with the bench preset first")

    with tempfile.TemporaryDirectory(prefix="qx4400-backlog.") as folder:
        work = Path(folder)
        record = work / "units.jsonl"
        print(f"bench: writing a {args.size_mb} MB backlog", file=sys.stderr)
        lines, size = make_backlog(record, args.size_mb << 20)
        runs = {"nothing sent": push(cli, record, work, "start")}
        # The place kept before the last line, as a station leaves it.
        ino = record.stat().st_ino
        last = len(LINE.format(id=unit_id(lines - 1), seq=lines))
        (work / "units.jsonl.sent").write_text(f"{size - last:020d} {ino:020d}\n")
        runs["place near the end"] = push(cli, record, work, "end")

    rows = []
    ok = True
    for what, r in runs.items():
        fits = r["exit"] == 1 and r["max_rss_mb"] <= TARGETS["push_rss_mb"]
        ok = ok and fits
        rows.append(f"records push, {what:<20} {r['max_rss_mb']:7.1f} MB  "
                    f"<= {TARGETS['push_rss_mb']:.0f} MB  {r['wall_s']:6.2f} s  "
                    f"{'ok' if fits else 'MISSED'}  ({' '.join(r['stderr'])})")
    print(f"backlog: {lines} records, {size / (1 << 20):.0f} MB, database unreachable")
    print("\n".join(rows))
    print("all targets hold" if ok else "SOME TARGETS MISSED")
    out = args.out or Path(__file__).resolve().parent / "backlog-results.json"
    out.write_text(json.dumps({"targets": TARGETS, "records": lines, "bytes": size,
                               "runs": runs, "all_targets_hold": ok}, indent=2) + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
