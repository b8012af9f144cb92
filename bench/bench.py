#!/usr/bin/env python3
"""Measures the loader against its performance targets; run it through scripts/bench.

Builds nothing: it takes the binaries of a Release build (--build) and
  1. counts the wire bytes of a full Automatic Update of each generation, in the
     simulator and from the protocol (qx4400-wirecount), which must be equal;
  2. times full runs of qx4400-cli against qx4400-sim --baud 115200 (median of
     --runs) against the line-rate bound;
  3. takes the page turnaround from the simulator, the CPU time and peak memory
     of both programs from /usr/bin/time -v;
  4. programs 1, 8, 16 and 32 paced simulators at once from one qx4400-cli, the
     loader pinned to two cores and the simulators to the others (--ports), with
     the context switches per exchange, and with --counters (perf, root) the
     hand-overs, queued calls, mallocs and system calls behind them;
  5. runs the Google Benchmarks of the loader and the codecs, and objcopy on the
     same texts and on a large generated text for its per-MB cost.
Prints a table with every figure beside its target and writes the results as JSON.
"""

import argparse
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BAUD = 115200
BYTE_S = 10 / BAUD  # 8N1: ten bit times a byte, 86.81 us at 115200 baud
PAUSE_S = 5.0  # the host's pause between the ATmega and the DSP/ARM stage
FINISH_MS = 1500  # the simulated DSP/ARM programming itself after its end marker
SLOTS = (135, 136, 137, 138)
STAGES = {1: ("idle", "atmega", "dsp"), 2: ("idle", "atmega", "arm")}

TARGETS = {
    "efficiency": 1.05, "efficiency_goal": 1.02,
    "turnaround_median_us": 2 * BYTE_S * 1e6,  # two byte times, 173.6 us
    "cpu_core": 0.10, "cpu_core_goal": 0.05,
    "loader_vs_objcopy": 4.0,
    "rss_cli_mb": 20.0, "rss_sim_mb": 8.0,
    # Ports at once, one qx4400-cli: wall time over the slowest device's bound,
    # by the number of ports (the goal where there is one).
    "many_efficiency": {"1": 1.02, "8": 1.03, "16": 1.05, "32": 1.05},
    "many_efficiency_goal": {"32": 1.03},
    "many_cpu_core_per_port": 0.02,
    "many_rss_base_mb": 20.0, "many_rss_per_port_mb": 1.0,
}
# One Automatic Update behind each simulated USB serial adapter (qx4400-sim --adapter): FTDI at
# its default 16 ms latency timer and at 1 ms, CP210x, CH340, a CDC-ACM device.
ADAPTERS = ("ftdi", "ftdi:1", "cp210x", "ch340", "cdc-acm")
# One qx4400-cli with this many --port, the generations taking turns.
MANY_PORTS = (1, 8, 16, 32)
LOADER_CPUS = 2  # the loader is pinned to this many cores, the simulators to the others


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def time_v(path):
    """The fields of a /usr/bin/time -v report."""
    fields = {}
    for line in Path(path).read_text().splitlines():
        key, _, value = line.strip().rpartition(": ")
        fields[key] = value
    return {
        "user_s": float(fields["User time (seconds)"]),
        "sys_s": float(fields["System time (seconds)"]),
        "max_rss_kb": int(fields["Maximum resident set size (kbytes)"]),
        "voluntary_switches": int(fields["Voluntary context switches"]),
        "involuntary_switches": int(fields["Involuntary context switches"]),
    }


def environment(root):
    def git(*args):
        try:
            return run(["git", "-C", str(root), *args]).stdout.strip()
        except (subprocess.CalledProcessError, FileNotFoundError):
            return ""
    return {
        "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "commit": git("rev-parse", "--short", "HEAD"),
        "dirty": bool(git("status", "--porcelain", "--untracked-files=no")),
        "kernel": platform.release(),
        "cpus": os.cpu_count(),
        "load_average_start": os.getloadavg()[0],
    }


# ---------------------------------------------------------------- full runs

