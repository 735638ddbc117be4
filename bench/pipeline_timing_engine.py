#!/usr/bin/python3
"""The real engine with a stopwatch: engine/worker.py, unchanged, with each request's
handling timed inside the engine process.

Run in place of worker.py (the benchmark links it as worker.py in a folder of its own).
KELPA_BENCH_ENGINE_DIR names the real engine folder; one line per request,
{"method", "seconds"}, is appended to the file KELPA_BENCH_TIMINGS. The time covers the
handler only: reading the request line and writing the reply are not in it.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.environ["KELPA_BENCH_ENGINE_DIR"])

import worker  # noqa: E402

TIMINGS = os.environ["KELPA_BENCH_TIMINGS"]
handle = worker.handle


def timed_handle(line):
    started = time.perf_counter()
    reply = handle(line)
    seconds = time.perf_counter() - started
    try:
        method = json.loads(line).get("method")
    except ValueError:
        method = None
    with open(TIMINGS, "a", encoding="utf-8") as file:
        file.write(json.dumps({"method": method, "seconds": seconds}) + "\n")
    return reply


worker.handle = timed_handle

if __name__ == "__main__":
    sys.exit(worker.main(sys.argv[1:]))
