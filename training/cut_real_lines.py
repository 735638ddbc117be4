#!/usr/bin/python3
"""Cuts the text lines of real pages with transcriptions into line crops, split by page.

Usage: cut_real_lines.py PAGES_DIR OUT_DIR [--check-pages 16] [--seed 31]

PAGES_DIR  a folder with pages/NAME.jpg, truth/NAME.txt (one printed line per text line) and
           boxes/NAME.tsv (the transcribers' line boxes, `x1 y1 x2 y2` a line, in reading order)
OUT_DIR    receives train/ and check/, each with chunk.tif + chunk.box (one line a page, for
           `tesseract ... lstm.train`), lines/NAME-LL.png + NAME-LL.gt.txt (every crop with its
           text) and pages.txt (the pages on that side); split.txt records the split

The pages are shuffled with the seed and the first --check-pages of them are check pages; the
rest are training pages. No page has lines on both sides.

Each line is cut the way the engine cuts it: the page goes through the engine's page preparation
(evened light, straightened), and the text region's lines are found by the engine's own line
finder, which gives every piece of ink to one line. Where that finder does not find as many line
cores as the transcription has lines, or runs lines together (worn, tightly set lines), the cores
are placed by a comb of as many head strokes one line pitch apart fitted to the rows' ink; a page
whose lines still do not agree with the transcription (in count, in height, or in place against
the transcribers' boxes) gives no lines. Each crop is then cut by the engine's crop function (the
line's ink, its neighbours' ink painted out, a margin of paper, binarised).
"""

import argparse
import os
import random
import shutil

import common
from common import pages