def programming_run(bins, generation, work, adapter=None):
    """One Automatic Update through qx4400-cli against the paced simulator, behind a simulated
    USB serial adapter when one is named (the record then gives the loader's exchange delay)."""
    ports = work / "ports"
    dump = work / "dump"
    ports.mkdir(parents=True)
    sim = subprocess.Popen(
        ["/usr/bin/time", "-v", "-o", str(work / "sim.time"), str(bins["sim"]),
         "--generation", str(generation), "--baud", str(BAUD), "--finish-ms", str(FINISH_MS),
         "--link", str(ports / "COM1"), "--dump", str(dump), "--runs", "1",
         *(["--adapter", adapter] if adapter else [])],
        stdout=subprocess.DEVNULL, stderr=open(work / "sim.log", "w"))
    try:
        deadline = time.monotonic() + 10
        while not (ports / "COM1").exists():
            if time.monotonic() > deadline or sim.poll() is not None:
                raise RuntimeError("the simulator did not start: " + (work / "sim.log").read_text())
            time.sleep(0.01)
        env = dict(os.environ, QX4400_PORTS_DIR=str(ports))
        start = time.monotonic()
        cli = subprocess.run(
            ["/usr/bin/time", "-v", "-o", str(work / "cli.time"), str(bins["cli"]),
             "program", "--port", "COM1",
             *(["--record", str(work / "unit.jsonl")] if adapter else [])],
            stdout=open(work / "cli.out", "w"), stderr=open(work / "cli.err", "w"), env=env,
            timeout=120)
        wall = time.monotonic() - start
        sim.wait(timeout=30)
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
            sim.wait()
    if cli.returncode != 0 or "Successful." not in (work / "cli.out").read_text():
        raise RuntimeError(f"generation {generation}: the run failed (exit {cli.returncode}); "
                           f"see {work}")
    summary = json.loads((dump / "summary.json").read_text())
    cli_time, sim_time = time_v(work / "cli.time"), time_v(work / "sim.time")
    return {
        "wall_s": wall,
        "cpu_core": (cli_time["user_s"] + cli_time["sys_s"]) / wall,
        "rss_cli_kb": cli_time["max_rss_kb"],
        "rss_sim_kb": sim_time["max_rss_kb"],
        "wire": {k: summary["wireBytes"][k] for k in STAGES[generation]},
        "turnaround_us": {"count": summary["turnaroundMs"]["count"],
                          "median": summary["turnaroundMs"]["median"] * 1000,
                          "p99": summary["turnaroundMs"]["p99"] * 1000},
        "line_late_us": {"median": summary["lineLateMs"]["median"] * 1000,
                         "p99": summary["lineLateMs"]["p99"] * 1000},
        "resends": summary["answers"]["repeated"] + summary["answers"]["otherPage"],
        **({"exchange_delay_ms": json.loads((work / "unit.jsonl").read_text().splitlines()[-1])
            ["link"]["exchange_delay_ms"]} if adapter else {}),
    }


def bounds(expected):
    """Each generation's line-rate bound and wire bytes."""
    results = {}
    for generation in (1, 2):
        exp = expected[str(generation)]
        wire_total = sum(exp[k]["in"] + exp[k]["out"] for k in STAGES[generation])
        # The ATmega end marker crosses the line while the pause runs: counted once.
        bound = (wire_total - exp["atmegaEndMarker"]) * BYTE_S + PAUSE_S + FINISH_MS / 1000
        results[generation] = {"bound_s": bound, "wire_total": wire_total}
    return results


def line_rate(bins, expected, runs, work):
    results = bounds(expected)
    for generation in (1, 2):
        samples = []
        for i in range(runs):
            r = programming_run(bins, generation, work / f"gen{generation}-run{i + 1}")
            print(f"  generation {generation}, run {i + 1}: {r['wall_s']:.3f} s", file=sys.stderr)
            samples.append(r)
        results[generation]["runs"] = samples
    return results


def adapter_table(bins, rates, work):
    """One Automatic Update of each generation behind each adapter model."""
    rows = []
    for model in ADAPTERS:
        for generation in (1, 2):
            r = programming_run(bins, generation,
                                work / f"adapter-{model.replace(':', '-')}-gen{generation}", model)
            bound = rates[generation]["bound_s"]
            print(f"  {model}, generation {generation}: {r['wall_s']:.3f} s", file=sys.stderr)
            rows.append({"adapter": model, "generation": generation, "wall_s": r["wall_s"],
                         "bound_s": bound, "over_bound": r["wall_s"] / bound,
                         "exchange_delay_ms": r["exchange_delay_ms"], "resends": r["resends"]})
    return rows


