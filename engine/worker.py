"""Kelpa OCR engine: answers one JSON request per line on standard input.

Usage:
    python3 worker.py --unbuffered < requests.jsonl

    $ echo '{"id":1,"method":"ping","params":null}' | python3 worker.py --unbuffered
    {"id":1,"ok":true,"result":{"pong":true,"engine":"kelpa-ocr","version":"1"}}
    $ echo '{"id":2,"method":"nope","params":null}' | python3 worker.py --unbuffered
    {"id":2,"ok":false,"error":{"code":"METHOD_NOT_FOUND","message":"未知的引擎方法：nope"}}

This file is only the loop: it reads a request, finds the method's handler, and writes exactly one
reply line. Handlers live in sibling modules that are imported on first use, so that "ping" and
"ocr.status" answer even when Pillow, PyMuPDF or tesseract are missing. The process ends when its
standard input closes.
"""

import argparse
import importlib
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import protocol  # noqa: E402
from protocol import EngineError  # noqa: E402

# method -> (module, function). A module is imported when one of its methods is first called.
METHODS = {
    "ping": ("status", "ping"),
    "ocr.status": ("status", "ocr_status"),
    "rasterize.info": ("documents", "rasterize_info"),
    "rasterize": ("documents", "rasterize"),
    "layout.auto": ("recognition", "layout_auto"),
    "ocr.page": ("recognition", "ocr_page"),
    "ocr.document": ("recognition", "ocr_document"),
    "ocr.ahead": ("recognition", "ocr_ahead"),
    "export.text": ("exports", "export_text"),
    "export.pdf": ("exports", "export_pdf"),
    "export.book": ("exports", "export_book"),
}

# Python packages that handler modules need, named as the user installs them.
PACKAGE_NAMES = {
    "PIL": "Pillow（python3-pil）",
    "fitz": "PyMuPDF（python3-fitz）",
    "pymupdf": "PyMuPDF（python3-fitz）",
}


def find_handler(method):
    entry = METHODS.get(method)
    if entry is None:
        raise EngineError(protocol.METHOD_NOT_FOUND, "未知的引擎方法：{}".format(method))
    module_name, function_name = entry
    try:
        module = importlib.import_module(module_name)
    except ImportError as error:
        missing = PACKAGE_NAMES.get((error.name or "").split(".")[0], error.name or str(error))
        raise EngineError(protocol.DEPENDENCY_MISSING,
                          "缺少 Python 组件 {}，无法执行 {}".format(missing, method))
    return getattr(module, function_name)


def handle(line):
    """Answers the reply object for one request line; never raises for a bad request."""
    request_id = None
    try:
        request_id, method, params = protocol.parse_request(line)
        result = find_handler(method)(params)
        return protocol.success(request_id, result)
    except protocol.RequestError as error:
        return protocol.failure(error.request_id, error.error)
    except EngineError as error:
        return protocol.failure(request_id, error)
    except MemoryError:
        return protocol.failure(request_id, EngineError(protocol.INTERNAL, "OCR 引擎内存不足"))
    except Exception as error:  # a fault in a handler answers this request and spares the next
        traceback.print_exc(file=sys.stderr)
        return protocol.failure(request_id, EngineError(
            protocol.INTERNAL, "OCR 引擎内部错误：{}: {}".format(type(error).__name__, error)))


def serve(channel):
    while True:
        line = channel.read_request()
        if line is None:
            return
        channel.write_reply(handle(line))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Kelpa OCR engine (JSON lines on stdin/stdout)")
    parser.add_argument("--unbuffered", action="store_true",
                        help="accepted for the launcher; replies are always written at once")
    parser.parse_args(argv)
    # tesseract's OpenMP threads are read once, when the first library that uses OpenMP (PyMuPDF,
    # Pillow, tesseract) is loaded: this process reads lines on many threads of its own, so each
    # tesseract gets one. Worker processes set their own share before they load anything.
    os.environ["OMP_THREAD_LIMIT"] = "1"
    channel = protocol.Channel.open_standard()
    try:
        serve(channel)
    except BrokenPipeError:
        pass  # the application went away; nothing is left to answer
    finally:
        ahead = sys.modules.get("ahead")
        if ahead is not None:
            ahead.close()  # worker processes end with the engine
    return 0


if __name__ == "__main__":
    sys.exit(main())
