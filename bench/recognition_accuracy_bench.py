"""Character error rate per kind of page: the engine's two roads beside tesseract alone.

Run from the repository root:

    /usr/bin/python3 bench/recognition_accuracy_bench.py [--seeds 6] [--first-seed 1] [--jobs 3]
                                                         [--kinds woodblock,book-large] [--pages]
                                                         [--engine <older checkout>/engine]

Pages are generated (engine/tests/tibetan_pages.py) from their seeds, written as the JPEG page
images that "rasterize" writes, and read three ways:

- pecha road: "layout.auto" (the runner's pixel limit; a crops folder is named for older engines,
  which write the line crops there) then "ocr.page" with that layout, as the runner does for a
  job in mode "tibetan";
- book road: "ocr.document", as the runner does in mode "books";
- tesseract alone: `tesseract <page> stdout -l bod --psm 6` on the same page image.

Kinds of page: "pecha" (clean woodblock-style page drawn from a font), "book" (clean book page
with a title and a sub-heading, drawn from a font), "woodblock" (worn woodblock print as scanned:
tight lines, broken wavy frame, side panels, wide margins, dark scan edges, specks, rotation,
blur), "book-large" (modern book page with a title and Sanskrit lines in large type),
"book-columns" (modern book page in two columns).

For each kind and road the table gives the mean and the worst character error rate over the pages
(a page the engine fails counts 100 %), the pages that failed, and for the engine's roads the lines
found beside the true number of lines (margin lines included). --pages also prints every page's
figures; --engine measures another engine folder (an older checkout's) on the same pages.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE_DIR = os.path.join(ROOT, "engine")
sys.path.insert(0, os.path.join(ENGINE_DIR, "tests"))

import tibetan_pages  # noqa: E402
from engine_ocr_bench import Engine  # noqa: E402

KINDS = {
    "pecha": lambda seed: tibetan_pages.pecha_page(seed, folio=seed),
    "book": lambda seed: tibetan_pages.book_page(seed)[:2],
    "woodblock": lambda seed: tibetan_pages.woodblock_page(seed)[:2],
    "book-large": lambda seed: tibetan_pages.modern_book_page(seed)[:2],
    "book-columns": lambda seed: tibetan_pages.modern_book_page(seed, columns=2)[:2],
}
ROADS = ("pecha road", "book road", "tesseract --psm 6")


def call(engine, method, params):
    """The result, or None when the engine answers an error."""
    reply = engine.reply(method, params)
    return reply["result"] if reply["ok"] else None


def tesseract_text(image):
    command = ["tesseract", image, "stdout", "-l", "bod", "--psm", "6", "--dpi", "300", "tsv"]
    finished = subprocess.run(command, capture_output=True,
                              env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if finished.returncode != 0:
        return None
    rows = [row.split("\t") for row in finished.stdout.decode("utf-8", "replace").splitlines()[1:]]
    return "".join(fields[11] for fields in rows if len(fields) > 11 and fields[0] == "5")


def line_count(result):
    return len(result["lines"]) if result else 0


def read_page(engine, folder, kind, seed):
    image, truth = KINDS[kind](seed)
    path = os.path.join(folder, "{}-{}".format(kind, seed))
    image.save(path, format="JPEG", quality=90, dpi=(300, 300))
    crops = path + "-crops"
    layout = call(engine, "layout.auto", {"image": path, "outDir": crops, "pageIndex": 1,
                                          "maxPagePixels": 120000000})
    pecha = call(engine, "ocr.page", {"image": path, "cropsDir": crops, "pageIndex": 1,
                                      "layout": layout}) if layout is not None else None
    shutil.rmtree(crops, ignore_errors=True)
    book = call(engine, "ocr.document", {"image": path, "pageIndex": 1})
    alone = tesseract_text(path)
    os.remove(path)
    figures = {}
    for road, text, result in (("pecha road", pecha and pecha["text"], pecha),
                               ("book road", book and book["text"], book),
                               ("tesseract --psm 6", alone, None)):
        rate = 1.0 if text is None else tibetan_pages.character_error_rate(text, truth)
        figures[road] = (rate, text is None, line_count(result))
    return kind, seed, truth.count("\n") + 1, figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=6, help="pages of each kind (default 6)")
    parser.add_argument("--first-seed", type=int, default=1, help="seed of the first page (default 1)")
    parser.add_argument("--jobs", type=int, default=3, help="engines running side by side (default 3)")
    parser.add_argument("--kinds", default=",".join(KINDS), help="kinds of page, comma-separated")
    parser.add_argument("--pages", action="store_true", help="print every page's figures too")
    parser.add_argument("--engine", default=ENGINE_DIR,
                        help="engine folder to measure, e.g. an older checkout's (default: engine/)")
    options = parser.parse_args()
    kinds = [kind for kind in options.kinds.split(",") if kind]
    unknown = [kind for kind in kinds if kind not in KINDS]
    if unknown:
        parser.error("unknown kinds: {} (known: {})".format(", ".join(unknown), ", ".join(KINDS)))

    folder = tempfile.mkdtemp(prefix="kelpa-accuracy-")
    engines = []
    local = threading.local()

    def work(job):
        if not hasattr(local, "engine"):
            local.engine = Engine(options.engine)
            engines.append(local.engine)
        return read_page(local.engine, folder, *job)

    jobs = [(kind, seed) for kind in kinds
            for seed in range(options.first_seed, options.first_seed + options.seeds)]
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
            pages = list(pool.map(work, jobs))
    finally:
        for engine in engines:
            engine.close()
        shutil.rmtree(folder, ignore_errors=True)

    if options.pages:
        print("{:<13} {:>5} {:>6}  {}".format("kind", "seed", "lines", "   ".join(
            "{:>22}".format(road) for road in ROADS)))
        for kind, seed, true_lines, figures in pages:
            cells = []
            for road in ROADS:
                rate, failed, found = figures[road]
                lines = "" if road == ROADS[2] else " {:>3}".format(found)
                cells.append("{:>18}{}".format("failed" if failed else "{:.2%}".format(rate), lines))
            print("{:<13} {:>5} {:>6}  {}".format(kind, seed, true_lines, "   ".join(cells)))
        print()

    print("seeds {} to {}".format(options.first_seed, options.first_seed + options.seeds - 1))
    print("{:<13} {:>5}  {:>30}  {:>30}  {:>18}".format("kind", "pages", "pecha road (lines)",
                                                        "book road (lines)", "tesseract --psm 6"))
    print("{:<13} {:>5}  {:>30}  {:>30}  {:>18}".format("", "", "CER mean / worst / failed",
                                                        "CER mean / worst / failed",
                                                        "mean / worst"))
    for kind in kinds:
        rows = [page for page in pages if page[0] == kind]
        true_lines = sum(page[2] for page in rows)
        cells = []
        for road in ROADS:
            rates = [page[3][road][0] for page in rows]
            failed = sum(1 for page in rows if page[3][road][1])
            found = sum(page[3][road][2] for page in rows)
            cell = "{:6.2%} / {:6.2%}".format(sum(rates) / len(rates), max(rates))
            if road != ROADS[2]:
                cell += " / {} ({}/{})".format(failed, found, true_lines)
            cells.append(cell)
        print("{:<13} {:>5}  {:>30}  {:>30}  {:>18}".format(kind, len(rows), *cells))


if __name__ == "__main__":
    main()
