#!/usr/bin/python3
"""Renders worn woodblock training lines from a text corpus, cut out the way the engine cuts lines.

Usage: render_lines.py CORPUS UNICHARSET OUT_DIR --count N [--seed S] [--first K] [--jobs J]
                       [--fonts FILE,FILE,...] [--chunk 250] [--clean 0.15]

CORPUS      a text file (or .xz) of Tibetan, one printed line per text line
UNICHARSET  the starting model's unicharset: lines holding a character it cannot write are skipped
OUT_DIR     receives chunk-NNNNN.tif (one line image a page) with its box file chunk-NNNNN.box,
            the form `tesseract ... lstm.train` turns into training data, and chunk-NNNNN.txt
            (the texts, one a page)

Sample K (K = --first .. --first + --count - 1) depends only on the seed and K: the same
arguments give the same images, however many jobs draw them.

Each sample is a short leaf of three lines of text (a window of a corpus line, cut at a syllable,
between two neighbouring lines set as tightly as woodblock lines are), in one of the Tibetan faces
Debian packages, at a type size between small and large print. The ink is worn as on a woodblock
print (strokes spread, a threshold that wanders over the leaf so that strokes bleed in one place
and break in another, blots, specks; one leaf in seven or so, or --clean of them, is printed well),
laid on uneven paper, turned by up to 1.2 degrees, blurred, given grain and sometimes a coarser
scan. The leaf then goes through the engine's own page preparation and line finder, and the middle line's crop,
as the engine hands it to tesseract, is the sample. A leaf on which the engine does not find its
lines, or cuts part of the line's letters off, is skipped.
"""

import argparse
import lzma
import multiprocessing
import os
import random
import sys

import numpy
from PIL import Image, ImageDraw, ImageFilter, ImageFont

import common

# Uchen faces packaged by Debian 12 (fonts-monlam, fonts-ddc-uchen, fonts-tibetan-machine,
# fonts-noto-core). The Sambhota Tsugring face of fonts-sambhota-tsugring is no Uchen: left out.
FONTS = [
    "/usr/share/fonts/truetype/tibetan/Monlam Uni OuChan1.ttf",
    "/usr/share/fonts/truetype/tibetan/Monlam Uni OuChan2.ttf",
    "/usr/share/fonts/truetype/tibetan/Monlam Uni OuChan3.ttf",
    "/usr/share/fonts/truetype/tibetan/Monlam Uni OuChan4.ttf",
    "/usr/share/fonts/truetype/tibetan/Monlam Uni OuChan5.ttf",
    "/usr/share/fonts/truetype/tibetan/DDC_Uchen.ttf",
    "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf",
    "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Bold.ttf",
]
# Height of a line's letters (head stroke to foot) in pixels: small to large print as scanned.
LETTER_HEIGHT = (19, 44)
WINDOW = (25, 230)  # characters of a corpus line on one rendered line
CLEAN = 0.15  # share of leaves printed well, unless --clean says otherwise


def read_corpus(path, characters):
    opener = lzma.open if path.endswith(".xz") else open
    with opener(path, "rt", encoding="utf-8") as lines:
        texts = [common.taught_text(line) for line in lines]
    return [text for text in texts if common.writable(text, characters) and len(text) >= WINDOW[0]]


def window(rng, text, length):
    """About length characters of text, starting and ending at syllable or phrase boundaries."""
    if len(text) <= length:
        return text
    start = rng.randrange(0, len(text) - length + 1)
    while start > 0 and text[start - 1] not in common.TSHEG + " " + common.SHAD:
        start -= 1
    end = min(len(text), start + length)
    while end < len(text) and text[end - 1] not in common.TSHEG + " " + common.SHAD:
        end += 1
    return text[start:end].strip(" " + common.TSHEG)


def _font(path, letter_height):
    """The face at the size whose letter ka is letter_height pixels tall."""
    probe = ImageFont.truetype(path, 100, layout_engine=ImageFont.Layout.RAQM)
    left, top, right, bottom = probe.getbbox("\u0f40")
    size = max(8, int(round(100 * letter_height / max(1, bottom - top))))
    return ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.RAQM)


def _field(rng, shape, cells, low, high):
    """A smooth random field between low and high over an array of the given shape."""
    grid = numpy.array([[rng.uniform(low, high) for _ in range(cells[0] + 1)]
                        for _ in range(cells[1] + 1)], dtype=numpy.float32)
    image = Image.fromarray(grid, mode="F").resize((shape[1], shape[0]), Image.BICUBIC)
    return numpy.array(image, dtype=numpy.float32)


