"""layout.auto, ocr.page and ocr.document: page layout and Tibetan recognition of a page image.

Every text line found by page preparation is read by tesseract on its own, from a crop that holds
that line only, in raw-line mode (--psm 13); lines are read side by side on all cores. The crops
stay in memory: layout.auto keeps those of the page it answered until ocr.page reads them, and
pages that the caller announces ahead are laid out and read whole in worker processes (ahead.py).
Each recognised line becomes one element of the reply's "lines":

    {"id": "l3", "text": ..., "bbox": {"x", "y", "w", "h"}, "score": 0.93, "tag": "text",
     "kind": "text", "region": "r2", "block": "r2b1", "order": 2}

with bbox in page-image pixels; in ocr.document a heading line has "tag" and "kind" "heading" and a
"level" from 1. Margin panels of a woodblock page give lines of kind "margin". A reply's "warnings"
lists what makes the reading of the page suspicious (reading_checks.py), empty when nothing does.
"""

import collections
import math
import statistics
import sys
import threading
import unicodedata

import ahead
import pages
import params as read
import reading_checks
import tesseract
from pages import Box
from protocol import OCR_FAILED, OCR_TIMEOUT, EngineError, invalid_params

LAYOUT_ENGINE = "kelpa-layout"
# Layouts answered by layout.auto whose crops are kept for the ocr.page that follows.
KEPT_LAYOUTS = 2
# Every crop holds one line cut out by page preparation and is read in raw-line mode. Block and
# single-line modes run tesseract's own line finder, which now and then drops a whole clean
# Tibetan line, often a line of large type, and splits a line that a speck or the tail of a sign
# above has made taller. A layout handed back may still name block mode (6) for a band.
LINE_MODE = 13
# A line whose type is this much larger than the body text is a heading; headings whose type
# differs by more than LEVEL_STEP get different levels, the largest type being level 1.
HEADING_RATIO = 1.22
LEVEL_STEP = 0.88
# On the pecha road a line is read with bod first; a reading whose words bod gives a mean
# confidence under SURE is replaced by the woodblock model's. Worn woodblock lines, which bod
# misreads by half, mostly score under 0.2 (nine in ten under 0.3) and are read by the model
# trained for them; clean print, which bod reads well, scores 0.4 and more and keeps bod's reading.
# A higher bar would also hand the model the lines of modern print that bod is less sure of (large
# type, Sanskrit with letters the model cannot write), which bod reads better.
SURE = 0.3


class LineTask:
    """One line to recognise: where its pixels come from and how they map onto the page."""

    def __init__(self, region_id, block_id, kind, psm, source, crop_box, scale, line_box):
        self.region_id = region_id
        self.block_id = block_id
        self.kind = kind
        self.psm = psm
        self.source = source  # the crop: a grey image
        self.crop_box = crop_box  # the crop's box on the straight page
        self.scale = scale  # crop pixels per straight-page pixel
        self.line_box = line_box  # the line's ink on the straight page


class RecognisedLine:
    def __init__(self, task, text, box, score, advance):
        self.task = task
        self.text = text
        self.box = box  # on the straight page
        self.score = score
        self.advance = advance  # average width of a spacing character: a measure of type size
        self.kind = task.kind
        self.level = None


def _analyse_image(path, max_pixels):
    gray, source_size = pages.load_gray(path, max_pixels)
    return pages.analyse(pages.Page.prepare(gray, max_pixels, source_size=source_size))


def _crop_line(page, line):
    return pages.crop_for_ocr(page, line.box, line.h, line.foreign)


def _line_key(block_id, line_number):
    return "{}l{}".format(block_id, line_number)


def describe_layout(layout, page_index, crops=None):
    """The layout as JSON. With crops (a dict), each line's crop is cut, kept there under the
    line's key, and its box and scale on the straight page noted in the line's entry."""
    page = layout.page
    regions = []
    for region_number, region in enumerate(layout.regions, 1):
        region_id = "r{}".format(region_number)
        blocks = []
        for block_number, block in enumerate(region.blocks, 1):
            block_id = "{}b{}".format(region_id, block_number)
            lines = []
            for line_number, line in enumerate(block.lines, 1):
                entry = {"box": page.to_source(line.box).as_dict(),
                         "straightBox": line.box.as_dict(), "psm": LINE_MODE}
                if crops is not None:
                    crop, crop_box, scale = _crop_line(page, line)
                    if crop is not None:
                        crops[_line_key(block_id, line_number)] = crop
                        entry.update(cropBox=crop_box.as_dict(), cropScale=scale)
                lines.append(entry)
            blocks.append({"id": block_id, "kind": region.kind,
                           "box": page.to_source(block.box).as_dict(),
                           "straightBox": block.box.as_dict(),
                           "lineHeight": int(round(block.line_height)), "lines": lines})
        regions.append({"id": region_id, "kind": region.kind, "order": region_number - 1,
                        "box": page.to_source(region.box).as_dict(),
                        "pitch": int(round(region.pitch)) if region.pitch else None,
                        "blocks": blocks})
    description = {
        "engine": LAYOUT_ENGINE,
        "pageIndex": page_index,
        "dimensions": {"width": page.source_width, "height": page.source_height},
        "frame": page.to_source(layout.frame).as_dict() if layout.frame else None,
        "regions": regions,
    }
    description.update(page.describe())
    return description


