#!/usr/bin/python3
"""Writes generated Tibetan inputs for the pipeline tests and the benchmark.

    make_tibetan_inputs.py pecha-pdf OUT.pdf PAGES   woodblock pages in one PDF
    make_tibetan_inputs.py book-png OUT.png          one book page as a PNG image

Pages come from engine/tests/tibetan_pages.py (Noto Serif Tibetan, 300 dpi). The
known texts are written beside the output as OUT.truth.json (a list, one per page).
"""

import io
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "engine", "tests"))

import fitz  # noqa: E402
import tibetan_pages  # noqa: E402


def write_pdf(path, images, dpi=tibetan_pages.DPI):
    document = fitz.open()
    for image in images:
        buffer = io.BytesIO()
        image.convert("RGB").save(buffer, "JPEG", quality=92)
        page = document.new_page(width=image.width * 72 / dpi, height=image.height * 72 / dpi)
        page.insert_image(page.rect, stream=buffer.getvalue())
    document.save(path)
    document.close()


def main(argv):
    kind, out = argv[1], argv[2]
    if kind == "pecha-pdf":
        pages = [tibetan_pages.pecha_page(seed, folio=seed) for seed in range(1, int(argv[3]) + 1)]
        write_pdf(out, [image for image, _ in pages])
        truths = [truth for _, truth in pages]
    elif kind == "book-png":
        image, truth, _ = tibetan_pages.book_page(1)
        image.save(out, "PNG")
        truths = [truth]
    else:
        sys.exit("unknown input kind: " + kind)
    with open(out + ".truth.json", "w", encoding="utf-8") as file:
        json.dump(truths, file, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
