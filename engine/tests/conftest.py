"""Fixtures: the real worker as a subprocess, and generated Tibetan documents."""

import io
import json
import os
import subprocess
import sys
import tempfile

import fitz
import pytest

import tibetan_pages

ENGINE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKER = os.path.join(ENGINE_DIR, "worker.py")


def engine_environment(**changes):
    environment = dict(os.environ)
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    environment.pop("KELPA_OCR_MODELS", None)
    # Two worker processes: the pool's paths run, without taking every core of a shared machine.
    environment["KELPA_OCR_WORKERS"] = "2"
    for key, value in changes.items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    return environment


class Engine:
    """The worker process, fed one request at a time; every output line must be a reply."""

    def __init__(self, command=None, environment=None):
        # Standard error goes to a file: a pipe nobody reads could fill up and stall the engine.
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            command or [sys.executable, WORKER, "--unbuffered"], cwd=ENGINE_DIR,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
            env=environment or engine_environment())
        self.next_id = 1

    def send_line(self, line):
        self.process.stdin.write(line.encode("utf-8") + b"\n")
        self.process.stdin.flush()

    def read_reply(self):
        line = self.process.stdout.readline()
        assert line, "the engine closed its output: " + self.stderr_text()
        return json.loads(line)

    def call(self, method, params=None):
        request_id = self.next_id
        self.next_id += 1
        self.send_line(json.dumps({"id": request_id, "method": method, "params": params}))
        reply = self.read_reply()
        assert reply["id"] == request_id
        return reply

    def result(self, method, params=None):
        reply = self.call(method, params)
        assert reply["ok"], reply
        return reply["result"]

    def error(self, method, params=None):
        reply = self.call(method, params)
        assert reply["ok"] is False, reply
        assert set(reply["error"]) == {"code", "message"}
        return reply["error"]

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def close(self):
        """Closes standard input; answers the exit code and whatever else stdout held."""
        self.process.stdin.close()
        rest = self.process.stdout.read()
        code = self.process.wait(timeout=30)
        self.process.stdout.close()
        return code, rest


@pytest.fixture(scope="module")
def engine():
    worker = Engine()
    yield worker
    code, rest = worker.close()
    assert code == 0
    assert rest == b""


@pytest.fixture
def start_engine():
    started = []

    def start(command=None, environment=None):
        worker = Engine(command, environment)
        started.append(worker)
        return worker

    yield start
    for worker in started:
        if worker.process.poll() is None:
            worker.process.kill()
        worker.process.wait()


def jpeg_bytes(image):
    buffer = io.BytesIO()
    image.convert("RGB").save(buffer, "JPEG", quality=92)
    return buffer.getvalue()


def write_pdf(path, images, dpi=tibetan_pages.DPI, **save_options):
    document = fitz.open()
    for image in images:
        page = document.new_page(width=image.width * 72 / dpi, height=image.height * 72 / dpi)
        page.insert_image(page.rect, stream=jpeg_bytes(image))
    document.save(path, **save_options)
    document.close()


class Corpus:
    """Generated pages with their known texts, and documents made of them (no file extensions)."""

    def __init__(self, folder):
        self.folder = folder
        self.pecha = [tibetan_pages.pecha_page(seed, folio=seed) for seed in (1, 2, 3)]
        self.books = [tibetan_pages.book_page(seed) for seed in (1, 2)]
        self.books.append(tibetan_pages.book_page(3, columns=2))
        self.pecha_pdf = self.path("pecha-document")
        write_pdf(self.pecha_pdf, [image for image, _ in self.pecha])
        self.book_image = self.path("book-scan")
        self.books[0][0].save(self.book_image, format="PNG", dpi=(300, 300))
        self.pecha_images = []
        for number, (image, _) in enumerate(self.pecha, 1):
            path = self.path("pecha-{}.png".format(number))
            image.save(path, dpi=(300, 300))
            self.pecha_images.append(path)
        self.book_images = []
        for number, (image, _, _) in enumerate(self.books, 1):
            path = self.path("book-{}.png".format(number))
            image.save(path, dpi=(300, 300))
            self.book_images.append(path)

    def path(self, name):
        return os.path.join(self.folder, name)


@pytest.fixture(scope="session")
def corpus(tmp_path_factory):
    return Corpus(str(tmp_path_factory.mktemp("corpus")))
