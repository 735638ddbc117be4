"""The channel: one reply per request, errors as replies, and nothing else on standard output."""

import json
import os
import sys

import pytest

from conftest import ENGINE_DIR, engine_environment


def is_chinese(text):
    return any("\u4e00" <= char <= "\u9fff" for char in text)


def launcher(setup):
    """A command that runs the real worker loop after some set-up code."""
    return [sys.executable, "-c",
            "import sys\nsys.path.insert(0, {!r})\n{}\nimport worker\nsys.exit(worker.main(['--unbuffered']))"
            .format(ENGINE_DIR, setup)]


def test_ping_echoes_the_id_and_the_engine_exits_when_input_closes(start_engine):
    worker = start_engine()
    worker.send_line('{"id":"text id","method":"ping","params":null}')
    worker.send_line("   ")  # blank lines are skipped, not answered
    worker.send_line('{"id":18446744073709551615,"method":"ping"}')
    first, second = worker.read_reply(), worker.read_reply()
    assert first["id"] == "text id" and first["ok"] and first["result"]["pong"] is True
    assert second["id"] == 18446744073709551615 and second["ok"]
    code, rest = worker.close()
    assert code == 0 and rest == b""


@pytest.mark.parametrize("line, request_id, code", [
    ("this is not json", None, "BAD_REQUEST"),
    ("[1, 2, 3]", None, "BAD_REQUEST"),
    ('{"id": 7}', 7, "BAD_REQUEST"),
    ('{"id": 1e400, "method": "ping"}', None, "BAD_REQUEST"),
    ('{"id": NaN, "method": "ping"}', None, "BAD_REQUEST"),
    ('{"id": [1, -Infinity], "method": "ping"}', None, "BAD_REQUEST"),
    ('{"id": "abc", "method": "nope.nothing"}', "abc", "METHOD_NOT_FOUND"),
    ('{"id": 8, "method": "ping", "params": [1]}', 8, "INVALID_PARAMS"),
    ('{"id": 9, "method": "rasterize.info", "params": {}}', 9, "INVALID_PARAMS"),
    ('{"id": 10, "method": "rasterize.info", "params": {"input": 5}}', 10, "INVALID_PARAMS"),
    ('{"id": 11, "method": "rasterize", "params": {"input": "/a", "outputDir": "/b", "maxPages": 1.5}}',
     11, "INVALID_PARAMS"),
    ('{"id": 12, "method": "rasterize", "params": {"input": "/a", "outputDir": "/b", "maxPagePixels": true}}',
     12, "INVALID_PARAMS"),
    ('{"id": 13, "method": "layout.auto", "params": {"image": "  "}}', 13, "INVALID_PARAMS"),
    ('{"id": 14, "method": "ocr.page", "params": {"image": "/a\\u0000b"}}', 14, "INVALID_PARAMS"),
    ('{"id": 15, "method": "layout.auto", "params": {"image": "/a", "ahead": "/b"}}', 15, "INVALID_PARAMS"),
    ('{"id": 16, "method": "ocr.document", "params": {"image": "/a", "ahead": [{"image": 3}]}}', 16,
     "INVALID_PARAMS"),
])
def test_bad_requests_answer_an_error_and_the_channel_goes_on(engine, line, request_id, code):
    engine.send_line(line)
    reply = engine.read_reply()
    assert reply == {"id": request_id, "ok": False, "error": reply["error"]}
    assert reply["error"]["code"] == code
    assert is_chinese(reply["error"]["message"])
    assert engine.result("ping")["pong"] is True


def test_a_line_that_is_not_utf8_is_refused(start_engine):
    worker = start_engine()
    worker.process.stdin.write(b'{"id": 1, "method": "\xff\xfe"}\n')
    worker.process.stdin.flush()
    assert worker.read_reply()["error"]["code"] == "BAD_REQUEST"
    assert worker.call("ping")["ok"]


def test_status_maps_each_component_to_availability(engine):
    status = engine.result("ocr.status")
    assert {"local", "pdf", "image"} <= set(status)
    for entry in status.values():
        assert isinstance(entry["available"], bool)
        assert isinstance(entry["reason"], str) and isinstance(entry["model"], str)
    assert status["local"]["available"] is True
    assert "bod" in status["local"]["model"]


NOISY_HANDLER = """
import os, subprocess, types
def noisy(params):
    print("stray print from a handler")
    sys.stdout.write("stray write\\n")
    os.write(1, b"raw write to descriptor 1\\n")
    subprocess.run(["echo", "output of a child process"])
    # A child that reads its standard input must not swallow the next request.
    swallowed = subprocess.run(["cat"], capture_output=True, timeout=5).stdout
    return {"done": True, "swallowed": swallowed.decode()}
module = types.ModuleType("noisy")
module.noisy = noisy
sys.modules["noisy"] = module
import worker
worker.METHODS["test.noisy"] = ("noisy", "noisy")
"""


def test_stray_output_inside_a_handler_goes_to_stderr(start_engine):
    worker = start_engine(launcher(NOISY_HANDLER))
    worker.send_line('{"id": 1, "method": "test.noisy"}')
    worker.send_line('{"id": 2, "method": "ping"}')
    assert worker.read_reply() == {"id": 1, "ok": True, "result": {"done": True, "swallowed": ""}}
    assert worker.read_reply()["id"] == 2
    code, rest = worker.close()
    assert code == 0 and rest == b""  # every line on stdout was a reply, read above
    stderr = worker.stderr_text()
    for noise in ("stray print", "stray write", "raw write", "output of a child process"):
        assert noise in stderr


