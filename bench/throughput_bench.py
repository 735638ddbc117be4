#!/usr/bin/python3
"""Recognition throughput of the whole pipeline beside tesseract run directly, on the same pages.

Run from the repository root, with the build folder configured (cmake -S . -B build -G Ninja):

    /usr/bin/python3 bench/throughput_bench.py [--sizes 20,300] [--modes tibetan,books]
                                               [--repeat 1] [--max-pages N] [--build build]
                                               [--engine <older checkout>/engine]

For each mode it generates Tibetan pages at 300 dpi (woodblock-style pages for "tibetan", book pages
for "books"; --distinct different pages, repeated to fill the larger jobs), puts them into PDFs of
each size and runs:

- the whole pipeline, submit to done (build/bench/pipeline_bench: job creation, rendering and
  recognition through the real engine, every result stored in the job record), once per size;
- `tesseract <page> stdout -l bod --psm 6` on the same page images of the first size, one process
  after another, and with N processes side by side (N = the cores, each process with
  OMP_THREAD_LIMIT=1).

Every run prints pages per second, cores busy (CPU time of everything the run started over its wall
time), the character error rate against the known text, the bytes written to job.json beside the
final record, the peak memory of the back end and of the engine with its processes, the pages the
page limit left out, and the load average of the machine when the run started (other work on the
machine slows every figure). --repeat runs everything again; the summary takes the median.
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "engine", "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "runner"))

import tibetan_pages  # noqa: E402


def generate(job):
    """One page of a style as JPEG bytes (as the PDF holds it) and its known text."""
    style, seed = job
    import io
    if style == "tibetan":
        image, truth = tibetan_pages.pecha_page(seed, folio=seed)
    else:
        image, truth, _ = tibetan_pages.book_page(seed)
    buffer = io.BytesIO()
    image.convert("RGB").save(buffer, "JPEG", quality=92, dpi=(300, 300))
    return buffer.getvalue(), truth


def write_pdf(path, jpegs):
    import fitz
    document = fitz.open()
    for data in jpegs:
        image = fitz.Pixmap(data)
        page = document.new_page(width=image.width * 72 / tibetan_pages.DPI,
                                 height=image.height * 72 / tibetan_pages.DPI)
        page.insert_image(page.rect, stream=data)
    document.save(path)
    document.close()


def load_text():
    one, five, _ = os.getloadavg()
    return "{:.1f}/{:.1f}".format(one, five)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def mean_cer(texts, truths):
    rates = [tibetan_pages.character_error_rate(text, truth) for text, truth in zip(texts, truths)]
    return sum(rates) / len(rates) if rates else float("nan")


class Row:
    def __init__(self, label, pages, seconds, cpu, cer, load, **extra):
        self.label, self.pages, self.seconds, self.cpu, self.cer, self.load = \
            label, pages, seconds, cpu, cer, load
        self.extra = extra

    @property
    def rate(self):
        return self.pages / self.seconds

    def show(self):
        extra = self.extra
        written = ""
        if "written" in extra:
            written = "{:7.1f} MiB {:5.1f}x".format(extra["written"] / 1048576,
                                                    extra["written"] / max(extra["final"], 1))
        memory = ""
        if "backend" in extra:
            memory = "{:6.0f} {:7.0f}".format(extra["backend"], extra["engine"])
        limited = str(extra["limited"]) if extra.get("limited") is not None else ""
        print("{:<42} {:>4} {:7.2f} {:6.1f} {:6.2%} {:>19} {:>14} {:>7} {:>9}".format(
            self.label, self.pages, self.rate, self.cpu / self.seconds, self.cer, written, memory,
            limited, self.load), flush=True)
        if extra.get("message"):
            print("    job message: {}".format(extra["message"]), flush=True)


HEADER = "{:<42} {:>4} {:>7} {:>6} {:>6} {:>19} {:>14} {:>7} {:>9}".format(
    "run", "pages", "pages/s", "cores", "CER", "job.json written", "peak MiB b/e", "limited",
    "load")


def run_pipeline(binary, pdf, mode, truths, max_pages, folder, engine):
    figures_file = os.path.join(folder, "figures.json")
    command = [binary, "--input", pdf, "--mode", mode, "--json", figures_file, "--engine", engine]
    if max_pages:
        command += ["--max-pages", str(max_pages)]
    load = load_text()
    finished = subprocess.run(command, capture_output=True, text=True)
    if finished.returncode != 0:
        print(finished.stdout + finished.stderr, file=sys.stderr)
        raise SystemExit("pipeline_bench failed")
    with open(figures_file, encoding="utf-8") as file:
        figures = json.load(file)
    done = [text for text, state in zip(figures["texts"], figures["states"]) if state == "done"]
    raw = figures["raw"]
    limited = raw.get("limitedPages")
    if limited is None:
        # Before pages past the limit had a count of their own: those not done, past the limit.
        limited = sum(1 for index, state in enumerate(figures["states"], 1)
                      if max_pages and index > max_pages and state != "done")
    return Row("pipeline {} {} pages".format(mode, figures["pages"]), len(done) or 1,
               figures["seconds"], figures["cpuBackEnd"] + max(figures["cpuEngine"], 0),
               mean_cer(done, truths), load, written=figures["recordBytesWritten"],
               final=figures["recordFinalBytes"], backend=figures["backEndPeakMiB"],
               engine=figures["enginePeakMiB"], limited=limited, message=figures["message"])


def tesseract_text(image):
    finished = subprocess.run(["tesseract", image, "stdout", "-l", "bod", "--psm", "6"],
                              capture_output=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"),
                              check=True)
    return finished.stdout.decode("utf-8", "replace")


def run_tesseract(images, truths, processes, label):
    load = load_text()
    cpu_before = children_cpu()
    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=processes) as pool:
        texts = list(pool.map(tesseract_text, images))
    seconds = time.perf_counter() - started
    return Row(label, len(images), seconds, children_cpu() - cpu_before, mean_cer(texts, truths),
               load)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20,300", help="pages of each job (default 20,300)")
    parser.add_argument("--modes", default="tibetan,books", help="modes (default tibetan,books)")
    parser.add_argument("--repeat", type=int, default=1, help="rounds of every run (default 1)")
    parser.add_argument("--distinct", type=int, default=20,
                        help="different pages generated per mode (default 20)")
    parser.add_argument("--processes", type=int, default=os.cpu_count() or 1,
                        help="N of the side-by-side tesseract run (default: the cores)")
    parser.add_argument("--max-pages", type=int, default=0,
                        help="page limit of the pipeline runs (default none)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder")
    parser.add_argument("--engine", default=os.path.join(ROOT, "engine"),
                        help="engine folder the pipeline runs, e.g. an older checkout's (default: engine/)")
    options = parser.parse_args()
    sizes = [int(size) for size in options.sizes.split(",")]
    modes = options.modes.split(",")

    subprocess.run(["cmake", "--build", options.build, "--target", "pipeline_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    binary = os.path.join(options.build, "bench", "pipeline_bench")
    folder = tempfile.mkdtemp(prefix="kelpa-throughput-")
    try:
        inputs = {}
        with multiprocessing.Pool() as pool:
            for mode in modes:
                pages = pool.map(generate, [(mode, seed) for seed in range(1, options.distinct + 1)])
                images = []
                for number, (data, _) in enumerate(pages, 1):
                    path = os.path.join(folder, "{}-{:03}.jpg".format(mode, number))
                    with open(path, "wb") as file:
                        file.write(data)
                    images.append(path)
                for size in sizes:
                    chosen = [pages[number % len(pages)] for number in range(size)]
                    pdf = os.path.join(folder, "{}-{}.pdf".format(mode, size))
                    write_pdf(pdf, [data for data, _ in chosen])
                    inputs[mode, size] = (pdf, [truth for _, truth in chosen])
                tesseract_pages = [images[number % len(images)] for number in range(sizes[0])]
                inputs[mode, "tesseract"] = (tesseract_pages, inputs[mode, sizes[0]][1])

        print("cpus {}, {}".format(os.cpu_count(), subprocess.run(
            ["tesseract", "--version"], capture_output=True, text=True).stdout.splitlines()[0]))
        print("load = load average over 1 and 5 minutes when the run started")
        print(HEADER, flush=True)
        rows = {}
        for round_number in range(options.repeat):
            for mode in modes:
                for size in sizes:
                    pdf, truths = inputs[mode, size]
                    row = run_pipeline(binary, pdf, mode, truths, options.max_pages, folder,
                                       options.engine)
                    row.show()
                    rows.setdefault(("pipeline", mode, size), []).append(row)
                images, truths = inputs[mode, "tesseract"]
                for processes in (1, options.processes):
                    row = run_tesseract(images, truths, processes,
                                        "tesseract --psm 6, {} process{} ({})".format(
                                            processes, "es" if processes > 1 else "", mode))
                    row.show()
                    rows.setdefault(("tesseract", mode, processes), []).append(row)

        print("\nsummary (median of {} round{})".format(options.repeat,
                                                        "s" if options.repeat > 1 else ""))
        for mode in modes:
            fastest = statistics.median(row.rate for row in rows["tesseract", mode, options.processes])
            for size in sizes:
                runs = rows["pipeline", mode, size]
                rate = statistics.median(row.rate for row in runs)
                ratio = statistics.median(row.extra["written"] / max(row.extra["final"], 1)
                                          for row in runs)
                print("  {} {:>3} pages: pipeline {:6.2f} pages/s = {:4.0%} of {} tesseract processes"
                      " ({:.2f} pages/s); CER {:.2%}; job.json written {:.1f}x the final record".format(
                          mode, size, rate, rate / fastest, options.processes, fastest,
                          statistics.median(row.cer for row in runs), ratio))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
