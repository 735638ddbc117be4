#!/usr/bin/python3
"""Writes a PDF of scanned-like Tibetan pages of about a given size, for upload and
recognition benchmarks: worn woodblock leaves (engine/tests/tibetan_pages.py), each
different, at 300 dpi as high-quality JPEGs, until the document reaches the size.

    /usr/bin/python3 bench/make_scanned_pdf.py OUT.pdf [--megabytes 100] [--jobs 6]
"""

import argparse
import concurrent.futures
import io
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "engine", "tests"))

import tibetan_pages  # noqa: E402


def leaf(seed):
    image, _, _ = tibetan_pages.woodblock_page(seed)
    buffer = io.BytesIO()
    image.convert("RGB").save(buffer, "JPEG", quality=95, dpi=(300, 300))
    return buffer.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="the PDF to write")
    parser.add_argument("--megabytes", type=float, default=100, help="the size to reach (default 100)")
    parser.add_argument("--jobs", type=int, default=6, help="processes drawing leaves (default 6)")
    options = parser.parse_args()

    import fitz
    document = fitz.open()
    total = 0
    seed = 1
    with concurrent.futures.ProcessPoolExecutor(max_workers=options.jobs) as pool:
        while total < options.megabytes * 1e6:
            # Every page its own leaf: a PDF stores an image used twice only once.
            for data in pool.map(leaf, range(seed, seed + options.jobs * 2)):
                image = fitz.Pixmap(data)
                page = document.new_page(width=image.width * 72 / tibetan_pages.DPI, height=image.height * 72 / tibetan_pages.DPI)
                page.insert_image(page.rect, stream=data)
                total += len(data)
                if total >= options.megabytes * 1e6:
                    break
            seed += options.jobs * 2
    document.save(options.out)
    print("{}: {} pages, {:.1f} MB".format(options.out, document.page_count, os.path.getsize(options.out) / 1e6))


if __name__ == "__main__":
    main()
