"""Sizes and times of the files the engine writes: the double-layer PDF of a job, the double-layer
and the reflowed PDF of a book and its EPUB.

Run from the repository root:

    /usr/bin/python3 bench/export_bench.py [--pages 20]

It generates woodblock-style Tibetan pages at 300 dpi (the generator of the engine's test suite),
each with its recognised line boxes and a text that mixes Tibetan with an ISBN, transliterated
Sanskrit, Chinese and digits, starts engine/worker.py as the application does and, for each export,
prints the file's size, the size of its page images for comparison, and the seconds the engine took.
A one-page job is measured as well as the whole book, so the cost of the text layer and its fonts
shows beside the images. Everything is written to a fresh temporary folder, removed at the end.
"""

import argparse
import os
import tempfile
import time

from engine_ocr_bench import Engine  # it also puts the engine's test folder on the path

import tibetan_pages  # noqa: E402  (from that folder)

EXTRA = " ISBN 978-7-105-12345-6 prajñāpāramitā 藏文 2024"


def pages(folder, count):
    """[(image path, text, boxes)] of generated woodblock pages with mixed text on their lines."""
    made = []
    for number in range(1, count + 1):
        image, lines = tibetan_pages.pecha_page(number, folio=number)
        path = os.path.join(folder, "page-{:03}.jpg".format(number))
        image.save(path, "JPEG", quality=90, dpi=(300, 300))
        texts = [line + (EXTRA if k == 0 else "") for k, line in enumerate(lines)]
        step = image.height / (len(texts) + 1)
        boxes = [{"x": image.width * 0.1, "y": step * (k + 0.5), "w": image.width * 0.8, "h": step * 0.6, "text": text}
                 for k, text in enumerate(texts)]
        made.append((path, "\n".join(texts), boxes))
    return made


def timed(engine, method, params):
    start = time.perf_counter()
    engine.call(method, params)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=20)
    options = parser.parse_args()
    engine = Engine()
    engine.call("ping", {})
    with tempfile.TemporaryDirectory() as folder:
        made = pages(folder, options.pages)
        rows = []
        for count in (1, len(made)):
            chosen = made[:count]
            images = sum(os.path.getsize(path) for path, _, _ in chosen)
            output = os.path.join(folder, "job-{}.pdf".format(count))
            seconds = timed(engine, "export.pdf", {"images": [p for p, _, _ in chosen], "texts": [t for _, t, _ in chosen],
                                                    "boxes": [b for _, _, b in chosen], "output": output})
            rows.append(("job, double-layer PDF", count, os.path.getsize(output), images, seconds))
            lines = lambda boxes: [{"text": box["text"], "bbox": {k: box[k] for k in "xywh"}} for box in boxes]  # noqa: E731
            book = {"title": "དཔེ་དེབ།", "author": "བཀྲ་ཤིས།", "publisher": None, "publishedAt": None, "language": "bo",
                    "toc": None, "cover": None, "files": [{"id": "job_a", "name": "ཀ.pdf", "mode": "tibetan", "text": "",
                                                           "pages": [{"index": n, "text": t, "lines": lines(b), "blocks": [],
                                                                      "image": p}
                                                                     for n, (p, t, b) in enumerate(chosen, 1)]}]}
            for word, label in (("pdf-layered", "book, double-layer PDF"), ("pdf-reflow", "book, reflowed PDF"),
                                ("epub", "book, EPUB")):
                output = os.path.join(folder, "book-{}.{}".format(count, word))
                seconds = timed(engine, "export.book", dict(book, format=word, output=output))
                rows.append((label, count, os.path.getsize(output), images if word == "pdf-layered" else 0, seconds))
    engine.close()
    print("{:<24} {:>5} {:>12} {:>12} {:>9}".format("export", "pages", "file bytes", "image bytes", "seconds"))
    for label, count, size, images, seconds in rows:
        print("{:<24} {:>5} {:>12} {:>12} {:>9.2f}".format(label, count, size, images or "-", seconds))


if __name__ == "__main__":
    main()
