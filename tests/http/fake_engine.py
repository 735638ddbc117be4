#!/usr/bin/python3
"""A stand-in OCR engine for the HTTP API tests, run in place of the interpreter.

    fake_engine.py <state dir>/worker.py --unbuffered

Every request is appended to calls.jsonl in the state folder ({"method",
"params"}) as it arrives, and a copy of the "image" file a request names is kept
as seen-<method>.bin. behaviour.json there, read afresh for every request,
steers the answers by method name:

    pages    the page count "rasterize.info" answers (default 2)
    sleep    {method: seconds} to wait before answering
    fail     {method: {"code", "message"}} to answer with an engine error
    die      [methods] to exit at once without answering
    reply    {method: result} to answer instead of the usual result

"layout.auto" answers {"regions": ["r1"]}; "ocr.page" answers two lines and the
page text, and fails when its layout is not that answer; "export.pdf" writes a
small file at "output".
"""

import json
import os
import shutil
import sys
import time

STATE = os.path.dirname(os.path.abspath(sys.argv[1]))
out = sys.stdout.buffer

LAYOUT = {"regions": ["r1"]}
PAGE = {
    "text": "བཀྲ་ཤིས།\n\nབདེ་ལེགས།",
    "lines": [
        {"text": "བཀྲ་ཤིས།", "bbox": {"x": 10, "y": 20, "w": 300, "h": 40.5}, "score": 0.93, "id": "l1"},
        {"text": "   ", "bbox": {"x": 0, "y": 0, "w": 1, "h": 1}},
        {"text": "བདེ་ལེགས།", "bbox": {"x": 10, "y": 80, "w": 280, "h": 40}, "id": "l2"},
    ],
    "dimensions": {"width": 400, "height": 200},
}


def behaviour():
    try:
        with open(os.path.join(STATE, "behaviour.json"), encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def log_call(method, params):
    with open(os.path.join(STATE, "calls.jsonl"), "a", encoding="utf-8") as file:
        file.write(json.dumps({"method": method, "params": params}, ensure_ascii=False) + "\n")
    if isinstance(params, dict) and isinstance(params.get("image"), str) and os.path.exists(params["image"]):
        shutil.copyfile(params["image"], os.path.join(STATE, "seen-{}.bin".format(method)))


def write(obj):
    out.write(json.dumps(obj, ensure_ascii=False).encode() + b"\n")
    out.flush()


def answer(method, params, b):
    if method == "rasterize.info":
        return {"pages": b.get("pages", 2)}
    if method == "layout.auto":
        return LAYOUT
    if method == "ocr.page":
        if params.get("layout") != LAYOUT:
            raise ValueError("layout was not passed on")
        return PAGE
    if method == "export.pdf":
        with open(params["output"], "wb") as file:
            file.write(b"%PDF-1.4 fake")
        return {"path": params["output"]}
    if method == "ping":
        return "pong"
    raise KeyError(method)


def handle(request):
    request_id = request["id"]
    method = request["method"]
    params = request["params"]
    log_call(method, params)
    b = behaviour()
    if method in b.get("die", []):
        os._exit(3)
    seconds = b.get("sleep", {}).get(method)
    if seconds:
        time.sleep(seconds)
    error = b.get("fail", {}).get(method)
    if error:
        write({"id": request_id, "ok": False, "error": error})
        return
    if method in b.get("reply", {}):
        write({"id": request_id, "ok": True, "result": b["reply"][method]})
        return
    try:
        write({"id": request_id, "ok": True, "result": answer(method, params or {}, b)})
    except Exception as problem:  # noqa: BLE001 - every fault becomes an engine error
        write({"id": request_id, "ok": False, "error": {"code": "FAKE", "message": str(problem)}})


while True:
    line = sys.stdin.buffer.readline()
    if not line:
        break
    if line.strip():
        handle(json.loads(line))
