"""Real scanned pages against their transcriptions: the engine's two roads beside tesseract alone.

Run from the repository root:

    /usr/bin/python3 bench/real_pages_bench.py FOLDER [--jobs 8] [--roads pecha,book,tesseract]
                                                      [--pages] [--out DIR] [--engine DIR]

FOLDER holds real pages in three sub-folders, matched by name:

    pages/NAME.jpg   the scanned page (any image the engine reads)
    truth/NAME.txt   the transcription, one printed line per text line
    boxes/NAME.tsv   the transcribers' line boxes, "x1 y1 x2 y2" in page pixels, one per printed line
                     (optional; without it merged and split lines are not counted for that page)

Every page is read three ways, as in recognition_accuracy_bench.py: the pecha road ("layout.auto"
then "ocr.page", a job in mode "tibetan"), the book road ("ocr.document", mode "books") and plain
`tesseract <page> stdout -l bod --psm 6`. Pages run side by side, --jobs at a time (at most 8),
each in an engine of its own with no worker processes, all of them on the --jobs least busy cores.

Texts are compared after the transcribers' conventions are applied to both sides: canonical
decomposition; the non-breaking tsheg, the double and the ornamental shad read as tsheg and shad;
the long vocalic r and l spelled out; head marks (U+0F01 to U+0F07) dropped, since the
transcriptions leave them out; every run of white space and tshegs one tsheg (the transcriptions
write tshegs as spaces); no tsheg beside a shad; line breaks are separators like any other, so a
page is compared as one stream. CER = edits / reference characters, over the set.

Per road the summary gives:
- CER over the set, and the mean and worst page;
- lines found (main text lines, margin panels left out) / lines printed (lines of the transcriptions);
- merged: found lines that hold two or more printed lines (with the printed lines they hold), split:
  printed lines read as two or more found lines; a found line holds a printed line when the middle
  of the transcribers' box lies in the middle three fifths of its height and the two overlap
  across; a found line belongs to the printed line whose box's middle is nearest to its own;
- SHORT: pages whose text is under 30 % of the transcription's length (most of their lines lost);
- warned: pages the engine marked as read suspiciously (the reply's "warnings"), and how many of
  the SHORT pages are among them.

--pages prints every page; --out DIR writes each road's text per page (DIR/pecha/NAME.txt ...),
for other scoring tools; --engine measures another engine folder (an older checkout's).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE_DIR = os.path.join(ROOT, "engine")
sys.path.insert(0, os.path.join(ENGINE_DIR, "tests"))

from tibetan_pages import edit_distance  # noqa: E402
MAX_JOBS = 8
SHORT = 0.3
ROADS = ("pecha", "book", "tesseract")
ROAD_NAMES = {"pecha": "pecha road", "book": "book road", "tesseract": "tesseract --psm 6"}
IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".tif", ".tiff")

TSHEG, SHAD = "\u0f0b", "\u0f0d"


def normalise(text):
    """The text with the transcribers' conventions applied (see the module's docstring)."""
    text = unicodedata.normalize("NFD", text.replace("\ufeff", ""))
    for spelled, letters in (("\u0f77", "\u0fb2\u0f71\u0f80"), ("\u0f79", "\u0fb3\u0f71\u0f80"),
                             ("\u0f0c", TSHEG), ("\u0f0e", SHAD * 2), ("\u0f11", SHAD)):
        text = text.replace(spelled, letters)
    text = re.sub("[\u0f01-\u0f07]+", "", text)
    text = re.sub("[\\s\u0f0b]+", TSHEG, text)
    text = re.sub("\u0f0b*(\u0f0d+)\u0f0b*", "\\1", text)
    return text.strip(TSHEG)


class Engine:
    """A worker of the engine folder, without worker processes of its own, on the given cores."""

    def __init__(self, engine_dir, cpus):
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", KELPA_OCR_WORKERS="0")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(engine_dir, "worker.py"), "--unbuffered"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=environment, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        self.next_id = 0

    def call(self, method, params):
        """The result, or None when the engine answers an error."""
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        self.process.stdin.write(json.dumps(request).encode() + b"\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        return reply["result"] if reply["ok"] else None

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def idle_cpus(count):
    """The count cores of this process's that were least busy over the last half second."""
    allowed = sorted(os.sched_getaffinity(0))

    def times():
        found = {}
        with open("/proc/stat", encoding="ascii") as stat:
            for line in stat:
                fields = line.split()
                if re.fullmatch(r"cpu\d+", fields[0]):
                    values = [int(value) for value in fields[1:]]
                    found[int(fields[0][3:])] = (values[3] + values[4], sum(values))
        return found

    try:
        before = times()
        time.sleep(0.5)
        after = times()
    except OSError:
        return set(allowed[:count])

    def idle(cpu):
        if cpu not in before or cpu not in after:
            return 0.0
        return (after[cpu][0] - before[cpu][0]) / max(1, after[cpu][1] - before[cpu][1])

    return set(sorted(allowed, key=idle, reverse=True)[:count])


