"""Ink measures on a binary page (ink 0, paper 255): rows and columns with ink, runs and pieces of
ink, stroke width, the ink of a box."""

import math
import re

from PIL import Image, ImageOps

from .geometry import Box


def stroke_width(binary):
    """The usual width of a stroke of ink in pixels: the length of horizontal run of ink that
    holds the most ink (specks of one or two pixels weigh little)."""
    width = binary.width
    data = binary.tobytes()
    weight = {}
    for y in range(0, binary.height, max(1, binary.height // 300)):
        for match in RUN_OF_INK.finditer(data, y * width, (y + 1) * width):
            length = match.end() - match.start()
            if length <= 80:
                weight[length] = weight.get(length, 0) + length
    if not weight:
        return 1
    return max(weight, key=lambda n: weight.get(n - 1, 0) + 2 * weight[n] + weight.get(n + 1, 0))


def ink_fraction(binary, box):
    """The share of the pixels of box that are ink."""
    if box.w <= 0 or box.h <= 0:
        return 0.0
    crop = binary.crop((int(box.x), int(box.y), int(math.ceil(box.right)), int(math.ceil(box.bottom))))
    return 1.0 - sum(crop.resize((1, 1), Image.BOX).tobytes()) / 255.0


def ink_extent(flags):
    """The first flagged index and the one after the last; (0, len(flags)) when none is flagged."""
    indices = [index for index, flag in enumerate(flags) if flag]
    if not indices:
        return 0, len(flags)
    return indices[0], indices[-1] + 1


def ink_rows(binary, box, minimum_fraction=0.004):
    """Per row of box, whether it holds more ink than speckles would give."""
    crop = binary.crop((box.x, box.y, box.right, box.bottom))
    inverted = ImageOps.invert(crop)
    profile = inverted.resize((1, crop.height), Image.BOX).tobytes()
    limit = max(255 * minimum_fraction, 255 * 2.5 / max(crop.width, 1))
    return [value > limit for value in profile]


def ink_columns(binary, box, minimum_fraction=0.004):
    turned = binary.crop((box.x, box.y, box.right, box.bottom)).transpose(Image.Transpose.TRANSPOSE)
    return ink_rows(turned, Box(0, 0, turned.width, turned.height), minimum_fraction)


def spans(flags, min_length=1):
    spans, start = [], None
    for index, flag in enumerate(flags + [False]):
        if flag and start is None:
            start = index
        elif not flag and start is not None:
            if index - start >= min_length:
                spans.append((start, index))
            start = None
    return spans


def tight_box(binary, box, foreign=(), minimum_fraction=0.004):
    if foreign:
        binary = binary.crop((int(box.x), int(box.y), int(math.ceil(box.right)),
                              int(math.ceil(box.bottom))))
        for y, start, end in foreign:
            binary.paste(255, (start - int(box.x), y - int(box.y), end - int(box.x), y - int(box.y) + 1))
        tight = tight_box(binary, Box(0, 0, binary.width, binary.height),
                           minimum_fraction=minimum_fraction)
        return None if tight is None else Box(tight.x + int(box.x), tight.y + int(box.y), tight.w, tight.h)
    rows = spans(ink_rows(binary, box, minimum_fraction), 2)
    columns = spans(ink_columns(binary, box, minimum_fraction), 2)
    if not rows or not columns:
        return None
    return Box(box.x + columns[0][0], box.y + rows[0][0],
               columns[-1][1] - columns[0][0], rows[-1][1] - rows[0][0])


RUN_OF_INK = re.compile(rb"\x00+")
# A run of paper down a gutter: specks of dust (a few pixels of ink) do not end it, letters do.
BLANK_RUN = re.compile(rb"\xff+(?:\x00{1,6}\xff+)*")


class Components:
    """Connected pieces of ink in a stretch of rows, built from runs of ink (8-connected)."""

    def __init__(self, data, width, top, bottom, x0, x1):
        self.runs = []  # (y, start, end)
        previous = []
        parent = []

        def find(index):
            while parent[index] != index:
                parent[index] = parent[parent[index]]
                index = parent[index]
            return index

        for y in range(top, bottom):
            row = data[y * width + x0:y * width + x1]
            current = []
            for match in RUN_OF_INK.finditer(row):
                index = len(self.runs)
                self.runs.append((y, x0 + match.start(), x0 + match.end()))
                parent.append(index)
                current.append(index)
            # Runs of neighbouring rows that overlap or touch at a corner are one piece.
            i = j = 0
            while i < len(previous) and j < len(current):
                _, a0, a1 = self.runs[previous[i]]
                _, b0, b1 = self.runs[current[j]]
                if a0 <= b1 and b0 <= a1:
                    root_a, root_b = find(previous[i]), find(current[j])
                    if root_a != root_b:
                        parent[root_b] = root_a
                if a1 < b1:
                    i += 1
                else:
                    j += 1
            previous = current
        self.labels = [find(index) for index in range(len(self.runs))]


def band_share(binary, box, rows):
    """The largest share of the ink of box that any rows consecutive rows of it hold: near 1 for
    a rule or a streak, however wavy its ends; well below for a line of letters, whose ink runs
    from the vowel signs down to the subjoined letters."""
    counts = [count for count, _ in row_ink(binary, box)]
    total = sum(counts)
    if total == 0:
        return 0.0
    rows = max(1, min(rows, len(counts)))
    window = best = sum(counts[:rows])
    for index in range(rows, len(counts)):
        window += counts[index] - counts[index - rows]
        best = max(best, window)
    return best / total


def row_ink(binary, box):
    """Per row of box: (ink pixels, pixels from the row's first to its last ink pixel)."""
    crop = binary.crop((int(box.x), int(box.y), int(math.ceil(box.right)), int(math.ceil(box.bottom))))
    width = crop.width
    data = crop.tobytes()
    rows = []
    for y in range(crop.height):
        start, end = y * width, (y + 1) * width
        count = width - data.count(255, start, end)
        rows.append((count, data.rfind(b"\x00", start, end) - data.find(b"\x00", start, end) + 1
                     if count else 0))
    return rows
