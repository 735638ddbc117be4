"""Work on all cores: pages prepared ahead in worker processes, rendering side by side, and
tesseract in process. Each must answer exactly what the engine answers doing everything itself."""

import os
import signal
import time

import fitz
import pytest

from conftest import engine_environment, write_pdf
from test_protocol import launcher


def job_folder(tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    return folder


def run_like_the_job_runner(engine, pdf, folder, mode):
    """Renders the document, then asks for every page as the job runner does, naming the
    following pages ahead; answers the replies (paths left out) and the files written."""
    pages_dir = str(folder / "pages")
    rendered = engine.result("rasterize", {"input": pdf, "outputDir": pages_dir,
                                           "maxPagePixels": 120000000, "maxPages": None})
    images = [os.path.join(pages_dir, name) for name in rendered["files"]]
    replies = []
    for number, image in enumerate(images, 1):
        following = [{"image": path, "pageIndex": index}
                     for index, path in enumerate(images, 1) if index > number]
        if mode == "books":
            replies.append(engine.result("ocr.document", {"image": image, "pageIndex": number,
                                                          "ahead": following}))
            continue
        crops = str(folder / "crops" / str(number))
        layout = engine.result("layout.auto", {"image": image, "outDir": crops, "pageIndex": number,
                                               "maxPagePixels": 120000000, "ahead": following})
        replies.append(layout)
        replies.append(engine.result("ocr.page", {"image": image, "cropsDir": crops,
                                                  "pageIndex": number, "layout": layout}))
    written = sorted(os.path.relpath(os.path.join(root, name), folder)
                     for root, _, names in os.walk(folder) for name in names)
    return replies, written


@pytest.mark.parametrize("mode", ["tibetan", "books"])
def test_pages_prepared_ahead_answer_exactly_what_the_engine_answers_alone(start_engine, corpus,
                                                                         tmp_path, mode):
    images = [image for image, _ in corpus.pecha] if mode == "tibetan" else \
        [image for image, _, _ in corpus.books[:2]] * 2
    pdf = str(tmp_path / "document")
    write_pdf(pdf, images)
    scratch = job_folder(tmp_path, "scratch")
    alone = start_engine(environment=engine_environment(KELPA_OCR_WORKERS="0"))
    pooled = start_engine(environment=engine_environment(KELPA_OCR_WORKERS="3",
                                                         TMPDIR=str(scratch)))

    expected, expected_files = run_like_the_job_runner(alone, pdf, job_folder(tmp_path, "a"), mode)
    found, found_files = run_like_the_job_runner(pooled, pdf, job_folder(tmp_path, "b"), mode)

    assert found == expected
    # Every page was answered from the work of the worker processes.
    assert pooled.result("ocr.ahead", {"pages": []})["served"] == len(images)
    assert alone.result("ocr.ahead", {"pages": []})["served"] == 0
    # Page images and nothing else: no crops, nothing in the temporary folder.
    assert found_files == expected_files == \
        ["pages/page-{:03}.jpg".format(number) for number in range(1, len(images) + 1)]
    assert os.listdir(scratch) == []


def test_tesserocr_and_the_command_line_read_the_same_text(start_engine, corpus):
    alone = engine_environment(KELPA_OCR_WORKERS="0")
    in_process = start_engine(environment=alone)
    command_line = start_engine(launcher('sys.modules["tesserocr"] = None'), environment=alone)
    assert "tesserocr" in in_process.result("ocr.status")["local"]["model"]
    assert "tesserocr" not in command_line.result("ocr.status")["local"]["model"]

    for method, image in (("ocr.page", corpus.pecha_images[0]), ("ocr.page", corpus.pecha_images[2]),
                          ("ocr.document", corpus.book_images[2])):
        params = {"image": image, "pageIndex": 1}
        found = in_process.result(method, params)
        assert found["text"].strip()
        assert found == command_line.result(method, params), (method, image)


def descendants(pid):
    """Every live process below pid, read from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and running(int(entry)):
            with open("/proc/{}/stat".format(entry)) as file:
                parents[int(entry)] = int(file.read().rsplit(")", 1)[1].split()[1])
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, of in parents.items() if of == parent]
        found += children
        frontier += children
    return found


def running(pid):
    try:
        with open("/proc/{}/stat".format(pid)) as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def test_the_worker_processes_end_with_the_engine(start_engine, corpus, tmp_path):
    """However the engine ends: here killed alone, without its process group."""
    engine = start_engine(environment=engine_environment(KELPA_OCR_WORKERS="3"))
    pages_dir = str(tmp_path / "pages")
    engine.result("rasterize", {"input": corpus.pecha_pdf, "outputDir": pages_dir})
    engine.result("ocr.ahead", {"pages": [{"image": os.path.join(pages_dir, "page-002.jpg"),
                                           "pageIndex": 2}]})
    workers = descendants(engine.process.pid)
    assert len(workers) >= 3

    os.kill(engine.process.pid, signal.SIGKILL)
    engine.process.wait()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(running(pid) for pid in workers):
        time.sleep(0.1)
    left = [pid for pid in workers if running(pid)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert left == []


def test_a_worker_that_died_is_replaced_for_the_next_job(start_engine, corpus, tmp_path):
    """A worker killed while it prepares a page (by the kernel when memory runs short, say), and
    the job ended early: the next job starts, and its pages are prepared by workers again."""
    engine = start_engine(environment=engine_environment(KELPA_OCR_WORKERS="2"))
    pages_dir = str(tmp_path / "pages")
    images = [os.path.join(pages_dir, name) for name in engine.result(
        "rasterize", {"input": corpus.pecha_pdf, "outputDir": pages_dir})["files"]]
    engine.result("ocr.ahead", {"pages": [{"image": images[1], "pageIndex": 2}]})
    workers = []
    for pid in descendants(engine.process.pid):
        with open("/proc/{}/cmdline".format(pid), "rb") as file:
            if b"spawn_main" in file.read():
                workers.append(pid)
    os.kill(workers[0], signal.SIGKILL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and os.path.exists("/proc/{}".format(workers[0])):
        time.sleep(0.1)  # until the engine has reaped it, and so knows of it
    engine.result("ocr.ahead", {"pages": []})

    assert engine.result("rasterize.info", {"input": corpus.pecha_pdf}) == {"pages": 3, "kind": "pdf"}
    for number in (1, 2):
        layout = engine.result("layout.auto", {"image": images[number - 1], "pageIndex": number,
                                               "ahead": [{"image": images[1], "pageIndex": 2}]
                                               if number == 1 else []})
        engine.result("ocr.page", {"image": images[number - 1], "pageIndex": number,
                                   "layout": layout})
    assert engine.result("ocr.ahead", {"pages": []})["served"] == 2


def worker_processes(engine):
    found = []
    for pid in descendants(engine.process.pid):
        try:
            with open("/proc/{}/cmdline".format(pid), "rb") as file:
                if b"spawn_main" in file.read():
                    found.append(pid)
        except OSError:
            pass  # ended meanwhile
    return found


def test_a_rendering_that_outlasts_the_idle_time_keeps_its_workers(start_engine, tmp_path):
    """The workers are let go once idle, never while a rendering handed to them is under way."""
    idle = 0.3
    engine = start_engine(launcher("import ahead\nahead.IDLE_SECONDS = {}".format(idle)),
                          engine_environment(KELPA_OCR_WORKERS="2"))
    pages = 80
    pdf = str(tmp_path / "long.pdf")
    document = fitz.open()
    for number in range(1, pages + 1):
        document.new_page(width=612, height=792).insert_text((72, 72), "page {}".format(number))
    document.save(pdf)
    document.close()

    started = time.monotonic()
    result = engine.result("rasterize", {"input": pdf, "outputDir": str(tmp_path / "pages")})
    lasted = time.monotonic() - started
    assert lasted > 4 * idle, "the rendering must outlast the idle time for this test to mean anything"
    assert result["failed"] == []
    assert result["files"] == ["page-{:03}.jpg".format(number) for number in range(1, pages + 1)]

    # Idle afterwards: the workers go.
    deadline = time.monotonic() + 10 + idle
    while time.monotonic() < deadline and worker_processes(engine):
        time.sleep(0.1)
    assert worker_processes(engine) == []


def test_ocr_ahead_names_pages_to_prepare_or_drops_them(engine, corpus):
    pages = [{"image": path, "pageIndex": index} for index, path in enumerate(corpus.pecha_images, 1)]
    assert engine.result("ocr.ahead", {"pages": pages})["pages"] == 3
    assert engine.result("ocr.ahead", {"pages": []})["pages"] == 0
    assert engine.error("ocr.ahead", {"pages": [{"pageIndex": 1}]})["code"] == "INVALID_PARAMS"
