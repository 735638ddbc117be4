#!/usr/bin/python3
"""A stand-in OCR engine for the job runner tests, run in place of the interpreter.

    fake_engine.py <state dir>/worker.py --unbuffered

The state folder is KELPA_FAKE_ENGINE_DIR when set, else the folder of the first
argument. Every request is appended to calls.jsonl there ({"method", "params"})
as it arrives. behaviour.json there, read afresh for every request, steers the
answers; a key is "method" or "method:pageIndex":

    pages    the page count "rasterize.info" answers (default 1)
    info     the whole result of "rasterize.info" instead
    render   how many page images "rasterize" writes (default: pages, cut to maxPages)
    sleep    {key: seconds} to wait before answering
    fail     {key: {"code", "message"}} to answer with an engine error
    die      [keys] to exit at once without answering
    reply    {key: result} to answer instead of the usual result
    texts    {pageIndex: text} for "ocr.page" and "ocr.document"

Recognition answers text, lines, segmentation and dimensions 1000 x 400;
"layout.auto" writes a crop into outDir and answers {"regions": [...], "pageIndex": n};
"ocr.page" fails when its layout is not that answer.
"""

import json
import os
import sys
import time

STATE = os.environ.get("KELPA_FAKE_ENGINE_DIR") or os.path.dirname(os.path.abspath(sys.argv[1]))
out = sys.stdout.buffer


def behaviour():
    try:
        with open(os.path.join(STATE, "behaviour.json"), encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def log_call(method, params):
    with open(os.path.join(STATE, "calls.jsonl"), "a", encoding="utf-8") as file:
        file.write(json.dumps({"method": method, "params": params}, ensure_ascii=False) + "\n")


def write(obj):
    out.write(json.dumps(obj, ensure_ascii=False).encode() + b"\n")
    out.flush()


def lookup(table, method, key):
    if key in table:
        return table[key]
    return table.get(method)


def page_result(b, index):
    text = b.get("texts", {}).get(str(index), "  第{}页  ".format(index))
    return {
        "pageIndex": index,
        "text": text,
        "lines": [{"text": text.strip(), "box": [0, 0, 10, 10]}],
        "dimensions": {"width": 1000, "height": 400},
        "segmentation": {"page": index},
    }


def answer(method, params, b):
    if method == "rasterize.info":
        return b["info"] if "info" in b else {"pages": b.get("pages", 1)}
    if method == "rasterize":
        count = b.get("render", b.get("pages", 1))
        if params.get("maxPages") is not None:
            count = min(count, params["maxPages"])
        os.makedirs(params["outputDir"], exist_ok=True)
        for number in range(1, count + 1):
            with open(os.path.join(params["outputDir"], "page-{:03}.jpg".format(number)), "wb") as file:
                file.write(b"\xff\xd8fake\xff\xd9")
        return {"pages": count}
    index = params.get("pageIndex")
    if method == "layout.auto":
        if params.get("outDir"):
            os.makedirs(params["outDir"], exist_ok=True)
            with open(os.path.join(params["outDir"], "crop-1.png"), "wb") as file:
                file.write(b"crop")
        return {"regions": [{"id": "r1"}], "pageIndex": index}
    if method == "ocr.page":
        if params.get("layout") != {"regions": [{"id": "r1"}], "pageIndex": index}:
            raise ValueError("layout was not passed on")
        return page_result(b, index)
    if method == "ocr.document":
        return page_result(b, index)
    if method == "ocr.ahead":
        return {"pages": len(params.get("pages", []))}
    raise KeyError(method)


def handle(request):
    request_id = request["id"]
    method = request["method"]
    params = request["params"] or {}
    log_call(method, request["params"])
    b = behaviour()
    key = "{}:{}".format(method, params.get("pageIndex")) if isinstance(params, dict) else method
    if key in b.get("die", []) or method in b.get("die", []):
        os._exit(3)
    seconds = lookup(b.get("sleep", {}), method, key)
    if seconds:
        time.sleep(seconds)
    error = lookup(b.get("fail", {}), method, key)
    if error:
        write({"id": request_id, "ok": False, "error": error})
        return
    replies = b.get("reply", {})
    if key in replies or method in replies:
        write({"id": request_id, "ok": True, "result": lookup(replies, method, key)})
        return
    try:
        write({"id": request_id, "ok": True, "result": answer(method, params, b)})
    except Exception as problem:  # noqa: BLE001 - every fault becomes an engine error
        write({"id": request_id, "ok": False, "error": {"code": "FAKE", "message": str(problem)}})


def main():
    for line in sys.stdin.buffer:
        if line.strip():
            handle(json.loads(line))


if __name__ == "__main__":
    main()