FAULTY_HANDLER = """
import types
def broken(params):
    raise KeyError("boom")
def not_json(params):
    return {"score": float("nan")}
module = types.ModuleType("broken")
module.broken = broken
module.not_json = not_json
sys.modules["broken"] = module
import worker
worker.METHODS["test.broken"] = ("broken", "broken")
worker.METHODS["test.not_json"] = ("broken", "not_json")
"""


@pytest.mark.parametrize("method, detail", [("test.broken", "KeyError"),
                                            ("test.not_json", "JSON")])
def test_a_fault_inside_a_handler_answers_internal_and_spares_the_next_request(start_engine,
                                                                               method, detail):
    worker = start_engine(launcher(FAULTY_HANDLER))
    error = worker.error(method)
    assert error["code"] == "INTERNAL" and detail in error["message"]
    assert worker.result("ping")["pong"] is True


@pytest.mark.parametrize("blocked, component, package, method, params", [
    ("fitz", "pdf", "python3-fitz", "rasterize.info", {"input": "/nonexistent"}),
    ("PIL", "image", "python3-pil", "layout.auto", {"image": "/nonexistent"}),
])
def test_a_missing_package_leaves_ping_and_status_working(start_engine, blocked, component, package,
                                                          method, params):
    worker = start_engine(launcher("sys.modules[{!r}] = None".format(blocked)))
    assert worker.result("ping")["pong"] is True
    status = worker.result("ocr.status")
    assert status[component]["available"] is False
    assert is_chinese(status[component]["reason"])
    # What to install, by its Debian name.
    assert "sudo apt install " + package in status[component]["reason"]
    error = worker.error(method, params)
    assert error["code"] == "DEPENDENCY_MISSING" and is_chinese(error["message"])


def test_without_tesseract_status_says_why_and_recognition_fails_cleanly(start_engine, tmp_path,
                                                                         corpus):
    empty = tmp_path / "bin"
    empty.mkdir()
    worker = start_engine(environment=engine_environment(PATH=str(empty)))
    local = worker.result("ocr.status")["local"]
    assert local["available"] is False and "tesseract" in local["reason"]
    error = worker.error("ocr.page", {"image": corpus.pecha_images[0], "pageIndex": 1})
    assert error["code"] == "OCR_UNAVAILABLE"


@pytest.mark.parametrize("layout, expected", [("flat", True), ("nested", True), ("empty", False)])
def test_models_folder_is_used_only_when_it_holds_the_tibetan_model(start_engine, tmp_path, layout,
                                                                     expected):
    system_model = "/usr/share/tesseract-ocr/5/tessdata/bod.traineddata"
    models = tmp_path / "models"
    target = {"flat": models, "nested": models / "tessdata", "empty": models}[layout]
    target.mkdir(parents=True, exist_ok=True)
    if layout != "empty":
        os.symlink(system_model, target / "bod.traineddata")
    worker = start_engine(environment=engine_environment(KELPA_OCR_MODELS=str(models)))
    local = worker.result("ocr.status")["local"]
    assert local["available"] is True  # an unusable folder falls back to tesseract's own
    assert (str(target) in local["model"]) is expected
    # The status names the model file in use: the folder's, or tesseract's own.
    in_use = target / "bod.traineddata" if expected else system_model
    assert local["modelPath"] == str(in_use)
    assert os.path.isfile(local["modelPath"])


SHIPPED_WOODBLOCK = os.path.join(ENGINE_DIR, "models", "bod_woodblock.traineddata")


@pytest.mark.parametrize("shipped", [True, False], ids=["shipped", "missing"])
def test_status_names_the_model_of_each_kind_of_page(start_engine, corpus, tmp_path, shipped):
    """Woodblock pages are read with the shipped woodblock model; without it, with bod."""
    setup = "" if shipped else "import tesseract\ntesseract.SHIPPED_MODELS = {!r}".format(str(tmp_path))
    worker = start_engine(launcher(setup))
    local = worker.result("ocr.status")["local"]
    assert local["available"] is True and os.path.isfile(local["modelPath"])
    if shipped:
        assert local["woodblockModelPath"] == SHIPPED_WOODBLOCK and os.path.isfile(SHIPPED_WOODBLOCK)
        assert "木刻版 bod+bod_woodblock · 书籍 bod" in local["model"]
    else:
        assert local["woodblockModelPath"] == ""
        assert "bod_woodblock" not in local["model"]
    layout = worker.result("layout.auto", {"image": corpus.pecha_images[0], "pageIndex": 1})
    page = worker.result("ocr.page", {"image": corpus.pecha_images[0], "pageIndex": 1,
                                      "layout": layout})
    assert page["engine"]["language"] == ("bod+bod_woodblock" if shipped else "bod")
    assert page["text"].strip()
    book = worker.result("ocr.document", {"image": corpus.book_image, "pageIndex": 1})
    assert book["engine"]["language"] == "bod" and book["text"].strip()


def test_replies_are_single_lines_of_utf8_json(engine, corpus):
    engine.send_line(json.dumps({"id": 99, "method": "rasterize.info",
                                 "params": {"input": corpus.path("缺少的文件")}}))
    raw = engine.process.stdout.readline()
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1
    reply = json.loads(raw.decode("utf-8"))
    assert "缺少的文件" in reply["error"]["message"]  # written as UTF-8, not \\u escapes
    assert "缺少的文件".encode("utf-8") in raw