def cpu_split():
    """The cores for the loader and for the simulators: the loader on the first
    two this process may use, the simulators on the rest. With no core left
    over, the simulators share the loader's."""
    cpus = sorted(os.sched_getaffinity(0))
    loader = cpus[:LOADER_CPUS]
    return loader, cpus[LOADER_CPUS:] or loader


def cpu_list(cpus):
    """taskset's form: 0,1 or 2-14."""
    contiguous = len(cpus) > 2 and cpus[-1] - cpus[0] == len(cpus) - 1
    return f"{cpus[0]}-{cpus[-1]}" if contiguous else ",".join(map(str, cpus))


# Functions counted with --counters: a hand-over of received bytes to the UI
# thread, and a queued call that reaches the UI thread to run them.
COUNTED = {"handover": "_ZN11CSerialPort4PostEmb", "ui_call": "_ZN10QtUiThread9RunQueuedEv"}


class Counters:
    """perf stat over qx4400-cli with uprobes on malloc and COUNTED (root)."""
    GROUP = "qxbench"

    def __init__(self, cli, work):
        self.work = work
        libc = re.search(r"(/\S*/libc\.so\.6)", run(["ldd", str(cli)]).stdout).group(1)
        self.drop()
        probes = [(libc, "malloc", "malloc"),
                  *((str(cli), name, symbol) for name, symbol in COUNTED.items())]
        for binary, name, symbol in probes:
            run(["perf", "probe", "-q", "-x", binary, "--no-demangle",
                 "-a", f"{self.GROUP}:{self.GROUP}_{name}={symbol}"])
        self.events = ["context-switches", "raw_syscalls:sys_enter",
                       *(f"{self.GROUP}:{self.GROUP}_{name}" for _, name, _ in probes)]

    @staticmethod
    def drop():
        subprocess.run(["perf", "probe", "-q", "-d", f"{Counters.GROUP}:*"], capture_output=True)

    def wrap(self, label):
        return ["perf", "stat", "-x", ",", "-o", str(self.work / f"{label}.perf"),
                "-e", ",".join(self.events), "--"]

    def read(self, label):
        counts = {}
        for line in (self.work / f"{label}.perf").read_text().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2].split(":")[-1].removeprefix(self.GROUP + "_")] = int(fields[0])
        return counts