class _KeptLayouts:
    """The last layouts answered, with their crops, for the ocr.page requests that follow."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = collections.OrderedDict()  # (image, signature) -> (description, crops)

    def keep(self, image, signature, description, crops):
        with self._lock:
            self._entries[image, signature] = (description, crops)
            self._entries.move_to_end((image, signature))
            while len(self._entries) > KEPT_LAYOUTS:
                self._entries.popitem(last=False)

    def crops_for(self, image, signature, description):
        """The crops of the layout kept for the image when description is that layout."""
        with self._lock:
            kept = self._entries.get((image, signature))
        if kept is None or kept[0] != description:
            return None
        return kept[1]

    def forget(self, image, signature):
        with self._lock:
            self._entries.pop((image, signature), None)


_kept = _KeptLayouts()


def prepare_layout(image, page_index, max_pixels):
    """The layout of a page image and the crops of its lines: (description, crops)."""
    crops = {}
    description = describe_layout(_analyse_image(image, max_pixels), page_index, crops)
    return description, crops


def layout_auto(params):
    image = read.required_path(params, "image")
    read.optional_path(params, "outDir")  # crops stay in memory: nothing is written there
    page_index = read.optional_int(params, "pageIndex", 0)
    max_pixels = read.optional_int(params, "maxPagePixels", 1)
    ready = ahead.prepared(ahead.LAYOUT, image, page_index, max_pixels, ahead.read_pages(params),
                           prepare_ahead)
    if ready is not None:
        return ready[0]
    signature = ahead.signature(image)
    description, crops = prepare_layout(image, page_index, max_pixels)
    _kept.keep(image, signature, description, crops)
    return description


def _tasks_from_layout(layout):
    page = layout.page
    tasks = []
    for region_number, region in enumerate(layout.regions, 1):
        for block_number, block in enumerate(region.blocks, 1):
            for line in block.lines:
                crop, crop_box, scale = _crop_line(page, line)
                if crop is None:
                    continue
                tasks.append(LineTask("r{}".format(region_number),
                                       "r{}b{}".format(region_number, block_number), region.kind,
                                       LINE_MODE, crop, crop_box, scale,
                                       line.box))
    return tasks


def _number(value, low, high):
    return not isinstance(value, bool) and isinstance(value, (int, float)) \
        and math.isfinite(value) and low < value <= high


class GivenLayout:
    """A layout handed back by the caller, checked before any of it is used.

    It is used only when it is one of ours, fits the page image, and every line with a crop box
    has its crop among the crops kept for that very layout; otherwise None is answered and the
    page is analysed afresh. No path named in it is ever opened.
    """

    def __init__(self, description, page, lines):
        self.description = description
        self.page = page
        self.lines = lines  # (region id, block id, kind, psm, box on the straight page, crop)

    @classmethod
    def read(cls, description, source_size, crops):
        if crops is None:
            return None
        if not isinstance(description, dict) or description.get("engine") != LAYOUT_ENGINE:
            return None
        dimensions = description.get("dimensions")
        if not isinstance(dimensions, dict) or \
                (dimensions.get("width"), dimensions.get("height")) != tuple(source_size):
            return None
        page = pages.Page.from_description(source_size, description)
        regions = description.get("regions")
        if page is None or not isinstance(regions, list):
            return None
        lines = []
        for region in regions:
            if not isinstance(region, dict) or not isinstance(region.get("blocks"), list):
                return None
            region_id, kind = region.get("id"), region.get("kind")
            if not isinstance(region_id, str) or kind not in ("text", "margin"):
                return None
            for block in region["blocks"]:
                if not isinstance(block, dict) or not isinstance(block.get("id"), str) \
                        or not isinstance(block.get("lines"), list):
                    return None
                for line_number, line in enumerate(block["lines"], 1):
                    box = Box.from_dict(line.get("straightBox")) if isinstance(line, dict) else None
                    if box is None or line.get("psm") not in (6, 13):
                        return None
                    if "cropBox" not in line:
                        continue  # a line whose box held nothing to crop
                    crop = cls._crop(line, crops.get(_line_key(block["id"], line_number)))
                    if crop is None:
                        return None
                    lines.append((region_id, block["id"], kind, line["psm"],
                                  box.clamp(*page.straight_size), crop))
        return cls(description, page, lines)

    @staticmethod
    def _crop(line, image):
        crop_box = Box.from_dict(line.get("cropBox"))
        scale = line.get("cropScale")
        if image is None or crop_box is None or not _number(scale, 0, 10):
            return None
        return image, crop_box, float(scale)

    def tasks(self):
        return [LineTask(region_id, block_id, kind, psm, image, crop_box, scale, box)
                for region_id, block_id, kind, psm, box, (image, crop_box, scale) in self.lines]

    def segmentation(self):
        """The layout as used, without what only the crops needed."""
        regions = []
        for region in self.description["regions"]:
            blocks = []
            for block in region["blocks"]:
                lines = [{key: value for key, value in line.items()
                          if key not in ("crop", "cropBox", "cropScale")} for line in block["lines"]]
                blocks.append(dict(block, lines=lines))
            regions.append(dict(region, blocks=blocks))
        return dict(self.description, regions=regions)


def _spacing_characters(text):
    return sum(1 for char in text if not char.isspace() and unicodedata.category(char) != "Mn")


def _read_line(task, model):
    lines = []
    for words in tesseract.parse_tsv(tesseract.read_tsv(task.source, task.psm, model)):
        text = " ".join(word.text.strip() for word in words if word.text.strip())
        if not text:
            continue
        left = min(word.left for word in words)
        top = min(word.top for word in words)
        right = max(word.left + word.width for word in words)
        bottom = max(word.top + word.height for word in words)
        if task.psm == 13 and task.line_box is not None:
            box = task.line_box  # in raw-line mode tesseract boxes the whole crop
        else:
            box = Box(task.crop_box.x + left / task.scale, task.crop_box.y + top / task.scale,
                      (right - left) / task.scale, (bottom - top) / task.scale)
        confidences = [word.confidence for word in words if word.confidence >= 0]
        score = statistics.fmean(confidences) / 100 if confidences else 0.0
        advance = box.w / max(_spacing_characters(text), 1)
        lines.append(RecognisedLine(task, text, box, min(max(score, 0.0), 1.0), advance))
    return lines


def _recognise_line(task, models):
    """The line read with the first model; read again with the second, when there is one, unless
    the first was sure of its reading."""
    lines = _read_line(task, models[0])
    if len(models) > 1 and (statistics.fmean(line.score for line in lines) if lines else 0.0) < SURE:
        lines = _read_line(task, models[1])
    return lines


def _recognise_or_fail(task, models):
    """The line's recognised parts, or the error of a tesseract call that failed on it."""
    try:
        return _recognise_line(task, models), None
    except EngineError as error:
        if error.code not in (OCR_FAILED, OCR_TIMEOUT):
            raise
        return [], error


