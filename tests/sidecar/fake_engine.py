"""A stand-in OCR engine for the bridge tests.

Speaks the engine's line protocol on stdin/stdout, and misbehaves on request:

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
import sys
import time

out = sys.stdout.buffer
pending = b""
received = []
overlaps = 0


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


def reply(request_id, result=None):
    write(json.dumps({"id": request_id, "ok": True, "result": result}).encode() + b"\n")


def open_fds():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass  # the descriptor listdir itself used, already closed
    return found


def handle(request):
    global overlaps
    request_id = request["id"]
    method = request["method"]
    params = request["params"] or {}
    if method == "ping":
        reply(request_id, "pong")
    elif method == "ocr.status":
        write(json.dumps({"id": request_id, "ok": True}).encode() + b"\n")
    elif method == "echo":
        reply(request_id, request["params"])
    elif method == "id":
        reply(request_id, request_id)
    elif method == "pid":
        reply(request_id, os.getpid())
    elif method == "env":
        reply(request_id, {name.decode("utf-8", "replace"): value.decode("utf-8", "replace")
                           for name, value in os.environb.items()})
    elif method == "fds":
        reply(request_id, open_fds())
    elif method == "sleep":
        time.sleep(params.get("seconds", 0))
        reply(request_id, params.get("result"))
    elif method == "fail":
        error = {"code": params["code"], "message": params["message"]}
        write(json.dumps({"id": request_id, "ok": False, "error": error}).encode() + b"\n")
    elif method == "raw":
        if "hex" in params:
            write(bytes.fromhex(params["hex"]))
        else:
            write(params["text"].replace("@ID@", str(request_id)).encode())
    elif method == "exit":
        if not params.get("silent"):
            reply(request_id, "bye")
        elif "text" in params:
            write(params["text"].replace("@ID@", str(request_id)).encode())
        os._exit(params.get("code", 0))
    elif method == "close_output":
        os.close(1)
        time.sleep(60)
    elif method == "close_input":
        os.close(0)
        reply(request_id, "closed")
        time.sleep(60)
    elif method == "hold_output":
        import subprocess
        subprocess.Popen(["sleep", str(params.get("seconds", 5))])
        time.sleep(60)
    elif method == "spawn":
        import subprocess
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(params["file"], "w") as file:
            file.write(str(child.pid))
        time.sleep(params.get("wait", 0))
        reply(request_id, child.pid)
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
        received.append({"id": request_id, "params": request["params"]})
        reply(request_id, {"overlap": overlap})
    elif method == "received":
        reply(request_id, {"requests": received, "overlaps": overlaps})
    else:
        error = {"code": "UNKNOWN_METHOD", "message": "unknown method: " + method}
        write(json.dumps({"id": request_id, "ok": False, "error": error}).encode() + b"\n")


def main():
    while True:
        line = read_line()
        if line is None:
            return
        if line.strip():
            handle(json.loads(line))


if __name__ == "__main__":
    main()
