#!/usr/bin/env python3
"""Peak memory of qx4400-cli bundle inspect on hostile bundles; run it through scripts/bench.

Builds nothing: it takes qx4400-cli of a build (--build), writes bundles that are
small on disk and large when unpacked (zero-filled or text-filled entries before
and after the manifest, a deep or a long manifest, a long pax header) and a good
bundle for comparison, and measures the peak resident memory of
`qx4400-cli bundle inspect` on each with /usr/bin/time -v. Every hostile bundle
must be refused, and every run must stay under 64 MB.
Prints a table and writes the results as JSON.
"""

import argparse
import gzip
import hashlib
import io
import json
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

TARGET_RSS_MB = 64.0
MIB = 1 << 20


def time_v(path):
    fields = {}
    for line in Path(path).read_text().splitlines():
        key, _, value = line.strip().rpartition(": ")
        fields[key] = value
    return int(fields["Maximum resident set size (kbytes)"])


class Filled(io.RawIOBase):
    """size bytes of one value, read without holding them."""

    def __init__(self, size, byte):
        self.left, self.byte = size, byte

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = self.byte * n
        self.left -= n
        return n


def pack(path, entries, pax_headers=None):
    """entries: (name, bytes) or (name, size, fill byte); gzip-compressed tar."""
    with gzip.open(path, "wb", compresslevel=9) as raw, \
            tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for entry in entries:
            info = tarfile.TarInfo(entry[0])
            info.mode = 0o644
            info.mtime = int(time.time())
            if pax_headers and entry is entries[-1]:
                info.pax_headers = pax_headers
            if len(entry) == 2:
                info.size = len(entry[1])
                tar.addfile(info, io.BytesIO(entry[1]))
            else:
                info.size = entry[1]
                tar.addfile(info, io.BufferedReader(Filled(entry[1], entry[2])))


def manifest(images, release="bench"):
    """A manifest listing images: (slot, file, version, text)."""
    return json.dumps({
        "format": "qx4400-firmware-bundle/1", "product": "QX4400", "release": release,
        "images": [{"slot": slot, "file": file, "version": version,
                    "sha256": hashlib.sha256(text).hexdigest()}
                   for slot, file, version, text in images]}).encode()


def bundles(root, work):
    """(name, path) for every case."""
    firmware = root / "resources/firmware"
    good = [("atmega-v1", "atmega-v1.hex", "1.5.7", (firmware / "136.hex").read_bytes()),
            ("dsp-v1", "dsp-v1.hex", "2.4.c", (firmware / "135.hex").read_bytes())]
    zeros = [(slot, file, version, b"\0" * (8 * MIB)) for slot, file, version, _ in good]
    cases = []

    def case(name, entries, pax_headers=None):
        path = work / f"case{len(cases)}.qxfw"
        pack(path, entries, pax_headers)
        cases.append((name, path))

    case("good bundle, for comparison",
         [("manifest.json", manifest(good))] + [(f, t) for _, f, _, t in good])
    case("32 zero-filled 8 MiB entries, no manifest",
         [(f"z{i}.hex", 8 * MIB - 512, b"\0") for i in range(32)])
    case("listed zero-filled 8 MiB images, right SHA-256",
         [("manifest.json", manifest(zeros))] + [(f, 8 * MIB, b"\0") for _, f, _, _ in zeros])
    case("31 text-filled 8 MiB entries before the manifest",
         [(f"t{i}.hex", 8 * MIB - 512, b"0") for i in range(31)] +
         [("manifest.json", manifest(good))])
    case("29 unlisted text-filled 8 MiB entries after the manifest",
         [("manifest.json", manifest(good))] + [(f, t) for _, f, _, t in good] +
         [(f"t{i}.hex", 8 * MIB - 512, b"0") for i in range(29)])
    case("manifest of 1 MiB nested arrays",
         [("manifest.json", b"[" * (MIB - 1024))] + [(f, t) for _, f, _, t in good])
    case("manifest of 1 MiB short strings",
         [("manifest.json", b"[" + b'"",' * (MIB // 3 - 400) + b'""]')] +
         [(f, t) for _, f, _, t in good])
    case("pax header of 32 MiB",
         [("manifest.json", manifest(good))] + [(f, t) for _, f, _, t in good],
         pax_headers={"comment": "x" * (32 * MIB)})
    return cases


def inspect(cli, path, work):
    timing = work / (path.stem + ".time")
    run = subprocess.run(["/usr/bin/time", "-v", "-o", str(timing), str(cli), "bundle", "inspect",
                          str(path)],
                         capture_output=True, text=True, errors="replace", timeout=120)
    last = run.stderr.strip().splitlines()[-1] if run.stderr.strip() else ""
    reason = last.split(f"{path}: ", 1)[-1]
    return run.returncode, time_v(timing), reason


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="a build folder")
    parser.add_argument("--out", type=Path, default=None,
                        help="results JSON (default bench/bundle_memory.json)")
    args = parser.parse_args()
    root = Path(__file__).resolve().parent.parent
    cli = args.build.resolve() / "src/cli/qx4400-cli"
    if not cli.exists():
        sys.exit(f"bench: {cli} is missing; build first")
    if not shutil.which("/usr/bin/time"):
        sys.exit("bench: /usr/bin/time is missing; run scripts/install-deps --bench")

    work = Path(tempfile.mkdtemp(prefix="qx4400-bundle-bench."))
    rows, figures = [], []
    try:
        for name, path in bundles(root, work):
            code, rss_kb, reason = inspect(cli, path, work)
            rss_mb = rss_kb / 1024
            # Unsigned, the good bundle is refused too, after every entry was read.
            ok = rss_mb < TARGET_RSS_MB and code == 2
            figures.append({"case": name, "bundle_bytes": path.stat().st_size, "exit": code,
                            "peak_rss_mb": rss_mb, "target_mb": TARGET_RSS_MB, "pass": ok,
                            "refusal": reason})
            rows.append((name, f"{path.stat().st_size / 1024:.0f} KB", f"{rss_mb:.1f} MB",
                         f"< {TARGET_RSS_MB:.0f} MB", "ok" if ok else "MISSED", reason))
    finally:
        shutil.rmtree(work)

    head = ("bundle", "on disk", "peak RSS", "target", "", "refusal")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    print("qx4400-cli bundle inspect on hostile bundles")
    print("  ".join(h.ljust(w) for h, w in zip(head, widths + [0])).rstrip())
    print("  ".join("-" * w for w in widths + [7]))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths + [0])).rstrip())
    ok = all(f["pass"] for f in figures)
    print("all targets hold" if ok else "SOME TARGETS MISSED")
    out = args.out or root / "bench/bundle_memory.json"
    out.write_text(json.dumps({"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
                               "target_rss_mb": TARGET_RSS_MB, "all_targets_hold": ok,
                               "figures": figures}, indent=2) + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
