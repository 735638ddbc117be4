#!/usr/bin/python3
"""A stand-in OCR engine for the HTTP API tests, run in place of the interpreter.

    fake_engine.py <state dir>/worker.py --unbuffered

The state folder is the folder of the first argument; the requests and
behaviour.json there are handled as tests/support/stand_in_engine.py says, and a
copy of the "image" file a request names is kept as seen-<method>.bin. One more
key of behaviour.json:

    pages    the page count "rasterize.info" answers (default 2)

"layout.auto" answers {"regions": ["r1"]}; "ocr.page" answers two lines and the
page text, and fails when its layout is not that answer; "export.pdf" writes a
small file at "output".
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import stand_in_engine  # noqa: E402

STATE = os.path.dirname(os.path.abspath(sys.argv[1]))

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


stand_in_engine.serve(STATE, answer, keep_images=True)
