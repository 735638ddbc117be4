#!/usr/bin/python3
"""A stand-in OCR engine for the HTTP benchmark, run in place of the interpreter:

    http_bench_engine.py <engine dir>/worker.py --unbuffered

Answers at once, so that the figures are the HTTP server's own. A document has
HTTP_BENCH_PAGES pages (default 400), each recognised as a few lines of text, so
that its exports are large enough to outlast the socket buffers of a slow reader.
"""

import json
import os
import sys

PAGES = int(os.environ.get("HTTP_BENCH_PAGES", "400"))
LINE = "བཀྲ་ཤིས་བདེ་ལེགས། ཐུགས་རྗེ་ཆེ། " * 4


def page(index):
    text = "\n".join("{} {}".format(index, LINE) for _ in range(3))
    return {
        "pageIndex": index,
        "text": text,
        "lines": [{"text": LINE, "bbox": {"x": 0, "y": 40 * n, "w": 900, "h": 36}, "score": 0.9} for n in range(3)],
        "dimensions": {"width": 1000, "height": 400},
    }


def answer(method, params):
    if method == "rasterize.info":
        return {"pages": PAGES}
    if method == "rasterize":
        count = PAGES if params.get("maxPages") is None else min(PAGES, params["maxPages"])
        os.makedirs(params["outputDir"], exist_ok=True)
        for number in range(1, count + 1):
            with open(os.path.join(params["outputDir"], "page-{:03}.jpg".format(number)), "wb") as file:
                file.write(b"\xff\xd8bench\xff\xd9")
        return {"pages": count}
    if method == "layout.auto":
        return {"regions": [{"id": "r1"}], "pageIndex": params.get("pageIndex")}
    if method in ("ocr.page", "ocr.document"):
        return page(params.get("pageIndex", 1))
    if method == "ocr.ahead":
        return {"pages": len(params.get("pages", []))}
    if method == "export.pdf":
        with open(params["output"], "wb") as file:
            file.write(b"%PDF-1.4 bench\n" + b"%" * 200_000)
        return {"path": params["output"]}
    if method == "ping":
        return "pong"
    raise KeyError(method)


def main():
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            reply = {"id": request["id"], "ok": True, "result": answer(request["method"], request.get("params") or {})}
        except Exception as problem:  # noqa: BLE001 - every fault becomes an engine error
            reply = {"id": request["id"], "ok": False, "error": {"code": "BENCH", "message": str(problem)}}
        out.write(json.dumps(reply, ensure_ascii=False).encode() + b"\n")
        out.flush()


if __name__ == "__main__":
    main()