def _comb_cores(binary, box, cores, wanted, pitch_guess, first_guess=None):
    """wanted line cores on a region where the line finder ran lines together.

    The head strokes are the region's densest rows and lie one line pitch apart: the pitch and
    offset whose comb of wanted teeth covers the most ink are fitted to the row profile, each
    tooth then moves to the densest row near it, and a core runs from there for the height of
    the cores the finder did find apart (or under half a pitch). pitch_guess (straight-page
    pixels, from the transcribers' boxes) bounds the pitch; None: the region's height does.
    first_guess (a row of the straight page, also from the boxes) bounds the first head stroke.
    """
    counts = [count for count, _ in pages._row_ink(binary, box)]
    # A row's weight: its ink, over three rows, so that a head stroke of two rows counts whole.
    weight = [sum(counts[max(0, y - 1):y + 2]) for y in range(len(counts))]
    height = len(counts)
    best = None
    if pitch_guess:
        low, high = 0.9 * pitch_guess, 1.1 * pitch_guess
    else:
        low, high = height / (wanted + 1.5), height / max(1, wanted - 0.5)
    for pitch_tenths in range(int(low * 10), int(high * 10) + 1, 2):
        pitch = pitch_tenths / 10
        offsets = range(0, max(1, int(height - pitch * (wanted - 1))))
        if first_guess is not None:
            near = int(first_guess - box.y)
            offsets = [offset for offset in offsets if abs(offset - near) <= 0.45 * pitch]
        for offset in offsets:
            score = sum(weight[int(offset + k * pitch)] for k in range(wanted)
                        if int(offset + k * pitch) < height)
            if best is None or score > best[0]:
                best = (score, pitch, offset)
    if best is None:
        return None, None
    _, pitch, offset = best
    reach = max(1, int(0.15 * pitch))
    heads = []
    for k in range(wanted):
        guess = int(offset + k * pitch)
        rows = range(max(0, guess - reach), min(height, guess + reach + 1))
        heads.append(max(rows, key=lambda y: weight[y]))
    single = sorted(bottom - top for top, bottom in cores if bottom - top < 0.8 * pitch)
    core = single[len(single) // 2] if len(single) >= 3 else int(0.45 * pitch)
    core = max(3, min(core, int(0.6 * pitch)))
    top = int(box.y)
    return [(top + head, top + min(head + core, height)) for head in heads], pitch


def page_lines(image_path, texts, boxes):
    """The crops of a page's lines, matched to its transcription: [(crop, text)] or None."""
    gray, source = pages.load_gray(image_path)
    page = pages.Page.prepare(gray, source_size=source)
    layout = pages.analyse(page)  # paints the printed rules over on the straight page
    text_regions = [region for region in layout.regions if region.kind == "text"]
    if not text_regions:
        return None
    region = max(text_regions, key=lambda region: region.box.w)
    binary = pages.binarize(page.straight, page.threshold)
    cores = pages.line_cores(binary, region.box)
    heights = sorted(bottom - top for top, bottom in cores)
    if len(cores) != len(texts) or heights[-1] > 1.6 * heights[len(heights) // 2]:
        centres = sorted((y1 + y2) / 2 for _, y1, _, y2 in boxes)
        steps = sorted(b - a for a, b in zip(centres, centres[1:]))
        guess = steps[len(steps) // 2] * page.factor if steps else None
        first = None
        if guess and len(boxes) == len(texts):
            # A line's head stroke lies about a third of a pitch above the middle of its box.
            starts = sorted(centre * page.factor - k * guess for k, centre in enumerate(centres))
            first = starts[len(starts) // 2] - 0.3 * guess
        cores, _ = _comb_cores(binary, region.box, cores, len(texts), guess, first)
        if cores is None:
            return None
    lines = pages.separate_lines(binary, region.box, cores)
    if len(lines) != len(texts):
        return None
    pitch = (lines[-1].box.y - lines[0].box.y) / max(1, len(lines) - 1)
    if any(not 0.5 * pitch <= line.h <= 2.0 * pitch for line in lines):
        return None
    # The transcribers' boxes (on the page image) must lie over the lines in the same order:
    # each line's middle lies within 0.4 pitch of the middle of its text line's box (where a box
    # is missing, of some box, and the boxes' order cannot be checked).
    centres = [(y1 + y2) / 2 for _, y1, _, y2 in boxes]
    for number, line in enumerate(lines):
        middle = page.to_source(line.box)
        centre = middle.y + middle.h / 2
        near = [centres[number]] if len(boxes) == len(texts) else centres
        if not any(abs(centre - other) <= 0.4 * pitch / page.factor for other in near):
            return None
    crops = []
    for line, text in zip(lines, texts):
        crop, _, _ = pages.crop_for_ocr(page, line.box, line.h, line.foreign)
        if crop is None:
            return None
        crops.append((crop, text))
    return crops


def read_boxes(path):
    boxes = []
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as rows:
            for row in rows:
                fields = row.split()
                if len(fields) == 4:
                    boxes.append(tuple(float(value) for value in fields))
    return boxes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pages_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--check-pages", type=int, default=16)
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--unicharset", help="the starting model's unicharset: training lines "
                        "holding a character it cannot write are left out of chunk.tif")
    options = parser.parse_args()
    names = sorted(name[:-4] for name in os.listdir(os.path.join(options.pages_dir, "truth"))
                   if name.endswith(".txt"))
    random.Random(options.seed).shuffle(names)
    sides = {"check": sorted(names[:options.check_pages]), "train": sorted(names[options.check_pages:])}
    os.makedirs(options.out_dir, exist_ok=True)
    with open(os.path.join(options.out_dir, "split.txt"), "w", encoding="utf-8") as split:
        split.write("seed {}\n".format(options.seed))
        for side, chosen in sides.items():
            split.write("{}: {}\n".format(side, " ".join(chosen)))
    characters = common.charset(options.unicharset) if options.unicharset else None
    for side, chosen in sides.items():
        folder = os.path.join(options.out_dir, side)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "lines"), exist_ok=True)
        samples, used = [], []
        for name in chosen:
            with open(os.path.join(options.pages_dir, "truth", name + ".txt"), encoding="utf-8") as f:
                texts = [line for line in f.read().splitlines() if line.strip()]
            boxes = read_boxes(os.path.join(options.pages_dir, "boxes", name + ".tsv"))
            crops = page_lines(os.path.join(options.pages_dir, "pages", name + ".jpg"), texts, boxes)
            print("{} {}: {}".format(side, name, "no lines" if crops is None else
                                     "{} lines".format(len(crops))), flush=True)
            if crops is None:
                continue
            used.append(name)
            for number, (crop, text) in enumerate(crops, 1):
                base = os.path.join(folder, "lines", "{}-{:02d}".format(name, number))
                crop.save(base + ".png")
                with open(base + ".gt.txt", "w", encoding="utf-8") as out:
                    out.write(text + "\n")
                taught = common.taught_text(text)
                if characters is None or common.writable(taught, characters):
                    samples.append((crop, taught))
        with open(os.path.join(folder, "pages.txt"), "w", encoding="utf-8") as out:
            out.write("\n".join(chosen) + "\n")
        with open(os.path.join(folder, "cut.txt"), "w", encoding="utf-8") as out:
            out.write("\n".join(used) + "\n")
        if samples:
            images = [crop.convert("1") for crop, _ in samples]
            images[0].save(os.path.join(folder, "chunk.tif"), save_all=True,
                           append_images=images[1:], compression="group4", dpi=(300, 300))
            with open(os.path.join(folder, "chunk.box"), "w", encoding="utf-8") as out:
                for page, (crop, text) in enumerate(samples):
                    out.write("\n".join(common.box_file_lines(text, crop.width, crop.height, page)) + "\n")
        print("{}: {} of {} pages cut, {} lines".format(side, len(used), len(chosen), len(samples)))


if __name__ == "__main__":
    main()