def _grain(nrng, shape, spread):
    return nrng.normal(0.0, spread, shape).astype(numpy.float32)


def leaf(rng, nrng, texts, text, font_path, clean_share=CLEAN):
    """A worn leaf of up to three lines whose middle (or only) line holds text: (grey image,
    index of that line among the lines drawn, lines drawn, (width, height) of its text)."""
    letter = rng.uniform(*LETTER_HEIGHT)
    font = _font(font_path, letter)
    above = rng.random() > 0.15
    below = rng.random() > 0.15
    target_width = font.getlength(text)
    _, text_top, _, text_bottom = font.getbbox(text)
    lines = []
    if above:
        lines.append(window(rng, rng.choice(texts), int(len(text) * rng.uniform(1.0, 1.4)) + 10))
    index = len(lines)
    lines.append(text)
    if below:
        lines.append(window(rng, rng.choice(texts), int(len(text) * rng.uniform(1.0, 1.4)) + 10))
    # Woodblock lines are set tightly: the vowel signs of a line reach down among the subjoined
    # letters of the line above.
    pitch = letter * rng.uniform(1.55, 2.3)
    margin_x = int(rng.uniform(0.6, 2.5) * letter)
    margin_y = int(rng.uniform(1.2, 2.2) * letter)
    width = int(target_width) + 2 * margin_x
    height = int(pitch * (len(lines) - 1) + 3 * letter) + 2 * margin_y
    ink = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(ink)
    head_top = font.getbbox("\u0f40")[1]
    for number, line in enumerate(lines):
        y = margin_y + letter + number * pitch - head_top
        draw.text((margin_x, y), line, font=font, fill=0)
    return (_worn(rng, nrng, ink, letter, clean_share), index, len(lines),
            (target_width, text_bottom - text_top))


