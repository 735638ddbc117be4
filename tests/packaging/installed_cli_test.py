#!/usr/bin/python3
"""The installed command harness against the installed engine, as a user runs it.

    /usr/bin/python3 installed_cli_test.py PREFIX SOURCE_DIR WORK_DIR

Starts PREFIX/bin/kelpa-ocr-cli with its own per-user folders in WORK_DIR, checks that it takes the
engine installed beside it, and recognises a generated Tibetan book page through a job, end to end:
submit_job, the job worker, the engine process, tesseract with its Tibetan model.
"""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path


def fail(message):
    raise SystemExit("FAILED: " + message)


class Harness:
    def __init__(self, program, env):
        self.process = subprocess.Popen([program, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, text=True, encoding="utf-8")

    def call(self, cmd, args=None, timeout=120):
        line = json.dumps({"cmd": cmd, "args": args or {}}, ensure_ascii=False)
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.process.stdout.readline()
            if not out:
                fail(f"the harness ended while {cmd} was asked")
            out = out.rstrip("\n")
            if out.startswith("OK "):
                return json.loads(out[3:])
            if out.startswith("ERR "):
                fail(f"{cmd}: {out}")
            print(out)
        fail(f"no answer to {cmd}")

    def close(self):
        self.process.stdin.close()
        return self.process.wait(timeout=30)


def main(prefix, source_dir, work_dir):
    shutil.rmtree(work_dir, ignore_errors=True)
    work_dir.mkdir(parents=True)
    program = prefix / "bin" / "kelpa-ocr-cli"
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("KELPA_OCR_") and key not in ("XDG_DATA_HOME", "HOME")}
    env.update(XDG_DATA_HOME=str(work_dir / "data"), HOME=str(work_dir / "home"), KELPA_OCR_API_PORT="0")

    version = subprocess.run([program, "--version"], capture_output=True, text=True, env=env)
    if version.returncode != 0 or not version.stdout.startswith("kelpa-ocr-cli "):
        fail(f"--version: {version.returncode} {version.stdout!r} {version.stderr!r}")

    sys.path.insert(0, str(source_dir / "engine" / "tests"))
    import tibetan_pages  # the engine suite's page generator

    image, truth, _headings = tibetan_pages.book_page(7, width=1240, height=1000, paragraphs=1)
    page = work_dir / "page.png"
    image.save(page)

    harness = Harness(str(program), env)
    info = harness.call("app_info")
    engine_dir = Path(info["engineDir"])
    if engine_dir != prefix / "share" / "kelpa-ocr" / "engine":
        fail(f"engineDir is {engine_dir}, not the installed engine")
    print("engineDir", engine_dir, "python", info["python"])

    job = harness.call("submit_job", {"args": {"path": str(page), "name": None, "mode": "books"}})
    deadline = time.monotonic() + 300
    while True:
        record = harness.call("get_job", {"id": job["id"]})
        if record["state"] in ("done", "failed", "cancelled"):
            break
        if time.monotonic() > deadline:
            fail(f"the job is still {record['state']} after 300 seconds")
        time.sleep(0.5)
    if record["state"] != "done":
        fail(f"the job ended {record['state']}: {record.get('error')}")
    text = record["text"]
    rate = tibetan_pages.character_error_rate(text, truth)
    print(f"recognised {len(text)} characters, character error rate {rate:.3f}")
    if rate > 0.25:
        fail(f"character error rate {rate:.3f}; recognised: {text[:200]!r}")
    if harness.close() != 0:
        fail("the harness did not end cleanly")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]))