def recognise(tasks, models):
    """Recognises every line with the models (see _recognise_line), side by side; answers the
    recognised lines in reading order.

    A line on which tesseract fails is left empty and the page goes on; only when every line
    fails does the page fail, with the first line's error.
    """
    results = tesseract.map_lines(lambda task: _recognise_or_fail(task, models), tasks)
    failed = [error for _, error in results if error is not None]
    if failed and len(failed) == len(results):
        raise failed[0]
    for task, (_, error) in zip(tasks, results):
        if error is not None:
            print("line left empty ({}): {}".format(task.block_id, error.message), file=sys.stderr)
    return [line for lines, _ in results for line in lines]


def mark_headings(lines):
    """Marks lines of clearly larger type than the body text as headings, with levels from 1.

    Type size is measured as the average width of a spacing character, which does not depend on
    how many stacked letters and vowel signs a line happens to hold (its height does).
    """
    text_lines = [line for line in lines if line.kind == "text"]
    weighted = sorted((line.advance, _spacing_characters(line.text)) for line in text_lines)
    total = sum(weight for _, weight in weighted)
    if total == 0:
        return
    running, body = 0, weighted[-1][0]
    for advance, weight in weighted:
        running += weight
        if running * 2 >= total:
            body = advance
            break
    headings = [line for line in text_lines
                if line.advance >= HEADING_RATIO * body and line.score >= 0.5
                and _spacing_characters(line.text) <= 120]
    level, reference = 0, None
    for line in sorted(headings, key=lambda line: -line.advance):
        if reference is None or line.advance < LEVEL_STEP * reference:
            level, reference = min(level + 1, 6), line.advance
        line.kind, line.level = "heading", level


def _line_elements(page, lines):
    elements = []
    for order, line in enumerate(lines):
        element = {"id": "l{}".format(order + 1), "text": line.text,
                   "bbox": page.to_source(line.box).as_dict(), "score": round(line.score, 4),
                   "tag": line.kind, "kind": line.kind, "region": line.task.region_id,
                   "block": line.task.block_id, "order": order}
        if line.level is not None:
            element["level"] = line.level
        elements.append(element)
    return elements


