"""The woodblock model against tesseract's bod on real woodblock lines and pages kept for checking.

Run from the repository root:

    /usr/bin/python3 bench/woodblock_model_bench.py CHECK_DIR PAGES_DIR [--model FILE] [--jobs 4]

CHECK_DIR  the check side cut by training/cut_real_lines.py (WORK/real/check): lines/*.png with
           their texts (*.gt.txt), and pages.txt, the check pages
PAGES_DIR  the real pages with transcriptions (pages/NAME.jpg, truth/NAME.txt)
--model    the woodblock model to measure (default: engine/models/bod_woodblock.traineddata)

It prints the character error rate of bod and of the model on the check lines, read as the engine
reads a line crop (psm 13) and as a single text line (psm 7), and on the check pages read through
the whole engine (the pecha road: layout.auto, then ocr.page with that layout, as a job in mode
"tibetan"), once with bod alone (the engine before the woodblock model) and once as the engine
reads them now (bod, then the model on every line bod is unsure of). Texts are normalised before they are compared as the development set's scorer does (white
space and tshegs, head marks, spellings of the same letters); a page is compared as one stream.
"""

import argparse
import concurrent.futures
import glob
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE_DIR = os.path.join(ROOT, "engine")
sys.path.insert(0, os.path.join(ROOT, "training"))

import common  # noqa: E402
from engine_ocr_bench import Engine  # noqa: E402

DEFAULT_MODEL = os.path.join(ENGINE_DIR, "models", "bod_woodblock.traineddata")


def engine(model, cores):
    """engine/worker.py reading woodblock pages with the given model (None: bod), on cores cores."""
    if model:
        folder, language = os.path.dirname(os.path.abspath(model)), os.path.basename(model)[:-12]
    else:
        folder, language = "/nonexistent", "bod_woodblock"
    setup = ("import os, sys\nsys.path.insert(0, {engine!r})\n"
             "os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cores}])\n"
             "import tesseract\ntesseract.SHIPPED_MODELS = {folder!r}\n"
             "tesseract.WOODBLOCK_LANGUAGE = {language!r}\n"
             "import worker\nsys.exit(worker.main(['--unbuffered']))").format(
                 engine=ENGINE_DIR, cores=cores, folder=folder, language=language)
    return Engine(command=[sys.executable, "-c", setup], environment={"KELPA_OCR_WORKERS": "0"})


def read_pages(model, images, cores):
    """The text the pecha road reads on each page image, and the seconds it took."""
    worker = engine(model, cores)
    try:
        worker.call("ocr.status", {})
        started = time.monotonic()
        texts = []
        for image in images:
            layout = worker.call("layout.auto", {"image": image, "pageIndex": 0,
                                                 "maxPagePixels": 120000000})
            texts.append(worker.call("ocr.page", {"image": image, "pageIndex": 0,
                                                  "layout": layout})["text"])
        return texts, time.monotonic() - started
    finally:
        worker.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check_dir")
    parser.add_argument("pages_dir")
    parser.add_argument("--model", default=DEFAULT_MODEL)
    parser.add_argument("--jobs", type=int, default=4, help="cores to read with (default 4)")
    options = parser.parse_args()
    if not os.path.isfile(options.model):
        parser.error("no model file: " + options.model)

    lines = []
    for path in sorted(glob.glob(os.path.join(options.check_dir, "lines", "*.png"))):
        with open(path[:-4] + ".gt.txt", encoding="utf-8") as truth:
            lines.append((path, truth.read().strip()))
    with open(os.path.join(options.check_dir, "pages.txt"), encoding="utf-8") as listed:
        names = [name.strip() for name in listed if name.strip()]
    truths = []
    for name in names:
        with open(os.path.join(options.pages_dir, "truth", name + ".txt"), encoding="utf-8") as f:
            truths.append(f.read())
    images = [os.path.join(options.pages_dir, "pages", name + ".jpg") for name in names]
    models = [("bod", "bod"), (os.path.basename(options.model), options.model)]

    print("check lines: {} lines of {} pages".format(
        len(lines), len({os.path.basename(path).rsplit("-", 1)[0] for path, _ in lines})))
    print("{:<34} {:>8} {:>8}".format("model", "psm 7", "psm 13"))
    for label, model in models:
        rates = [common.error_rate([truth for _, truth in lines],
                                   common.read_lines(model, [path for path, _ in lines], psm,
                                                     options.jobs)) for psm in (7, 13)]
        print("{:<34} {:>7.1%} {:>7.1%}".format(label, *rates))

    print()
    print("check pages through the engine (pecha road): {} pages".format(len(images)))
    print("{:<44} {:>8} {:>10}".format("pecha road", "CER", "seconds"))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda model: read_pages(model, images, max(1, options.jobs // 2)),
                                [None, options.model]))
    labels = ["bod alone (before)", "bod, then {} (now)".format(os.path.basename(options.model))]
    for label, (texts, seconds) in zip(labels, results):
        print("{:<44} {:>7.1%} {:>10.1f}".format(label, common.error_rate(truths, texts), seconds))


if __name__ == "__main__":
    main()
