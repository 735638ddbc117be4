"""The request loop the stand-in engines of the C++ suites share (tests/http, tests/runner).

Every request is appended to calls.jsonl in the state folder ({"method", "params"}) as it arrives.
behaviour.json there, read afresh for every request, steers the answers; a key is "method" or
"method:pageIndex" (the page's own key first):

    sleep    {key: seconds} to wait before answering
    fail     {key: {"code", "message"}} to answer with an engine error
    die      [keys] to exit at once without answering
    reply    {key: result} to answer instead of the usual result

Everything else is the engine's own answer(method, params, behaviour); an exception it raises
becomes the engine error "FAKE".
"""

import json
import os
import shutil
import sys
import time


def behaviour(state):
    try:
        with open(os.path.join(state, "behaviour.json"), encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def lookup(table, method, key):
    if key in table:
        return table[key]
    return table.get(method)


def serve(state, answer, keep_images=False):
    """Answers the requests on standard input until it ends. keep_images: a copy of the "image"
    file a request names is kept in the state folder as seen-<method>.bin."""
    out = sys.stdout.buffer

    def write(reply):
        out.write(json.dumps(reply, ensure_ascii=False).encode() + b"\n")
        out.flush()

    def handle(request):
        request_id, method, params = request["id"], request["method"], request["params"]
        with open(os.path.join(state, "calls.jsonl"), "a", encoding="utf-8") as file:
            file.write(json.dumps({"method": method, "params": params}, ensure_ascii=False) + "\n")
        if keep_images and isinstance(params, dict) and isinstance(params.get("image"), str) \
                and os.path.exists(params["image"]):
            shutil.copyfile(params["image"], os.path.join(state, "seen-{}.bin".format(method)))
        params = params or {}
        steer = behaviour(state)
        key = "{}:{}".format(method, params.get("pageIndex")) if isinstance(params, dict) else method
        if key in steer.get("die", []) or method in steer.get("die", []):
            os._exit(3)
        seconds = lookup(steer.get("sleep", {}), method, key)
        if seconds:
            time.sleep(seconds)
        error = lookup(steer.get("fail", {}), method, key)
        if error:
            write({"id": request_id, "ok": False, "error": error})
            return
        replies = steer.get("reply", {})
        if key in replies or method in replies:
            write({"id": request_id, "ok": True, "result": lookup(replies, method, key)})
            return
        try:
            write({"id": request_id, "ok": True, "result": answer(method, params, steer)})
        except Exception as problem:  # noqa: BLE001 - every fault becomes an engine error
            write({"id": request_id, "ok": False, "error": {"code": "FAKE", "message": str(problem)}})

    for line in sys.stdin.buffer:
        if line.strip():
            handle(json.loads(line))
