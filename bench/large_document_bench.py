#!/usr/bin/python3
"""A document of thousands of small pages through the whole pipeline, to the end.

Run from the repository root, with the build folder configured (cmake -S . -B build -G Ninja):

    /usr/bin/python3 bench/large_document_bench.py [--pages 10000] [--mode tibetan|books]
                                                   [--workers 6] [--distinct 20] [--size 1240x1748]
                                                   [--build build]

It writes a PDF of --pages small pages (a few Tibetan syllables on an A6 page, --size pixels at
300 dpi: quick to recognise, yet rendering 10,000 of them keeps the engine's worker processes busy
for more than a minute; --distinct different pages, repeated, each image stored once in the PDF),
then runs it through build/bench/pipeline_bench: job creation, rendering on the engine's
worker processes (KELPA_OCR_WORKERS=--workers), recognition page by page on the real engine, every
result stored in the job record. It prints pipeline_bench's own figures (pages per second, the
engine's time per method, rendering included, the peak memory of the back end and of the engine
with all its processes, the bytes written to job.json) and a summary line with the pages done of
all, the character error rate against the known text and the job's message.
"""

import argparse
import io
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "engine", "tests"))

import tibetan_pages  # noqa: E402

def small_page(job):
    """One page as JPEG bytes and its known text: a few Tibetan syllables."""
    from PIL import Image, ImageDraw, ImageFont
    seed, (width, height) = job
    words = tibetan_pages.running_text(seed, 1).split("་")
    text = "་".join(words[:3]) + "།"
    image = Image.new("L", (width, height), 255)
    ImageDraw.Draw(image).text((60, 50), text, font=ImageFont.truetype(tibetan_pages.FONT_REGULAR, 58), fill=0)
    buffer = io.BytesIO()
    image.convert("RGB").save(buffer, "JPEG", quality=92, dpi=(300, 300))
    return buffer.getvalue(), text


def write_pdf(path, pages, count, size):
    """count pages cycling through pages; each image is stored once and drawn by reference."""
    import fitz
    document = fitz.open()
    width, height = (pixels * 72 / tibetan_pages.DPI for pixels in size)
    stored = {}
    for number in range(count):
        which = number % len(pages)
        page = document.new_page(width=width, height=height)
        if which in stored:
            page.insert_image(page.rect, xref=stored[which])
        else:
            stored[which] = page.insert_image(page.rect, stream=pages[which][0])
    document.save(path, garbage=1)
    document.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=10000, help="pages of the document (default 10000)")
    parser.add_argument("--mode", choices=("tibetan", "books"), default="tibetan",
                        help="recognition mode (default tibetan)")
    parser.add_argument("--workers", type=int, default=6,
                        help="the engine's worker processes, KELPA_OCR_WORKERS (default 6)")
    parser.add_argument("--distinct", type=int, default=20, help="different pages (default 20)")
    parser.add_argument("--size", default="1240x1748",
                        help="page size in pixels at 300 dpi (default 1240x1748, A6)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder")
    options = parser.parse_args()

    subprocess.run(["cmake", "--build", options.build, "--target", "pipeline_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    binary = os.path.join(options.build, "bench", "pipeline_bench")
    folder = tempfile.mkdtemp(prefix="kelpa-large-document-")
    try:
        started = time.perf_counter()
        with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
            size = tuple(int(pixels) for pixels in options.size.split("x"))
            pages = pool.map(small_page, [(seed, size) for seed in range(1, options.distinct + 1)])
        pdf = os.path.join(folder, "document.pdf")
        write_pdf(pdf, pages, options.pages, size)
        print("generated {} pages ({:.1f} MiB) in {:.1f} s".format(
            options.pages, os.path.getsize(pdf) / 1048576, time.perf_counter() - started), flush=True)

        figures_file = os.path.join(folder, "figures.json")
        environment = dict(os.environ, KELPA_OCR_WORKERS=str(options.workers))
        finished = subprocess.run([binary, "--input", pdf, "--mode", options.mode, "--json", figures_file],
                                  env=environment, capture_output=True, text=True)
        print(finished.stdout, end="")
        if finished.returncode != 0:
            print(finished.stderr, file=sys.stderr)
            raise SystemExit("pipeline_bench failed: the document was not recognised to the end")
        with open(figures_file, encoding="utf-8") as file:
            figures = json.load(file)
        truths = [pages[number % len(pages)][1] for number in range(figures["pages"])]
        done = [(text, truth) for text, truth, state in zip(figures["texts"], truths, figures["states"])
                if state == "done"]
        rates = [tibetan_pages.character_error_rate(text, truth) for text, truth in done]
        print("summary: {} of {} pages done in {:.1f} s ({:.2f} pages/s), {} workers; CER {:.2%}; "
              "peak MiB back end {:.0f}, engine {:.0f}; message: {}".format(
                  figures["donePages"], figures["pages"], figures["seconds"],
                  figures["pages"] / figures["seconds"], options.workers,
                  sum(rates) / len(rates) if rates else float("nan"), figures["backEndPeakMiB"],
                  figures["enginePeakMiB"], figures["message"]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