def _worn(rng, nrng, ink, letter, clean_share=CLEAN):
    """The ink layer (0 ink, 255 paper) printed from a worn block, on paper, as scanned; one leaf
    in clean_share is printed well (no wandering threshold, blots or worn spots), as modern prints
    are."""
    clean = rng.random() < clean_share
    # Heavier strokes than the face's.
    if rng.random() < 0.12 and letter > 24 and not clean:
        ink = ink.filter(ImageFilter.MinFilter(3))
    shape = (ink.height, ink.width)
    soft = numpy.asarray(ink.filter(ImageFilter.GaussianBlur(letter * rng.uniform(0.02, 0.06))),
                         dtype=numpy.float32)
    # A threshold that wanders over the leaf: strokes bleed where it is high, break where low.
    patch = letter * rng.uniform(2, 8)
    cells = (max(2, int(ink.width / patch)), max(2, int(ink.height / patch)))
    centre = rng.uniform(112, 145) if not clean else 128
    spread = rng.uniform(4, 20) if not clean else 0
    bias = _field(rng, shape, cells, centre - spread, centre + spread)
    grain = _grain(nrng, shape, rng.uniform(5, 25) if not clean else 2)
    printed = (soft + grain) < bias
    mask = Image.fromarray(numpy.where(printed, 0, 255).astype(numpy.uint8))
    draw = ImageDraw.Draw(mask)
    area = ink.width * ink.height
    for _ in range(int(area * rng.uniform(0, 0.8) / 2500) if not clean else 0):  # worn spots
        x, y, radius = rng.randrange(ink.width), rng.randrange(ink.height), rng.uniform(0.5, 2.5)
        draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=255)
    for _ in range(rng.randrange(0, 12) if not clean else 0):  # blots and specks of ink
        x, y = rng.randrange(ink.width), rng.randrange(ink.height)
        rx, ry = rng.uniform(0.5, letter * 0.3), rng.uniform(0.5, letter * 0.25)
        draw.ellipse([x - rx, y - ry, x + rx, y + ry], fill=0)
    coverage = numpy.asarray(mask.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 0.9))),
                             dtype=numpy.float32) / 255.0
    paper = rng.uniform(150, 240)
    paper_tone = _field(rng, shape, (max(2, ink.width // 300), 2), paper - 18, min(255, paper + 10))
    paper_tone += _grain(nrng, shape, rng.uniform(2, 9))  # the texture of the paper
    ink_tone = _field(rng, shape, (max(2, ink.width // 200), 2), rng.uniform(10, 60),
                      rng.uniform(60, paper - 70))
    grey = paper_tone * coverage + ink_tone * (1.0 - coverage)
    page = Image.fromarray(numpy.clip(grey, 0, 255).astype(numpy.uint8))
    page = page.rotate(rng.uniform(-1.2, 1.2), resample=Image.BICUBIC, expand=True,
                       fillcolor=int(paper))
    if rng.random() < 0.35:  # a coarser scan
        factor = rng.uniform(0.55, 0.85)
        small = page.resize((max(1, int(page.width * factor)), max(1, int(page.height * factor))),
                            Image.BILINEAR)
        page = small.resize(page.size, Image.BILINEAR) if rng.random() < 0.5 else small
    page = page.filter(ImageFilter.GaussianBlur(rng.uniform(0.2, 0.9)))
    noisy = numpy.asarray(page, dtype=numpy.float32) + _grain(nrng, (page.height, page.width),
                                                               rng.uniform(2, 12))
    return Image.fromarray(numpy.clip(noisy, 0, 255).astype(numpy.uint8))


class Renderer:
    def __init__(self, texts, seed, fonts, clean_share=CLEAN):
        self.texts = texts
        self.seed = seed
        self.fonts = fonts
        self.clean_share = clean_share

    def __call__(self, number):
        """Sample number: (crop, text), or None when the engine did not find the leaf's lines."""
        rng = random.Random("{}:{}".format(self.seed, number))
        nrng = numpy.random.default_rng([self.seed, number])
        source = self.texts[rng.randrange(len(self.texts))]
        text = window(rng, source, rng.randrange(*WINDOW))
        font = self.fonts[rng.randrange(len(self.fonts))]
        gray, index, count, (width, height) = leaf(rng, nrng, self.texts, text, font,
                                                   self.clean_share)
        # Specks and blots standing alone come out as lines of their own: only lines of text
        # count.
        crops = [(crop, box) for crop, box in common.engine_crop(gray) if box.w >= 0.3 * width]
        if len(crops) != count:
            return None
        crop, box = crops[index]
        # A line whose letters lost their lower parts to the line below is no sample.
        if not 0.8 * width <= box.w <= 1.15 * width or box.h < 0.75 * height:
            return None
        return crop, text


_renderer = None


def _start(renderer):
    global _renderer
    _renderer = renderer


def _draw(number):
    return _renderer(number)


def write_chunk(path, samples):
    images = [crop.convert("1") for crop, _ in samples]
    images[0].save(path + ".tif", save_all=True, append_images=images[1:], compression="group4",
                   dpi=(300, 300))
    boxes = []
    for page, (crop, text) in enumerate(samples):
        boxes += common.box_file_lines(text, crop.width, crop.height, page)
    with open(path + ".box", "w", encoding="utf-8") as out:
        out.write("\n".join(boxes) + "\n")
    with open(path + ".txt", "w", encoding="utf-8") as out:
        out.write("\n".join(text for _, text in samples) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus")
    parser.add_argument("unicharset")
    parser.add_argument("out_dir")
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--chunk", type=int, default=250)
    parser.add_argument("--fonts", default=",".join(FONTS))
    parser.add_argument("--clean", type=float, default=CLEAN,
                        help="share of leaves printed well (default {})".format(CLEAN))
    options = parser.parse_args()
    fonts = options.fonts.split(",")
    missing = [path for path in fonts if not os.path.isfile(path)]
    if missing:
        sys.exit("missing faces (install the font packages named in training/README.md): "
                 + ", ".join(missing))
    texts = read_corpus(options.corpus, common.charset(options.unicharset))
    os.makedirs(options.out_dir, exist_ok=True)
    renderer = Renderer(texts, options.seed, fonts, options.clean)
    numbers = range(options.first, options.first + options.count)
    skipped = 0
    with multiprocessing.Pool(options.jobs, _start, (renderer,)) as pool:
        for start in range(0, len(numbers), options.chunk):
            part = numbers[start:start + options.chunk]
            path = os.path.join(options.out_dir, "chunk-{:06d}".format(part[0]))
            if os.path.exists(path + ".txt"):
                continue  # drawn by an earlier run with the same arguments
            samples = [sample for sample in pool.map(_draw, part, chunksize=4) if sample]
            skipped += len(part) - len(samples)
            if samples:
                write_chunk(path, samples)
            print("{}: {} lines ({} skipped so far)".format(path, len(samples), skipped), flush=True)


if __name__ == "__main__":
    main()
