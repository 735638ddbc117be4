#!/usr/bin/python3
"""One window per data folder, on a virtual display and a session bus of their own.

    dbus-run-session -- xvfb-run -a /usr/bin/python3 single_instance_test.py KELPA_OCR KELPA_OCR_CLI WORK_DIR

1. A second start on the folder of an open window hands its file to that window and ends at once;
   the window's page adds the file as a job of its woodblock entry, and nothing else runs there.
2. A folder the command harness holds is refused: the window says which folder and which program.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf"


def fail(message):
    raise SystemExit("FAILED: " + message)


def wait_for(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    fail(f"{what} did not happen within {seconds} seconds")


def environment(work_dir):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("KELPA_OCR_") and not key.startswith("XDG_") or key == "XDG_RUNTIME_DIR"}
    for name in ("data", "config", "cache"):
        (work_dir / name).mkdir(parents=True, exist_ok=True)
    env.update(XDG_DATA_HOME=str(work_dir / "data"), XDG_CONFIG_HOME=str(work_dir / "config"),
               XDG_CACHE_HOME=str(work_dir / "cache"), HOME=str(work_dir), KELPA_OCR_API_PORT="0",
               KELPA_OCR_PYTHON="/usr/bin/python3")
    return env


def lock_holder(data_dir):
    try:
        return json.loads((data_dir / ".kelpa-ocr.lock").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def hand_over(program, work_dir):
    env = environment(work_dir)
    data_dir = work_dir / "data" / "org.kelpa.ocr"
    page = work_dir / "page.png"
    image = Image.new("L", (900, 200), 255)
    ImageDraw.Draw(image).text((40, 50), "བཀྲ་ཤིས་བདེ་ལེགས།", font=ImageFont.truetype(FONT, 64), fill=0)
    image.save(page)

    log = open(work_dir / "first.log", "w")
    first = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        holder = wait_for("the first window's lock", lambda: lock_holder(data_dir), 60)
        if holder["pid"] != first.pid or holder["program"] != "kelpa-ocr":
            fail(f"the lock names {holder}, not the first window ({first.pid})")

        started = time.monotonic()
        second = subprocess.run([program, "page.png"], env=env, cwd=work_dir, capture_output=True, text=True,
                                timeout=60)
        took = time.monotonic() - started
        print(second.stdout + second.stderr)
        if second.returncode != 0:
            fail(f"the second start ended with {second.returncode}")
        print(f"the second start handed its file over and ended after {took:.2f} s")
        if lock_holder(data_dir)["pid"] != first.pid:
            fail("the second start took the lock")

        def job_of_the_file():
            for record in (data_dir / "jobs").glob("job_*/job.json"):
                job = json.loads(record.read_text(encoding="utf-8"))
                if job["name"] == "page.png":
                    return job
            return None

        job = wait_for("the job of the handed-over file", job_of_the_file, 90)
        if job["mode"] != "tibetan":
            fail(f"the file became a job of mode {job['mode']}, not of the woodblock entry")
        print(f"the first window made job {job['id']} ({job['mode']}) of the handed-over file")
        if first.poll() is not None:
            fail(f"the first window ended ({first.returncode})")
    finally:
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=30)
        log.close()


def refused(program, cli, work_dir):
    env = environment(work_dir)
    data_dir = work_dir / "data" / "org.kelpa.ocr"
    harness = subprocess.Popen([cli, "serve"], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for("the harness's lock", lambda: lock_holder(data_dir), 60)
        window = subprocess.run([program, "--self-test", "--snapshot", str(work_dir / "refused.png")], env=env,
                                capture_output=True, text=True, timeout=120)
        said = window.stderr
        print(said)
        expected = f"数据目录正在被另一个程序使用：{data_dir}（kelpa-ocr-cli serve，进程 {harness.pid}）"
        if window.returncode != 1 or expected not in said:
            fail(f"the window on the harness's folder ended with {window.returncode}, saying {said!r}")
        if lock_holder(data_dir)["pid"] != harness.pid:
            fail("the refused window took the lock")
    finally:
        harness.stdin.close()
        harness.wait(timeout=30)


def main(program, cli, work_dir):
    shutil.rmtree(work_dir, ignore_errors=True)
    hand_over(program, work_dir / "hand-over")
    refused(program, cli, work_dir / "refused")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2], Path(sys.argv[3]))
