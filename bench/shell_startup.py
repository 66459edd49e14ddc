"""Start-to-shown time and idle memory of the program under Xvfb.

    python3 bench/shell_startup.py build/tests/e2e/zephyr-cast-e2e [runs]

Start-to-shown: from starting the process until its window is mapped (the page has shown it).
Idle memory: 5 s after that, the resident memory of the program and of its WebKit helper
processes (web, network), from /proc."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Desktop, Window, wait_for  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    children = [int(p) for p in out.split()]
    return children + [d for c in children for d in descendants(c)]


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def main():
    app = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    shown, memory = [], []
    for run in range(runs):
        desktop = Desktop()
        try:
            started = time.monotonic()
            process = desktop.spawn([app])
            window = Window(desktop, process.pid)
            wait_for("the window", window.mapped, timeout=60, interval=0.01)
            shown.append(time.monotonic() - started)
            time.sleep(5)
            parts = {name(p): rss_kib(p) for p in [process.pid] + descendants(process.pid)}
            memory.append(parts)
            print(f"run {run + 1}: shown after {shown[-1] * 1000:.0f} ms, RSS KiB {parts}")
        finally:
            desktop.close()
    print(f"start-to-shown: median {statistics.median(shown) * 1000:.0f} ms, "
          f"min {min(shown) * 1000:.0f} ms, max {max(shown) * 1000:.0f} ms")
    totals = [sum(m.values()) for m in memory]
    print(f"idle RSS, program and WebKit processes: median {statistics.median(totals) / 1024:.1f}"
          f" MiB")


if __name__ == "__main__":
    main()
