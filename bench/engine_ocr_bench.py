"""Pages per second of Tibetan recognition through the engine, beside tesseract run directly.

Run from the repository root:

    /usr/bin/python3 bench/engine_ocr_bench.py [--pages 6] [--rounds 2]

It generates woodblock-style (pecha) and book-style Tibetan pages at 300 dpi (the generator of the
engine's test suite), starts engine/worker.py as the application does, and times

- engine, pecha: "layout.auto" (the engine keeps the line crops in memory) then "ocr.page" with
  that layout;
- engine, book: "ocr.document";
- direct tesseract on the engine's line crops: the tesseract command line on each line crop of a
  page (one per text line, `--psm 13`), the crops cut by the engine's own page preparation in
  this script and written as PNG files, eight at a time: the floor that ocr.page's own overhead is
  measured against;
- direct tesseract on the page: the plain `tesseract <page> stdout -l bod --psm 6 tsv` on the same
  page images, one call per page, for comparison of speed and accuracy.

For each it prints pages per second, seconds per page and the character error rate against the known
text, so that speed and accuracy are read together.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE_DIR = os.path.join(ROOT, "engine")
sys.path.insert(0, os.path.join(ENGINE_DIR, "tests"))

import tibetan_pages  # noqa: E402


class Engine:
    """engine/worker.py (or the worker of another engine folder) as the application runs it."""

    def __init__(self, engine_dir=ENGINE_DIR, command=None, environment=None):
        """command and environment, when given, replace the worker's command line and add to
        its environment."""
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(environment or {}))
        command = command or [sys.executable, os.path.join(engine_dir, "worker.py"), "--unbuffered"]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=environment)
        self.next_id = 0

    def reply(self, method, params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        self.process.stdin.write(json.dumps(request).encode() + b"\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def call(self, method, params):
        reply = self.reply(method, params)
        if not reply["ok"]:
            raise SystemExit("{} failed: {}".format(method, reply["error"]["message"]))
        return reply["result"]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def tesseract_tsv(image, psm, threads_per_call="1"):
    command = ["tesseract", image, "stdout", "-l", "bod", "--psm", str(psm), "--dpi", "300", "tsv"]
    output = subprocess.run(command, capture_output=True, check=True,
                            env=dict(os.environ, OMP_THREAD_LIMIT=threads_per_call)).stdout.decode()
    words = [row.split("\t") for row in output.splitlines()[1:]]
    return "".join(fields[11] for fields in words if len(fields) > 11 and fields[0] == "5")


def crop_commands(path, folder):
    """The tesseract calls for a page's line crops, cut as the engine cuts them and written as
    PNG files into folder: (file, page segmentation mode) per line."""
    sys.path.insert(0, ENGINE_DIR)
    import recognition
    layout, crops = recognition.prepare_layout(path, 1, 120000000)
    os.makedirs(folder, exist_ok=True)
    for key, image in crops.items():
        image.save(os.path.join(folder, key + ".png"))  # the line keys of the layout
    return [(os.path.join(folder, "{}l{}.png".format(block["id"], number)), line["psm"])
            for region in layout["regions"] for block in region["blocks"]
            for number, line in enumerate(block["lines"], 1) if "cropBox" in line]


class Timing:
    def __init__(self, label):
        self.label, self.seconds, self.rates = label, 0.0, []

    def measure(self, work, truth=None):
        started = time.perf_counter()
        answer = work()
        self.seconds += time.perf_counter() - started
        if truth is not None:
            self.rates.append(tibetan_pages.character_error_rate(answer, truth))
        return answer

    def report(self, pages):
        accuracy = ""
        if self.rates:
            accuracy = "  CER mean {:5.2%}  max {:5.2%}".format(sum(self.rates) / len(self.rates),
                                                              max(self.rates))
        print("{:<44} {:>3} pages {:7.2f} pages/s {:7.3f} s/page{}".format(
            self.label, pages, pages / self.seconds, self.seconds / pages, accuracy))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=6, help="pages of each style (default 6)")
    parser.add_argument("--rounds", type=int, default=2, help="times each page is read (default 2)")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="kelpa-bench-")
    try:
        pecha, books = [], []
        for seed in range(1, options.pages + 1):
            image, truth = tibetan_pages.pecha_page(seed, folio=seed)
            path = os.path.join(folder, "pecha-{}".format(seed))
            image.save(path, format="JPEG", quality=92, dpi=(300, 300))
            pecha.append((path, truth))
            image, truth, _ = tibetan_pages.book_page(seed)
            path = os.path.join(folder, "book-{}".format(seed))
            image.save(path, format="JPEG", quality=92, dpi=(300, 300))
            books.append((path, truth))
        pecha *= options.rounds
        books *= options.rounds

        engine = Engine()
        engine.call("ping", None)
        print("cpus {}, {}".format(os.cpu_count(), engine.call("ocr.status", None)["local"]["model"]))

        layout_time = Timing("engine layout.auto, pecha")
        page_time = Timing("engine ocr.page, pecha")
        both_time = Timing("engine layout.auto + ocr.page, pecha")
        crops_time = Timing("direct tesseract on the engine's line crops")
        whole_time = Timing("direct tesseract --psm 6 on the page, pecha")
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1))
        for number, (path, truth) in enumerate(pecha):
            crops = os.path.join(folder, "crops", str(number))
            started = time.perf_counter()
            layout = layout_time.measure(lambda: engine.call(
                "layout.auto", {"image": path, "outDir": crops, "pageIndex": 1,
                                "maxPagePixels": 120000000}))
            page_time.measure(lambda: engine.call("ocr.page", {
                "image": path, "cropsDir": crops, "pageIndex": 1, "layout": layout})["text"], truth)
            both_time.seconds += time.perf_counter() - started
            commands = crop_commands(path, crops)
            crops_time.measure(lambda: "".join(pool.map(lambda job: tesseract_tsv(*job),
                                                        commands)), truth)
            whole_time.measure(lambda: tesseract_tsv(path, 6), truth)
            shutil.rmtree(crops, ignore_errors=True)
        pool.shutdown()

        document_time = Timing("engine ocr.document, book")
        book_whole_time = Timing("direct tesseract --psm 6 on the page, book")
        for path, truth in books:
            document_time.measure(lambda: engine.call("ocr.document",
                                                      {"image": path, "pageIndex": 1})["text"], truth)
            book_whole_time.measure(lambda: tesseract_tsv(path, 6), truth)
        engine.close()

        both_time.rates = page_time.rates
        for timing in (both_time, layout_time, page_time, crops_time, whole_time):
            timing.report(len(pecha))
        for timing in (document_time, book_whole_time):
            timing.report(len(books))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
