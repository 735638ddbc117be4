"""Crops: a line's ink cut out of the straightened page for tesseract to read on its own."""

import math

from PIL import Image, ImageOps

from .geometry import Box
from .prepare import binarize, otsu_threshold

# Tesseract reads Tibetan best when a text line (with its vowels and stacks) is roughly this tall.
LINE_HEIGHT_RANGE = (36, 150)
LINE_HEIGHT_TARGET = 80
# Crops are scaled by no less and no more than this, and never beyond the side tesseract takes.
CROP_SCALE = (0.5, 3.0)
MAX_CROP_SIDE = 30000


def crop_for_ocr(page, box, line_height, foreign=()):
    """A line's (or block's) ink, on a margin of paper, scaled to a height tesseract reads well.

    Only the pixels inside box are taken: a neighbouring line that reaches into the margin would
    otherwise be read as well. Answers (grey image, the crop's box on the straight page with the
    margin, the scale applied); (None, None, 1.0) for an empty box.
    """
    width, height = page.straight.size
    x0, y0 = max(0, int(box.x)), max(0, int(box.y))
    x1, y1 = min(width, int(math.ceil(box.right))), min(height, int(math.ceil(box.bottom)))
    if x1 <= x0 or y1 <= y0:
        return None, None, 1.0
    pad = max(8, int(line_height * 0.25))
    paper = page.paper
    crop = page.straight.crop((x0, y0, x1, y1))
    for y, start, end in foreign:
        crop.paste(paper, (start - x0, y - y0, end - x0, y - y0 + 1))
    crop = ImageOps.expand(crop, pad, fill=paper)
    scale = 1.0
    low, high = LINE_HEIGHT_RANGE
    if line_height and (line_height < low or line_height > high):
        # A line of tiny or huge type is scaled towards the height tesseract reads best, but
        # only so far: blown up twentyfold, a thin streak of ink would become a crop wider than
        # tesseract takes.
        scale = min(max(LINE_HEIGHT_TARGET / line_height, CROP_SCALE[0]), CROP_SCALE[1])
    scale = min(scale, MAX_CROP_SIDE / max(crop.width, crop.height))
    if scale != 1.0:
        size = (max(1, int(crop.width * scale)), max(1, int(crop.height * scale)))
        crop = crop.resize(size, Image.LANCZOS)
    # Worn and uneven ink is told from the paper by the crop's own threshold.
    crop = binarize(crop, otsu_threshold(crop))
    return crop, Box(x0 - pad, y0 - pad, x1 - x0 + 2 * pad, y1 - y0 + 2 * pad), scale
