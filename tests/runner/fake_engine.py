#!/usr/bin/python3
"""A stand-in OCR engine for the job runner tests, run in place of the interpreter.

    fake_engine.py <state dir>/worker.py --unbuffered

The state folder is KELPA_FAKE_ENGINE_DIR when set, else the folder of the first
argument; the requests and behaviour.json there are handled as
tests/support/stand_in_engine.py says. More keys of behaviour.json:

    pages    the page count "rasterize.info" answers (default 1)
    info     the whole result of "rasterize.info" instead
    render   how many page images "rasterize" writes (default: pages, cut to maxPages)
    texts    {pageIndex: text} for "ocr.page" and "ocr.document"

Recognition answers text, lines, segmentation and dimensions 1000 x 400;
"layout.auto" writes a crop into outDir and answers {"regions": [...], "pageIndex": n};
"ocr.page" fails when its layout is not that answer.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import stand_in_engine  # noqa: E402

STATE = os.environ.get("KELPA_FAKE_ENGINE_DIR") or os.path.dirname(os.path.abspath(sys.argv[1]))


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


if __name__ == "__main__":
    stand_in_engine.serve(STATE, answer)
