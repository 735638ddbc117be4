#!/usr/bin/python3
"""The stand-in OCR engine of the C++ suites: the engine's line protocol, answered from a script.

Run it in place of the interpreter (the bridge's interpreter, or KELPA_OCR_PYTHON):

    stand_in_engine.py <state folder>/worker.py --unbuffered

or copy it into an engine folder as worker.py and run that. The state folder is
KELPA_FAKE_ENGINE_DIR when set, else the folder of the worker.py it runs for.

Every request is appended to calls.jsonl in the state folder ({"method", "params"}) as it
arrives, and a copy of the "image" file a request names is kept there as seen-<method>.bin.
behaviour.json there, read afresh for every request, steers the answers; a key is "method" or
"method:pageIndex" (the page's own key first):

    sleep    {key: seconds} to wait before answering
    fail     {key: {"code", "message"}} to answer with an engine error
    die      [keys] to exit at once without answering
    reply    {key: result} to answer instead of the usual result
    write    {key: text} to write to the request's "output" file before answering
    pages    the page count "rasterize.info" answers (default 1)
    info     the whole result of "rasterize.info" instead
    render   how many page images "rasterize" writes (default: pages, cut to maxPages)
    texts    {pageIndex: text} for "ocr.page" and "ocr.document"

The usual results: "rasterize" writes its page images; "layout.auto" writes a crop into outDir
and answers {"regions": [{"id": "r1"}], "pageIndex": n}; "ocr.page" fails unless its layout is
that answer; recognition answers the page's text with one line, its segmentation and dimensions
1000 x 400; "ocr.ahead" counts the pages named; "export.pdf" writes a small PDF at "output";
"export.text" answers an empty content; "export.book" answers its output. A method it does not
know is the engine error "UNKNOWN_METHOD", an exception of its own the engine error "FAKE".

Methods for the tests of the engine bridge itself, steered by their params:

    ping          result = "pong"
    ocr.status    ok true without a result
    echo          result = params
    id            result = the request's id
    pid           result = this process's id
    env           result = the whole environment
    fds           result = {fd: target} of every open descriptor
    sleep         sleeps params.seconds, then answers params.result
    fail          ok false with params.code and params.message
    raw           writes params.text (with @ID@ replaced by the request's id), or
                  the bytes of params.hex, instead of a reply
    exit          answers (unless params.silent; params.text is written instead,
                  with @ID@ replaced), then exits with params.code
    close_output  closes stdout without answering, then sleeps
    close_input   closes stdin, answers, then sleeps
    hold_output   starts a grandchild that keeps stdout open, then sleeps
    spawn         starts a grandchild that sleeps for 300 seconds away from our
                  pipes and writes its id to params.file; sleeps params.wait
                  seconds, then answers the grandchild's id
    blanks        writes a blank line every params.every seconds (0: without
                  pause), never answers
    watch         sleeps params.seconds, then answers whether another request
                  arrived meanwhile (it must not: one request at a time)
    received      result = the ids and params of the "watch" requests so far
"""

import json
import os
import select
import shutil
import subprocess
import sys
import time


def state_folder():
    if os.environ.get("KELPA_FAKE_ENGINE_DIR"):
        return os.environ["KELPA_FAKE_ENGINE_DIR"]
    # In place of the interpreter the worker's path comes first; as worker.py, it is this script.
    script = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1].endswith(".py") else sys.argv[0]
    return os.path.dirname(os.path.abspath(script))


STATE = state_folder()
out = sys.stdout.buffer
pending = b""
received = []
overlaps = 0


# ---- The protocol --------------------------------------------------------------------------

def read_line():
    global pending
    while b"\n" not in pending:
        chunk = os.read(0, 65536)
        if not chunk:
            return None
        pending += chunk
    line, _, pending = pending.partition(b"\n")
    return line


def input_waiting():
    if pending:
        return True
    readable, _, _ = select.select([0], [], [], 0)
    return bool(readable)


def write(data):
    out.write(data)
    out.flush()


def send(reply):
    write(json.dumps(reply, ensure_ascii=False).encode() + b"\n")


def answer(request_id, result=None):
    send({"id": request_id, "ok": True, "result": result})


def refuse(request_id, error):
    send({"id": request_id, "ok": False, "error": error})


# ---- Scripted answers ----------------------------------------------------------------------