class Box:
    __slots__ = ("x0", "y0", "x1", "y1")

    def __init__(self, x0, y0, x1, y1):
        self.x0, self.y0, self.x1, self.y1 = x0, y0, x1, y1

    @property
    def middle(self):
        return (self.y0 + self.y1) / 2

    def across(self, other):
        return min(self.x1, other.x1) > max(self.x0, other.x0)


def read_boxes(path):
    if not os.path.isfile(path):
        return None
    boxes = []
    with open(path, encoding="utf-8") as file:
        for row in file:
            fields = row.split()
            if len(fields) >= 4:
                boxes.append(Box(*(float(value) for value in fields[:4])))
    return boxes


def merges_and_splits(found, printed):
    """(found lines holding two or more printed lines, printed lines in them, printed lines split)."""
    merged = merged_lines = 0
    belongs = {}
    for box in found:
        inner = (box.y0 + 0.2 * (box.y1 - box.y0), box.y1 - 0.2 * (box.y1 - box.y0))
        held = [line for line in printed if inner[0] <= line.middle <= inner[1] and box.across(line)]
        if len(held) >= 2:
            merged += 1
            merged_lines += len(held)
            continue
        near = [line for line in printed if box.across(line)]
        if near:
            nearest = min(near, key=lambda line: abs(line.middle - box.middle))
            belongs[id(nearest)] = belongs.get(id(nearest), 0) + 1
    return merged, merged_lines, sum(1 for count in belongs.values() if count >= 2)


def engine_lines(result):
    """Boxes of the main text lines of a reply (no margin panels)."""
    boxes = []
    for line in result.get("lines", []):
        box = line.get("bbox")
        if line.get("kind") == "margin" or not isinstance(box, dict):
            continue
        boxes.append(Box(box["x"], box["y"], box["x"] + box["w"], box["y"] + box["h"]))
    return boxes


