#!/usr/bin/env python3
"""Runs one command with its output discarded and prints "wall cpu peak_rss_kib": wall and CPU
(user + system) seconds to the microsecond, from the clock and from the kernel's accounting of
the command, and the command's peak resident set as GNU time reports it (a fork of this script
would count Python's own pages). Exits with the command's status."""
import os
import subprocess
import sys
import tempfile
import time

with tempfile.NamedTemporaryFile("r", suffix=".rss") as rss:
    start = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + sys.argv[1:],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The rusage of the time process holds the command's, which it waited for.
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    lines = [line for line in rss.read().split() if line.isdigit()]
peak = lines[-1] if lines else "0"
print(f"{wall:.6f} {usage.ru_utime + usage.ru_stime:.6f} {peak}")
sys.exit(os.waitstatus_to_exitcode(status))