def behaviour():
    try:
        with open(os.path.join(STATE, "behaviour.json"), encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def lookup(table, method, key):
    if key in table:
        return table[key]
    return table.get(method)


def page_result(steer, index):
    text = steer.get("texts", {}).get(str(index), "  第{}页  ".format(index))
    return {
        "pageIndex": index,
        "text": text,
        "lines": [{"text": text.strip(), "box": [0, 0, 10, 10]}],
        "dimensions": {"width": 1000, "height": 400},
        "segmentation": {"page": index},
    }


def layout_of(index):
    return {"regions": [{"id": "r1"}], "pageIndex": index}


class UnknownMethod(Exception):
    pass


def usual_result(method, params, steer):
    """The engine's own answer to a request, as far as the suites need one."""
    if method == "rasterize.info":
        return steer["info"] if "info" in steer else {"pages": steer.get("pages", 1)}
    if method == "rasterize":
        count = steer.get("render", steer.get("pages", 1))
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
        return layout_of(index)
    if method == "ocr.page":
        if params.get("layout") != layout_of(index):
            raise ValueError("layout was not passed on")
        return page_result(steer, index)
    if method == "ocr.document":
        return page_result(steer, index)
    if method == "ocr.ahead":
        return {"pages": len(params.get("pages", []))}
    if method == "ping":
        return "pong"
    if method == "export.text":
        return {"content": ""}
    if method == "export.pdf":
        if not os.path.exists(params["output"]):
            with open(params["output"], "wb") as file:
                file.write(b"%PDF-1.4 fake")
        return {"path": params["output"]}
    if method == "export.book":
        return {"output": params["output"]}
    raise UnknownMethod(method)


def scripted(request_id, method, params):
    """Answers a request from behaviour.json and the usual results."""
    steer = behaviour()
    key = "{}:{}".format(method, params.get("pageIndex")) if isinstance(params, dict) else method
    if key in steer.get("die", []) or method in steer.get("die", []):
        os._exit(3)
    seconds = lookup(steer.get("sleep", {}), method, key)
    if seconds:
        time.sleep(seconds)
    error = lookup(steer.get("fail", {}), method, key)
    if error:
        refuse(request_id, error)
        return
    text = lookup(steer.get("write", {}), method, key)
    if text is not None:
        with open(params["output"], "w", encoding="utf-8") as file:
            file.write(text)
    replies = steer.get("reply", {})
    if key in replies or method in replies:
        answer(request_id, lookup(replies, method, key))
        return
    try:
        answer(request_id, usual_result(method, params, steer))
    except UnknownMethod:
        refuse(request_id, {"code": "UNKNOWN_METHOD", "message": "unknown method: " + method})
    except Exception as problem:  # noqa: BLE001 - every fault becomes an engine error
        refuse(request_id, {"code": "FAKE", "message": str(problem)})


# ---- The bridge's own methods --------------------------------------------------------------

def open_fds():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass  # the descriptor listdir itself used, already closed
    return found


def bridge_method(request_id, method, raw_params):
    """Answers one of the bridge tests' methods; False for any other method."""
    global overlaps
    params = raw_params if raw_params is not None else {}
    if method == "ping":
        answer(request_id, "pong")
    elif method == "ocr.status":
        write(json.dumps({"id": request_id, "ok": True}).encode() + b"\n")
    elif method == "echo":
        answer(request_id, raw_params)
    elif method == "id":
        answer(request_id, request_id)
    elif method == "pid":
        answer(request_id, os.getpid())
    elif method == "env":
        answer(request_id, {name.decode("utf-8", "replace"): value.decode("utf-8", "replace")
                            for name, value in os.environb.items()})
    elif method == "fds":
        answer(request_id, open_fds())
    elif method == "sleep":
        time.sleep(params.get("seconds", 0))
        answer(request_id, params.get("result"))
    elif method == "fail":
        refuse(request_id, {"code": params["code"], "message": params["message"]})
    elif method == "raw":
        if "hex" in params:
            write(bytes.fromhex(params["hex"]))
        else:
            write(params["text"].replace("@ID@", str(request_id)).encode())
    elif method == "exit":
        if not params.get("silent"):
            answer(request_id, "bye")
        elif "text" in params:
            write(params["text"].replace("@ID@", str(request_id)).encode())
        os._exit(params.get("code", 0))
    elif method == "close_output":
        os.close(1)
        time.sleep(60)
    elif method == "close_input":
        os.close(0)
        answer(request_id, "closed")
        time.sleep(60)
    elif method == "hold_output":
        subprocess.Popen(["sleep", str(params.get("seconds", 5))])
        time.sleep(60)
    elif method == "spawn":
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(params["file"], "w") as file:
            file.write(str(child.pid))
        time.sleep(params.get("wait", 0))
        answer(request_id, child.pid)
    elif method == "blanks":
        while True:
            every = params.get("every", 0.05)
            write(b"\n" if every else b"\n" * 4096)
            if every:
                time.sleep(every)
    elif method == "watch":
        time.sleep(params.get("seconds", 0.01))
        overlap = input_waiting()
        if overlap:
            overlaps += 1
        received.append({"id": request_id, "params": raw_params})
        answer(request_id, {"overlap": overlap})
    elif method == "received":
        answer(request_id, {"requests": received, "overlaps": overlaps})
    else:
        return False  # scripted
    return True


# ---- The loop ------------------------------------------------------------------------------

def note(method, params):
    with open(os.path.join(STATE, "calls.jsonl"), "a", encoding="utf-8") as file:
        file.write(json.dumps({"method": method, "params": params}, ensure_ascii=False) + "\n")
    if isinstance(params, dict) and isinstance(params.get("image"), str) and os.path.isfile(params["image"]):
        shutil.copyfile(params["image"], os.path.join(STATE, "seen-{}.bin".format(method)))


def handle(request):
    request_id, method, params = request["id"], request["method"], request.get("params")
    note(method, params)
    steered = behaviour()
    # The bridge's methods answer by their params, unless behaviour.json names them.
    named = set(steered.get("die", [])).union(*(steered.get(key, {}) for key in ("sleep", "fail", "reply", "write")))
    if method not in named and bridge_method(request_id, method, params):
        return
    scripted(request_id, method, params if params is not None else {})


def main():
    while True:
        line = read_line()
        if line is None:
            return
        if line.strip():
            handle(json.loads(line))


if __name__ == "__main__":
    main()