def tesseract_page(path, cpus):
    """tesseract --psm 6 on the page: (text, line boxes), or (None, []) when it fails."""
    command = ["tesseract", path, "stdout", "-l", "bod", "--psm", "6", "tsv"]
    finished = subprocess.run(command, capture_output=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"),
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if finished.returncode != 0:
        return None, []
    lines, order = {}, []
    for row in finished.stdout.decode("utf-8", "replace").splitlines()[1:]:
        fields = row.split("\t")
        if len(fields) < 12 or fields[0] != "5" or not fields[11].strip():
            continue
        key = tuple(fields[2:5])
        left, top, width, height = (int(value) for value in fields[6:10])
        if key not in lines:
            lines[key] = [[], Box(left, top, left + width, top + height)]
            order.append(key)
        words, box = lines[key]
        words.append(fields[11])
        box.x0, box.y0 = min(box.x0, left), min(box.y0, top)
        box.x1, box.y1 = max(box.x1, left + width), max(box.y1, top + height)
    return "\n".join(" ".join(lines[key][0]) for key in order), [lines[key][1] for key in order]


class Outcome:
    """One page read one way."""

    def __init__(self, text, boxes, warnings, score=None):
        self.text = text  # None: the road failed
        self.boxes = boxes
        self.warnings = warnings
        self.confidence = score  # the lines' scores, weighed by their characters
        self.edits = self.reference = 0
        self.read = 0.0
        self.merged = self.merged_lines = self.split = 0

    def score(self, truth, printed):
        reference = normalise(truth)
        hypothesis = normalise(self.text or "")
        self.edits = edit_distance(reference, hypothesis)
        self.reference = len(reference)
        self.read = len(hypothesis) / max(1, len(reference))
        if printed is not None:
            self.merged, self.merged_lines, self.split = merges_and_splits(self.boxes, printed)

    @property
    def rate(self):
        return self.edits / max(1, self.reference)

    @property
    def short(self):
        return self.read < SHORT


def read_page(engine, cpus, folder, name, image, roads, out):
    with open(os.path.join(folder, "truth", name + ".txt"), encoding="utf-8") as file:
        truth = file.read()
    printed = read_boxes(os.path.join(folder, "boxes", name + ".tsv"))
    outcomes = {}
    if "pecha" in roads:
        crops = tempfile.mkdtemp(prefix="kelpa-real-crops-")
        layout = engine.call("layout.auto", {"image": image, "outDir": crops, "pageIndex": 1,
                                             "maxPagePixels": 120000000})
        result = engine.call("ocr.page", {"image": image, "cropsDir": crops, "pageIndex": 1,
                                          "layout": layout}) if layout is not None else None
        shutil.rmtree(crops, ignore_errors=True)
        outcomes["pecha"] = from_reply(result)
    if "book" in roads:
        outcomes["book"] = from_reply(engine.call("ocr.document", {"image": image, "pageIndex": 1}))
    if "tesseract" in roads:
        text, boxes = tesseract_page(image, cpus)
        outcomes["tesseract"] = Outcome(text, boxes, [])
    lines = len([line for line in truth.splitlines() if line.strip()])
    for road, outcome in outcomes.items():
        outcome.score(truth, printed)
        if out:
            os.makedirs(os.path.join(out, road), exist_ok=True)
            with open(os.path.join(out, road, name + ".txt"), "w", encoding="utf-8") as file:
                file.write(outcome.text or "")
    return name, lines, outcomes


def from_reply(result):
    if result is None:
        return Outcome(None, [], [])
    warnings = result.get("warnings") or []
    lines = [line for line in result.get("lines", []) if line.get("kind") != "margin"]
    characters = sum(len(line.get("text", "")) for line in lines)
    score = sum(line.get("score", 0) * len(line.get("text", "")) for line in lines) / max(1, characters)
    return Outcome(result.get("text", ""), engine_lines(result), warnings, score)


def page_names(folder):
    pages = os.path.join(folder, "pages")
    if not os.path.isdir(pages) or not os.path.isdir(os.path.join(folder, "truth")):
        raise SystemExit("{} holds no pages/ and truth/ folders".format(folder))
    found = []
    for file in sorted(os.listdir(pages)):
        name, suffix = os.path.splitext(file)
        if suffix.lower() in IMAGE_SUFFIXES and \
                os.path.isfile(os.path.join(folder, "truth", name + ".txt")):
            found.append((name, os.path.join(pages, file)))
    if not found:
        raise SystemExit("{} holds no page with a transcription".format(folder))
    return found


def print_pages(pages, roads):
    header = "{:<20} {:>5}".format("page", "lines")
    for road in roads:
        header += "  {:>39}".format(ROAD_NAMES[road] + " CER read found m/s score")
    print(header)
    for name, lines, outcomes in pages:
        row = "{:<20} {:>5}".format(name, lines)
        for road in roads:
            outcome = outcomes[road]
            if outcome.text is None:
                row += "  {:>39}".format("failed")
                continue
            marks = ("S" if outcome.short else " ") + ("W" if outcome.warnings else " ")
            score = "{:5.2f}".format(outcome.confidence) if outcome.confidence is not None else "    -"
            row += "  {:>13.3f} {:>4.2f} {:>4} {:>3}/{:<2} {}{}".format(
                outcome.rate, outcome.read, len(outcome.boxes), outcome.merged, outcome.split, score,
                marks)
        print(row)
    print("(S: SHORT, W: the engine warned)")
    print()


def print_summary(pages, roads):
    printed = sum(lines for _, lines, _ in pages)
    print("{} pages, {} printed lines".format(len(pages), printed))
    print("{:<18} {:>6} {:>6} {:>6} {:>11} {:>14} {:>6} {:>6} {:>10} {:>7}".format(
        "road", "CER", "mean", "worst", "lines", "merged (lines)", "split", "SHORT", "warned", "failed"))
    for road in roads:
        outcomes = [page[2][road] for page in pages]
        edits = sum(outcome.edits for outcome in outcomes)
        reference = sum(outcome.reference for outcome in outcomes)
        rates = [outcome.rate for outcome in outcomes]
        found = sum(len(outcome.boxes) for outcome in outcomes)
        merged = sum(outcome.merged for outcome in outcomes)
        merged_lines = sum(outcome.merged_lines for outcome in outcomes)
        split = sum(outcome.split for outcome in outcomes)
        short = [outcome for outcome in outcomes if outcome.short]
        warned = sum(1 for outcome in outcomes if outcome.warnings)
        short_warned = sum(1 for outcome in short if outcome.warnings)
        failed = sum(1 for outcome in outcomes if outcome.text is None)
        warned_cell = "-" if road == "tesseract" else "{} ({}/{})".format(warned, short_warned, len(short))
        print("{:<18} {:>6.3f} {:>6.3f} {:>6.3f} {:>11} {:>14} {:>6} {:>6} {:>10} {:>7}".format(
            ROAD_NAMES[road], edits / max(1, reference), sum(rates) / len(rates), max(rates),
            "{}/{}".format(found, printed), "{} ({})".format(merged, merged_lines), split,
            len(short), warned_cell, failed))
    print("warned: pages with warnings (SHORT pages among them / SHORT pages)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="a folder with pages/, truth/ and boxes/")
    parser.add_argument("--jobs", type=int, default=MAX_JOBS,
                        help="pages read side by side, at most {} (default {})".format(MAX_JOBS, MAX_JOBS))
    parser.add_argument("--roads", default=",".join(ROADS),
                        help="roads to measure, comma-separated (default pecha,book,tesseract)")
    parser.add_argument("--pages", action="store_true", help="print every page's figures too")
    parser.add_argument("--out", help="write each road's page texts under this folder")
    parser.add_argument("--engine", default=ENGINE_DIR,
                        help="engine folder to measure, e.g. an older checkout's (default: engine/)")
    options = parser.parse_args()
    roads = [road for road in ROADS if road in options.roads.split(",")]
    unknown = set(options.roads.split(",")) - set(ROADS)
    if unknown or not roads:
        parser.error("unknown roads: {} (known: {})".format(", ".join(sorted(unknown)), ", ".join(ROADS)))
    jobs = max(1, min(MAX_JOBS, options.jobs))
    names = page_names(options.folder)
    cpus = idle_cpus(jobs)

    engines = []
    local = threading.local()
    lock = threading.Lock()

    def work(page):
        if not hasattr(local, "engine"):
            local.engine = Engine(options.engine, cpus)
            with lock:
                engines.append(local.engine)
        return read_page(local.engine, cpus, options.folder, page[0], page[1], roads, options.out)

    started = time.perf_counter()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            pages = list(pool.map(work, names))
    finally:
        for engine in engines:
            engine.close()
    if options.pages:
        print_pages(pages, roads)
    print_summary(pages, roads)
    print("{:.0f} s on {} cores".format(time.perf_counter() - started, len(cpus)))


if __name__ == "__main__":
    main()