def _page_text(lines):
    """Lines of a block joined by a line feed, blocks by a blank line."""
    parts, current = [], None
    for line in lines:
        if line.task.block_id != current:
            parts.append([])
            current = line.task.block_id
        parts[-1].append(line.text)
    return "\n\n".join("\n".join(part) for part in parts)


def _reply(page, page_index, lines, segmentation, models):
    return {
        "pageIndex": page_index,
        "text": _page_text(lines),
        "lines": _line_elements(page, lines),
        "dimensions": {"width": page.source_width, "height": page.source_height},
        "segmentation": segmentation,
        "warnings": reading_checks.page_warnings(segmentation, lines),
        "engine": {"name": "tesseract", "language": "+".join(model.language for model in models),
                   "version": tesseract.installation().version},
    }


def read_prepared(description, crops, source_size, page_index):
    """The reply of ocr.page for a layout and its crops, or None when they do not fit the page."""
    given = GivenLayout.read(description, source_size, crops)
    if given is None:
        return None
    models = tesseract.installation().woodblock_models()
    return _reply(given.page, page_index, recognise(given.tasks(), models), given.segmentation(),
                  models)


def prepare_page(image, page_index, max_pixels):
    """layout.auto and ocr.page of a page in one go: (the layout, the reply of ocr.page)."""
    tesseract.installation().require()
    description, crops = prepare_layout(image, page_index, max_pixels)
    return description, read_prepared(description, crops, pages.image_size(image), page_index)


def ocr_page(params):
    image = read.required_path(params, "image")
    read.optional_path(params, "cropsDir")  # crops stay in memory
    page_index = read.optional_int(params, "pageIndex", 0)
    max_pixels = read.optional_int(params, "maxPagePixels", 1)
    tesseract.installation().require()
    layout = params.get("layout")
    ready = ahead.prepared_page(image, page_index, layout)
    if ready is not None:
        return ready
    signature = ahead.signature(image)
    crops = _kept.crops_for(image, signature, layout)
    if crops is not None:
        _kept.forget(image, signature)
        reply = read_prepared(layout, crops, pages.image_size(image), page_index)
        if reply is not None:
            return reply
    layout = _analyse_image(image, max_pixels)
    models = tesseract.installation().woodblock_models()
    lines = recognise(_tasks_from_layout(layout), models)
    return _reply(layout.page, page_index, lines, describe_layout(layout, page_index), models)


def ocr_document(params):
    image = read.required_path(params, "image")
    page_index = read.optional_int(params, "pageIndex", 0)
    max_pixels = read.optional_int(params, "maxPagePixels", 1)
    tesseract.installation().require()
    ready = ahead.prepared(ahead.DOCUMENT, image, page_index, max_pixels, ahead.read_pages(params),
                           prepare_ahead)
    if ready is not None:
        return ready
    return read_document(image, page_index, max_pixels)


def read_document(image, page_index, max_pixels):
    """The reply of ocr.document for a page image."""
    models = (tesseract.installation().require().book_model(),)
    layout = _analyse_image(image, max_pixels)
    lines = recognise(_tasks_from_layout(layout), models)
    mark_headings(lines)
    segmentation = describe_layout(layout, page_index)
    # A block is a heading when every line read in it is one.
    kinds = {}
    for line in lines:
        kinds.setdefault(line.task.block_id, []).append(line)
    for region in segmentation["regions"]:
        for block in region["blocks"]:
            read_lines = kinds.get(block["id"], [])
            if read_lines and all(line.kind == "heading" for line in read_lines):
                block["kind"], block["level"] = "heading", min(line.level for line in read_lines)
    return _reply(layout.page, page_index, lines, segmentation, models)


def prepare_ahead(kind, image, page_index, max_pixels):
    """What a worker process prepares for a page announced ahead: exactly what the request
    for that page would answer."""
    if kind == ahead.LAYOUT:
        return prepare_page(image, page_index, max_pixels)
    return read_document(image, page_index, max_pixels)


def ocr_ahead(params):
    """Engine method "ocr.ahead": prepares the pages named (none: drops all prepared work).

    Answers how many it will prepare, and how many pages so far were answered from work
    prepared ahead ("served").
    """
    pages = ahead.read_pages(params, "pages") or []
    mode = params.get("mode", "tibetan")
    if mode not in ("tibetan", "books"):
        raise invalid_params("mode 必须是 tibetan 或 books")
    max_pixels = read.optional_int(params, "maxPagePixels", 1)
    kind = ahead.LAYOUT if mode == "tibetan" else ahead.DOCUMENT
    return {"pages": ahead.schedule(kind, pages, max_pixels, prepare_ahead), "served": ahead.served()}