def many_ports(bins, rates, count, work, counters=None):
    """count paced simulators programmed by one qx4400-cli with count --port,
    the loader and the simulators pinned apart (see cpu_split)."""
    loader_cpus, sim_cpus = cpu_split()
    pin_loader = ["taskset", "-c", cpu_list(loader_cpus)]
    pin_sims = ["taskset", "-c", cpu_list(sim_cpus)]
    folder = work / f"many{count}"
    ports = folder / "ports"
    ports.mkdir(parents=True)
    generations = [1 if i % 2 == 0 else 2 for i in range(count)]
    load = os.getloadavg()[0]
    sims = []
    try:
        for i, generation in enumerate(generations):
            sims.append(subprocess.Popen(
                [*pin_sims, str(bins["sim"]), "--generation", str(generation), "--baud", str(BAUD),
                 "--finish-ms", str(FINISH_MS), "--link", str(ports / f"COM{i + 1}"),
                 "--dump", str(folder / f"dump{i + 1}"), "--runs", "1"],
                stdout=subprocess.DEVNULL, stderr=open(folder / f"sim{i + 1}.log", "w")))
        deadline = time.monotonic() + 10
        while not all((ports / f"COM{i + 1}").exists() for i in range(count)):
            if time.monotonic() > deadline:
                raise RuntimeError("the simulators did not start")
            time.sleep(0.01)
        env = dict(os.environ, QX4400_PORTS_DIR=str(ports))
        args = [a for i in range(count) for a in ("--port", f"COM{i + 1}")]
        start = time.monotonic()
        cli = subprocess.run(
            [*pin_loader, "/usr/bin/time", "-v", "-o", str(folder / "cli.time"),
             *(counters.wrap(f"many{count}") if counters else []), str(bins["cli"]),
             "program", *args],
            stdout=open(folder / "cli.out", "w"), stderr=open(folder / "cli.err", "w"),
            env=env, timeout=180)
        wall = time.monotonic() - start
        for sim in sims:
            sim.wait(timeout=30)
    finally:
        for sim in sims:
            if sim.poll() is None:
                sim.send_signal(signal.SIGTERM)
                sim.wait()
    if cli.returncode != 0:
        raise RuntimeError(f"{count} ports: the runs failed (exit {cli.returncode}); see {folder}")
    cli_time = time_v(folder / "cli.time")
    slowest = max(rates[g]["bound_s"] for g in set(generations))
    # Where the time goes, seen from each device: its page turnaround and
    # how late its own reply bytes went out; and from the loader: how often
    # its threads gave the processor up (a wake-up each) per exchange.
    summaries = [json.loads((folder / f"dump{i + 1}" / "summary.json").read_text())
                 for i in range(count)]
    turnaround_med = statistics.median(s["turnaroundMs"]["median"] * 1000 for s in summaries)
    turnaround_p99 = statistics.median(s["turnaroundMs"]["p99"] * 1000 for s in summaries)
    late_med = statistics.median(s["lineLateMs"]["median"] * 1000 for s in summaries)
    exchanges = sum(s["turnaroundMs"]["count"] for s in summaries)
    counted = {}
    if counters:
        c = counters.read(f"many{count}")
        handovers = c["handover"]
        counted = {"handovers_per_exchange": handovers / exchanges,
                   "per_handover": {"ui_calls": c["ui_call"] / handovers,
                                    "mallocs": c["malloc"] / handovers,
                                    "syscalls": c["sys_enter"] / handovers,
                                    "context_switches": c["context-switches"] / handovers}}
    return {
        **counted,
        "turnaround_median_us": turnaround_med,
        "turnaround_p99_us": turnaround_p99,
        "line_late_median_us": late_med,
        "exchanges_per_port": exchanges / count,
        "switches_per_exchange": cli_time["voluntary_switches"] / exchanges,
        "involuntary_switches_per_exchange": cli_time["involuntary_switches"] / exchanges,
        "ports": count,
        "loader_cpus": loader_cpus,
        "sim_cpus": sim_cpus,
        "shared_cpus": sim_cpus == loader_cpus,
        "load_average": load,
        "wall_s": wall,
        "slowest_bound_s": slowest,
        "efficiency": wall / slowest,
        "cpu_core_per_port": (cli_time["user_s"] + cli_time["sys_s"]) / wall / count,
        "rss_cli_kb": cli_time["max_rss_kb"],
    }


# ---------------------------------------------------------------- image loading

def google_benchmark(exe):
    out = run([str(exe), "--benchmark_format=json", "--benchmark_repetitions=5",
               "--benchmark_report_aggregates_only=true"]).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b
    return medians


def ns(b, field="real_time"):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b[field] * scale


def hex_record(count, address, kind, data):
    fields = [count, address >> 8, address & 0xFF, kind, *data]
    return ":" + "".join(f"{b:02X}" for b in fields) + f"{-sum(fields) & 0xFF:02X}\n"


def large_hex(path, data_bytes=4 << 20):
    rng = random.Random(4400)
    with open(path, "w") as f:
        for offset in range(0, data_bytes, 16):
            if offset % 0x10000 == 0:
                f.write(hex_record(2, 0, 4, [offset >> 24, (offset >> 16) & 0xFF]))
            f.write(hex_record(16, offset & 0xFFFF, 0, [rng.randrange(256) for _ in range(16)]))
        f.write(":00000001FF\n")


def objcopy_cpu_seconds(text, out, repeat):
    """objcopy's CPU time (user + system), best of repeat: other work on the
    machine does not count, as it does not in the Google Benchmark CPU time."""
    best = None
    for _ in range(repeat):
        proc = subprocess.Popen(["objcopy", "-I", "ihex", "-O", "binary", str(text), str(out)])
        _, status, usage = os.wait4(proc.pid, 0)
        if status != 0:
            raise RuntimeError(f"objcopy failed on {text}")
        cpu = usage.ru_utime + usage.ru_stime
        best = cpu if best is None else min(best, cpu)
    return best


