"""Start-up, idle CPU and memory of the program with the real page against the program with the
small e2e test page (the shell's own floor), both under Xvfb, started in turn.

    python3 bench/shell_startup.py [--runs N] [REAL_PROGRAM SMALL_PROGRAM]

(defaults: build/zephyr-cast and build/tests/e2e/zephyr-cast-e2e, with the service stand-in
build/tools/service_standin/zc-service-standin). Each program keeps its own display, folders and
stand-in for the whole run; a first start, not counted, installs the helper programs as a user's
first start does. Then the two programs start in turn, N times each, and each start gives:

- start-to-shown: from starting the process until its window is mapped (the page has shown it);
- idle CPU: the CPU seconds that the program and its WebKit processes use 15 to 25 s after start;
- web process memory 12 s after start: RSS and PSS of the WebKit web process, from /proc.

The real page's medians are printed against the small page's, with the load average."""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import START_UP_CHECKED, Desktop, Driver, Window, wait_for  # noqa: E402

MEMORY_AT = 12.0
IDLE_FROM, IDLE_TO = 15.0, 25.0
TICKS = os.sysconf("SC_CLK_TCK")
GOALS = {"shown": 1.10, "idle": 0.10, "memory": 60.0}


def descendants(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    children = [int(p) for p in out.split()]
    return children + [d for c in children for d in descendants(c)]


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def cpu_seconds(pid):
    """User and system time of a process; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_pss_mib(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss"):
                values[key] = int(rest.split()[0]) / 1024
    return values["Rss"], values["Pss"]


def web_process(pid):
    return next((p for p in descendants(pid) if name(p).startswith("WebKitWebProces")), None)


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_until(started, offset):
    wait_for(f"{offset} s after start", lambda: time.monotonic() - started >= offset,
             timeout=offset + 5, interval=0.02)


def measure(desktop, program):
    """One start of the program: answers its figures."""
    started = time.monotonic()
    process = desktop.spawn([program])
    try:
        wait_for("the window", Window(desktop, process.pid).mapped, timeout=60, interval=0.01)
        shown = time.monotonic() - started
        wait_until(started, MEMORY_AT)
        web = web_process(process.pid)
        rss, pss = rss_pss_mib(web)
        wait_until(started, IDLE_FROM)
        pids = [process.pid] + descendants(process.pid)
        before = sum(cpu_seconds(p) for p in pids)
        wait_until(started, IDLE_TO)
        idle = sum(cpu_seconds(p) for p in pids) - before
        return {"shown": shown, "idle": idle, "rss": rss, "pss": pss, "load": load()}
    finally:
        process.terminate()
        process.wait(timeout=30)


def first_start(desktop, program, checked):
    """The uncounted first start, through WebDriver: it ends once the page answers `checked`
    (the real page has installed the helper programs from the stand-in)."""
    driver = Driver(desktop, app=program)
    try:
        wait_for("the first start", lambda: driver.execute(checked), timeout=120)
    finally:
        driver.quit()


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("programs", nargs="*", default=[
        os.path.join(ROOT, "build", "zephyr-cast"),
        os.path.join(ROOT, "build", "tests", "e2e", "zephyr-cast-e2e")])
    args = parser.parse_args()
    real, small = (os.path.abspath(p) for p in args.programs)
    harness.STANDIN = os.environ.get("ZC_E2E_STANDIN") or os.path.join(
        ROOT, "build", "tools", "service_standin", "zc-service-standin")

    programs = {"real page": real, "small page": small}
    checked = {"real page": START_UP_CHECKED,
               "small page": "return document.readyState === 'complete';"}
    desktops = {}
    try:
        for label, program in programs.items():
            desktops[label] = Desktop()
            desktops[label].start_service()
            first_start(desktops[label], program, checked[label])
        figures = {label: [] for label in programs}
        for run in range(args.runs):
            order = list(programs) if run % 2 == 0 else list(reversed(programs))
            for label in order:
                f = measure(desktops[label], programs[label])
                figures[label].append(f)
                print(f"run {run + 1} {label:10s}: shown after {f['shown'] * 1000:5.0f} ms, "
                      f"idle CPU {f['idle']:.2f} s per 10 s, web process RSS {f['rss']:.0f} MiB "
                      f"PSS {f['pss']:.0f} MiB, load {f['load']:.1f}", flush=True)
    finally:
        for desktop in desktops.values():
            desktop.close()

    for label, runs in figures.items():
        print(f"{label:10s} median: shown after {median(runs, 'shown') * 1000:.0f} ms, idle CPU "
              f"{median(runs, 'idle'):.2f} s per 10 s, web process RSS {median(runs, 'rss'):.0f} "
              f"MiB PSS {median(runs, 'pss'):.0f} MiB")
    r, s = figures["real page"], figures["small page"]
    shown = median(r, "shown") / median(s, "shown")
    idle = median(r, "idle")
    rss = median(r, "rss") - median(s, "rss")
    pss = median(r, "pss") - median(s, "pss")
    loads = [f["load"] for runs in figures.values() for f in runs]
    print(f"real page against small page: start-to-shown {shown:.2f} x (goal at most "
          f"{GOALS['shown']:.2f} x), idle CPU {idle:.2f} s per 10 s against "
          f"{median(s, 'idle'):.2f} s (goal at most {GOALS['idle']:.2f} s), idle CPU ratio "
          f"{idle / max(median(s, 'idle'), 0.01):.1f} x, web process RSS {rss:+.0f} MiB, "
          f"PSS {pss:+.0f} MiB (goal at most {GOALS['memory']:+.0f} MiB)")
    met = shown <= GOALS["shown"] and idle <= GOALS["idle"] and rss <= GOALS["memory"]
    print(f"load average {min(loads):.1f} to {max(loads):.1f}; goals "
          f"{'met' if met else 'not met'}")


if __name__ == "__main__":
    main()