def image_loading(bins, root, work):
    loader = google_benchmark(bins["bench_loader"])["BM_LoadBuiltinImages"]
    text_bytes = sum((root / "resources/firmware" / f"{s}.hex").stat().st_size for s in SLOTS)
    ours_s = ns(loader, "cpu_time") / 1e9
    big = work / "large.hex"
    large_hex(big)
    big_bytes = big.stat().st_size
    big_s = objcopy_cpu_seconds(big, work / "large.bin", 3)
    small = {s: objcopy_cpu_seconds(root / "resources/firmware" / f"{s}.hex", work / f"{s}.bin", 5)
             for s in SLOTS}
    ours_mbps = text_bytes / 1e6 / ours_s
    objcopy_mbps = big_bytes / 1e6 / big_s
    return {
        "text_bytes": text_bytes,
        "load_four_texts_us": ns(loader) / 1e3,
        "load_four_texts_cpu_us": ours_s * 1e6,
        "ours_mb_per_cpu_s": ours_mbps,
        "objcopy_large_text_bytes": big_bytes,
        "objcopy_large_cpu_s": big_s,
        "objcopy_mb_per_cpu_s": objcopy_mbps,
        "objcopy_cpu_ms_per_mb": big_s * 1e3 / (big_bytes / 1e6),
        "objcopy_four_texts_cpu_ms": {str(s): t * 1e3 for s, t in small.items()},
        "ratio": ours_mbps / objcopy_mbps,
    }


def wake_floor(bins):
    """What the machine charges for the steps of an exchange that are not the
    loader's: a byte through a pseudo-terminal and back, a thread's wake-up,
    on the loader's two cores."""
    loader, _ = cpu_split()
    cores = f"{loader[0]},{loader[-1]}"
    return json.loads(run([str(bins["wake_floor"]), "--cores", cores]).stdout)


def codecs(bins):
    marks = google_benchmark(bins["bench_codec"])
    out = {}
    for name, key in (("BM_EncodePageAnswer", "encode_page_answer"),
                      ("BM_DecodePageRequestByteByByte", "decode_page_request")):
        b = marks[name]
        out[key] = {"ns_per_frame": ns(b), "allocs_per_frame": b["allocs_per_frame"],
                    "wire_bytes_per_frame": b["wire_bytes_per_frame"]}
    return out


# ---------------------------------------------------------------- report

def check(ok):
    return "ok" if ok else "MISSED"


def report(env, expected, rates, manys, loading, codec, adapters=(), floor=None):
    rows = []  # (figure, generation, measured, target, verdict)
    figures = []

    def add(name, generation, measured, target, ok, data, goal_ok=None):
        """ok None: a figure shown for information, with no target."""
        verdict = "-" if ok is None else check(ok)
        if goal_ok is not None:
            verdict += ", goal met" if goal_ok else ", goal missed"
        rows.append((name, str(generation), measured, target, verdict))
        figures.append({"figure": name.strip(), "generation": generation, "measured": data,
                        "target": target, "pass": ok, **({} if goal_ok is None else {"goal": goal_ok})})

    for generation in (1, 2):
        rate = rates[generation]
        runs = rate["runs"]
        for stage in STAGES[generation]:
            exp = expected[str(generation)][stage]
            sims = [r["wire"][stage] for r in runs]
            equal = all(s["in"] == exp["in"] and s["out"] == exp["out"] for s in sims)
            odd = [s for s in sims if s["in"] != exp["in"] or s["out"] != exp["out"]]
            shown = f"{exp['in']}+{exp['out']}" + ("" if equal else
                                                   f", sim {odd[0]['in']}+{odd[0]['out']}")
            add(f"wire bytes {stage}, host+device", generation, shown,
                "sim = protocol, every run", equal,
                {"sim": sims, "computed": {"in": exp["in"], "out": exp["out"]}})
        resends = sum(r["resends"] for r in runs)
        add("repeated or stray page answers", generation, str(resends), "0", resends == 0,
            {"count": resends})

        walls = [r["wall_s"] for r in runs]
        wall = statistics.median(walls)
        eff = wall / rate["bound_s"]
        add("line-rate efficiency, median of %d" % len(runs), generation,
            f"{eff:.4f} ({wall:.2f} s / {rate['bound_s']:.2f} s)",
            f"<= {TARGETS['efficiency']} (goal {TARGETS['efficiency_goal']})",
            eff <= TARGETS["efficiency"],
            {"ratio": eff, "wall_s": walls, "bound_s": rate["bound_s"],
             "wire_bytes": rate["wire_total"]},
            goal_ok=eff <= TARGETS["efficiency_goal"])

        t_med = statistics.median(r["turnaround_us"]["median"] for r in runs)
        t_p99 = statistics.median(r["turnaround_us"]["p99"] for r in runs)
        add("page turnaround median / p99", generation, f"{t_med:.0f} us / {t_p99:.0f} us",
            f"median <= {TARGETS['turnaround_median_us']:.0f} us",
            t_med <= TARGETS["turnaround_median_us"],
            {"median_us": t_med, "p99_us": t_p99, "runs": [r["turnaround_us"] for r in runs]})
        late = statistics.median(r["line_late_us"]["median"] for r in runs)
        add("  simulator's reply bytes late, median", generation, f"{late:.0f} us",
            "", None, {"median_us": late,
                                              "runs": [r["line_late_us"] for r in runs]})

        cpu = statistics.median(r["cpu_core"] for r in runs)
        add("CPU of qx4400-cli per wall time", generation, f"{cpu:.3f} core",
            f"<= {TARGETS['cpu_core']:.2f} (goal {TARGETS['cpu_core_goal']:.2f})",
            cpu <= TARGETS["cpu_core"], {"core": cpu, "runs": [r["cpu_core"] for r in runs]},
            goal_ok=cpu <= TARGETS["cpu_core_goal"])

        rss_cli = max(r["rss_cli_kb"] for r in runs) / 1024
        rss_sim = max(r["rss_sim_kb"] for r in runs) / 1024
        add("peak RSS qx4400-cli / qx4400-sim", generation, f"{rss_cli:.1f} MB / {rss_sim:.1f} MB",
            f"<= {TARGETS['rss_cli_mb']:.0f} MB / <= {TARGETS['rss_sim_mb']:.0f} MB",
            rss_cli <= TARGETS["rss_cli_mb"] and rss_sim <= TARGETS["rss_sim_mb"],
            {"cli_mb": rss_cli, "sim_mb": rss_sim})

    for many in manys:
        n = many["ports"]
        key = str(n)
        where = (f"loader cpus {cpu_list(many['loader_cpus'])}, sims "
                 + ("sharing them" if many["shared_cpus"] else cpu_list(many["sim_cpus"])))
        limit = TARGETS["many_efficiency"].get(key, max(TARGETS["many_efficiency"].values()))
        goal = TARGETS["many_efficiency_goal"].get(key)
        add(f"{n} ports at once: wall / slowest bound", "1" if n == 1 else "1+2",
            f"{many['efficiency']:.4f} ({many['wall_s']:.2f} s / {many['slowest_bound_s']:.2f} s;"
            f" {where}, load {many['load_average']:.1f})",
            f"<= {limit}" + (f" (goal {goal})" if goal else ""), many["efficiency"] <= limit, many,
            goal_ok=None if goal is None else many["efficiency"] <= goal)
        add("  page turnaround median / p99, per device", "",
            f"{many['turnaround_median_us']:.0f} us / {many['turnaround_p99_us']:.0f} us", "", None,
            {"median_us": many["turnaround_median_us"], "p99_us": many["turnaround_p99_us"],
             "exchanges_per_port": many["exchanges_per_port"]})
        add("  simulators' reply bytes late, median", "",
            f"{many['line_late_median_us']:.0f} us", "", None,
            {"median_us": many["line_late_median_us"]})
        add("  qx4400-cli context switches per exchange, voluntary / not", "",
            f"{many['switches_per_exchange']:.2f} / {many['involuntary_switches_per_exchange']:.2f}",
            "", None, {"voluntary": many["switches_per_exchange"],
                       "involuntary": many["involuntary_switches_per_exchange"]})
        if "per_handover" in many:
            per = many["per_handover"]
            add("  hand-overs per exchange; per hand-over: UI calls, mallocs, syscalls, switches",
                "", f"{many['handovers_per_exchange']:.1f}; {per['ui_calls']:.2f}, "
                f"{per['mallocs']:.2f}, {per['syscalls']:.2f}, {per['context_switches']:.2f}",
                "", None, {k: many[k] for k in ("handovers_per_exchange", "per_handover")})
        # One port carries the whole process's wake-ups: the one-device target.
        cpu_limit = TARGETS["cpu_core"] if n == 1 else TARGETS["many_cpu_core_per_port"]
        add(f"  CPU per port", "",
            f"{many['cpu_core_per_port']:.4f} core", f"<= {cpu_limit:.2f}",
            many["cpu_core_per_port"] <= cpu_limit, {"core_per_port": many["cpu_core_per_port"]})
        rss_limit = TARGETS["many_rss_base_mb"] + TARGETS["many_rss_per_port_mb"] * n
        add(f"  peak RSS qx4400-cli", "",
            f"{many['rss_cli_kb'] / 1024:.1f} MB", f"<= {rss_limit:.0f} MB",
            many["rss_cli_kb"] / 1024 <= rss_limit, {"cli_mb": many["rss_cli_kb"] / 1024})

    for row in adapters:
        delay = row["exchange_delay_ms"]
        add(f"behind {row['adapter']}: wall / bound, a unit, exchange delay", row["generation"],
            f"{row['over_bound']:.2f}, {row['wall_s']:.1f} s, {delay['median']:.1f} ms",
            "no resend", row["resends"] == 0, row)

    add("building the firmware set (once per process)", "-",
        f"{loading['load_four_texts_us']:.0f} us, {loading['ours_mb_per_cpu_s']:.0f} MB/s", "", None,
        {k: loading[k] for k in ("load_four_texts_us", "ours_mb_per_cpu_s", "text_bytes")})
    add("  vs objcopy -I ihex -O binary, per MB of CPU", "-",
        f"{loading['ratio']:.1f}x ({loading['objcopy_mb_per_cpu_s']:.0f} MB/s)",
        f">= {TARGETS['loader_vs_objcopy']:.0f}x", loading["ratio"] >= TARGETS["loader_vs_objcopy"],
        loading)
    for key, name in (("encode_page_answer", "encode a page answer"),
                      ("decode_page_request", "page request byte by byte, receive path")):
        c = codec[key]
        add(name, "-", f"{c['ns_per_frame']:.0f} ns/frame, {c['allocs_per_frame']:g} allocs",
            "", None, c)

    if floor:
        for key, name in (("pty_round_trip_across_cores", "machine: a byte through a pty and back, two cores"),
                          ("pty_round_trip_one_core", "machine: a byte through a pty and back, one core"),
                          ("eventfd_wake_across_cores", "machine: a thread's wake-up, across cores"),
                          ("eventfd_wake_one_core", "machine: a thread's wake-up, on its own core")):
            f = floor[key]
            add(name, "-", f"{f['median_us']:.0f} us (p90 {f['p90_us']:.0f} us)", "", None, f)

    head = ("figure", "gen", "measured", "target", "")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(4)]
    lines = [f"QX4400 benchmarks: commit {env['commit']}{' (modified)' if env['dirty'] else ''}, "
             f"{env['cpus']} CPUs, kernel {env['kernel']}, load {env['load_average_start']:.2f} "
             f"at start, {env['date']}"]
    lines.append("  ".join(h.ljust(w) for h, w in zip(head, widths + [0])).rstrip())
    lines.append("  ".join("-" * w for w in widths + [6]))
    for r in rows:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths + [0])).rstrip())
    ok = all(f["pass"] is not False for f in figures)
    lines.append(f"bound: wire bytes x {BYTE_S * 1e6:.2f} us (8N1 at {BAUD} baud) + {PAUSE_S:g} s pause"
                 f" + {FINISH_MS / 1000:g} s simulated DSP/ARM programming; the ATmega end marker"
                 " crosses the line during the pause")
    lines.append("turnaround: last byte of a page request to first byte of its answer, the request"
                 " arriving byte by byte at line rate; the simulator's own wake-up lateness is in"
                 " the wall time, not in the bound")
    lines.append("behind an adapter: qx4400-sim --adapter MODEL; wall time over the same bound;"
                 " exchange delay: the loader's median from its answer to the device's next"
                 " request, less both frames' wire time (the record's link.exchange_delay_ms)")
    lines.append("receive path: the dialog decoding a page request fed byte by byte and queueing"
                 " its answer; allocations per frame counted")
    lines.append("all targets hold" if ok else "SOME TARGETS MISSED")
    return "\n".join(lines), figures, ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="a Release build folder")
    parser.add_argument("--runs", type=int, default=3, help="full runs per generation")
    parser.add_argument("--ports", type=lambda v: [int(n) for n in v.split(",")],
                        default=list(MANY_PORTS),
                        help="the rows of ports at once, such as 1,8 (default %(default)s)")
    parser.add_argument("--ports-only", action="store_true",
                        help="only the rows of ports at once, printed; no results file")
    parser.add_argument("--counters", action="store_true",
                        help="count hand-overs, the UI thread's queued calls, mallocs, system calls"
                        " and context switches of qx4400-cli in the rows of ports (perf, root)")
    parser.add_argument("--adapters-only", action="store_true",
                        help="only the adapter rows (one Automatic Update per adapter model and"
                        " generation), printed; no results file")
    parser.add_argument("--out", type=Path, default=None, help="results JSON (default bench/results.json)")
    args = parser.parse_args()

    root = Path(__file__).resolve().parent.parent
    build = args.build.resolve()
    bins = {"cli": build / "src/cli/qx4400-cli", "sim": build / "src/sim/qx4400-sim",
            "wirecount": build / "bench/qx4400-wirecount",
            "bench_loader": build / "bench/bench_loader", "bench_codec": build / "bench/bench_codec",
            "wake_floor": build / "bench/bench_wake_floor"}
    for name, path in bins.items():
        if not path.exists():
            sys.exit(f"bench: {path} is missing; build with the bench preset first")
    for tool in ("objcopy", "/usr/bin/time", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing; run scripts/install-deps --bench")

    env = environment(root)
    if env["load_average_start"] > 1.0:
        print(f"bench: load average {env['load_average_start']:.2f}: other work competes for "
              "the CPUs and the timings will show it", file=sys.stderr)
    work = Path(tempfile.mkdtemp(prefix="qx4400-bench."))
    try:
        expected = json.loads(run([str(bins["wirecount"])]).stdout)
        counters = Counters(bins["cli"], work) if args.counters else None
        if args.ports_only:
            for count in args.ports:
                many = many_ports(bins, bounds(expected), count, work, counters)
                print(json.dumps({k: v for k, v in many.items()
                                  if k not in ("loader_cpus", "sim_cpus", "shared_cpus")}))
            shutil.rmtree(work)
            return 0
        if args.adapters_only:
            for row in adapter_table(bins, bounds(expected), work):
                print(json.dumps(row))
            shutil.rmtree(work)
            return 0
        print("bench: line-rate runs", file=sys.stderr)
        rates = line_rate(bins, expected, args.runs, work)
        print("bench: behind USB serial adapters", file=sys.stderr)
        adapters = adapter_table(bins, rates, work)
        manys = []
        for count in args.ports:
            print(f"bench: {count} ports at once", file=sys.stderr)
            manys.append(many_ports(bins, rates, count, work, counters))
        print("bench: image loading and codecs", file=sys.stderr)
        loading = image_loading(bins, root, work)
        codec = codecs(bins)
        floor = wake_floor(bins)
    except Exception:
        print(f"bench: the work folder {work} is kept", file=sys.stderr)
        raise
    finally:
        if args.counters:
            Counters.drop()
    shutil.rmtree(work)
    env["load_average_end"] = os.getloadavg()[0]

    table, figures, ok = report(env, expected, rates, manys, loading, codec, adapters, floor)
    print(table)
    out = args.out or root / "bench/results.json"
    out.write_text(json.dumps({"environment": env, "targets": TARGETS, "all_targets_hold": ok,
                               "figures": figures, "expected_wire_bytes": expected,
                               "runs": {str(g): r for g, r in rates.items()},
                               "many_ports": manys, "adapters": adapters}, indent=2) + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
