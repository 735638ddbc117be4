"""Page preparation: straightening a page, finding its panels, columns, blocks and text lines.

Woodblock pages ("pecha") are wide landscape sheets, usually inside a printed border, often with a
narrow panel at the left holding a short title and the folio number. Book pages are portrait, with
headings and paragraphs, sometimes in two columns. Both go through the same steps:

1. the page is read in grey, uneven lighting is evened out, the skew is measured from the row
   profile of the ink and the page is turned straight;
2. long horizontal and vertical rules (the border, the panel rules) are found as long runs of ink
   and painted over with paper, so that tesseract never reads them as letters;
3. the space between the rules is cut into panels; on portrait pages a panel is also cut at a blank
   gutter into columns; each part with ink is a region;
4. each region is cut into text lines by the dense cores of their letters, every piece of ink
   around the cores (vowel signs, subjoined letters) is given to one line, and lines are grouped
   into blocks at gaps clearly wider than the usual one (a title, a paragraph break).

Each line is then cropped on its own, with the ink of neighbouring lines that reaches into its box
painted out, for tesseract to read as one line.

Coordinates: lines are cut from the straightened page; Page.to_source maps a box on it back to the
page image as given, whose pixels are what every box in a reply refers to.
"""

import math
import os
import re
import statistics

from PIL import Image, ImageChops, ImageFilter, ImageMath, ImageOps

import documents
from protocol import FILE_NOT_FOUND, EngineError

ANALYSIS_WIDTH = 1000
MAX_SKEW = 5.0
# Tesseract reads Tibetan best when a text line (with its vowels and stacks) is roughly this tall.
LINE_HEIGHT_RANGE = (36, 150)
LINE_HEIGHT_TARGET = 80
# Crops are scaled by no less and no more than this, and never beyond the side tesseract takes.
CROP_SCALE = (0.5, 3.0)
MAX_CROP_SIDE = 30000
# Rows of a text line's core (head strokes and letter bodies) hold, between their first and last
# ink pixel, at least this share of the ink of the region's densest rows (and never less than
# the floor); rows of vowel signs and subjoined letters hold less.
CORE_SHARE = 0.4
CORE_FLOOR = 0.05
# Rows of head strokes hold at least this share of the ink of the region's densest rows, and
# HEAD_RUN of the ink of its fullest rows; a row between two pieces of dense rows that holds less
# than DIP_SHARE of it parts two lines. The head strokes of two lines lie at least HEAD_PITCH
# times their thickness apart.
HEAD_SHARE = 0.8
HEAD_RUN = 0.1
DIP_SHARE = 0.22
HEAD_PITCH = 5
# Dense pieces closer than this share of the taller one's height belong to one line.
CORE_GAP = 0.6
# A line less tall than this share of the page's median line is a streak or a scratch, no text.
THIN_LINE = 0.4
# Pieces of ink smaller than this many pixels, joined to no line, are dirt.
SPECK = 6
# Share of a row's width that must be ink for the row to count in a line's box.
LINE_INK = 0.004


def load_gray(path, max_pixels=None):
    """The page image at path, upright, as a grey image, and the upright size of the image as
    stored: (image, (width, height)).

    Decoding is bounded (documents.bound_decoding): a large JPEG is decoded at a fraction of its
    size, no larger than about max_pixels (by default the pages' usual limit), and an image too
    large to decode is refused before any of it is decoded.
    """
    if not os.path.isfile(path):
        raise EngineError(FILE_NOT_FOUND, "页面图片不存在：{}".format(path))
    with documents.open_image(path) as image:
        upright = _upright_size(image)
        try:
            documents.bound_decoding(image, max_pixels or documents.DEFAULT_MAX_PAGE_PIXELS, "L")
            image = ImageOps.exif_transpose(image)
            gray = documents.to_rgb(image).convert("L") if image.mode not in ("L", "RGB") \
                else image.convert("L")
        except Image.DecompressionBombError:
            raise EngineError(documents.IMAGE_TOO_LARGE, "图片尺寸过大，无法处理")
        except OSError as error:
            raise EngineError(documents.DOCUMENT_UNREADABLE, "无法读取图片：{}".format(error))
    return gray, upright


def limit_pixels(gray, max_pixels):
    """Scales a page down to max_pixels; answers (image, factor from source to image)."""
    width, height = gray.size
    if not max_pixels or width * height <= max_pixels:
        return gray, 1.0
    factor = math.sqrt(max_pixels / (width * height))
    size = (max(1, int(width * factor)), max(1, int(height * factor)))
    return gray.resize(size, Image.LANCZOS), factor


def flatten_background(gray):
    """Evens out uneven lighting (a shadow, a curled page): each pixel over the paper around it.

    The paper is estimated on a small copy, where a maximum filter wipes the letters out; pages
    whose paper is even are left as they are.
    """
    factor = max(1, min(gray.size) // 64)
    small = gray.reduce(factor) if factor > 1 else gray
    paper = small.filter(ImageFilter.MaxFilter(5)).filter(ImageFilter.BoxBlur(3))
    low, high = paper.getextrema()
    if high == 0 or low >= 0.85 * high:
        return gray
    flat = ImageMath.eval("convert(min(a * 255 / max(b, 1), 255), 'L')", a=gray,
                          b=paper.resize(gray.size, Image.BILINEAR))
    # A dark area three cells across or more is no ink but the scanner's backing around the leaf
    # (or a dark band along the image's border): divided by itself it would turn its grain into
    # specks, and where the paper estimate spills over it, into a black band along the leaf's
    # edge. It becomes paper, with one cell around it. The strokes of the boldest letters are
    # far thinner than three cells.
    dark = small.point(lambda value: 0 if value < 0.5 * high else 255)
    core = dark.filter(ImageFilter.MaxFilter(3))
    if core.getextrema()[0] == 0:
        backing = ImageOps.invert(core.filter(ImageFilter.MinFilter(5)))
        flat.paste(255, (0, 0), backing.resize(gray.size, Image.BILINEAR).point(
            lambda value: 255 if value > 127 else 0))
    return flat


def otsu_threshold(gray):
    histogram = gray.histogram()
    total = sum(histogram)
    sum_all = sum(index * count for index, count in enumerate(histogram))
    weight_background = 0
    sum_background = 0.0
    best, threshold = -1.0, 128
    for index, count in enumerate(histogram):
        weight_background += count
        if weight_background == 0:
            continue
        weight_foreground = total - weight_background
        if weight_foreground == 0:
            break
        sum_background += index * count
        mean_background = sum_background / weight_background
        mean_foreground = (sum_all - sum_background) / weight_foreground
        between = weight_background * weight_foreground * (mean_background - mean_foreground) ** 2
        if between > best:
            best, threshold = between, index
    return threshold + 1


def binarize(gray, threshold):
    """Ink 0, paper 255."""
    return gray.point(lambda value: 0 if value < threshold else 255)


def _profile_score(ink, angle):
    turned = ink.rotate(angle, resample=Image.NEAREST, fillcolor=0) if angle else ink
    profile = turned.resize((1, turned.height), Image.BOX).tobytes()
    return sum((profile[i] - profile[i - 1]) ** 2 for i in range(1, len(profile)))


def measure_skew(gray, threshold):
    """The angle in degrees by which Image.rotate turns the page straight."""
    scale = min(1.0, ANALYSIS_WIDTH / gray.width)
    small = gray.resize((max(1, int(gray.width * scale)), max(1, int(gray.height * scale))),
                        Image.BOX) if scale < 1.0 else gray
    ink = small.point(lambda value: 255 if value < threshold else 0)
    if ink.getbbox() is None:
        return 0.0
    best_angle, best_score = 0.0, _profile_score(ink, 0.0)
    # Coarse to fine: half degrees over the whole range, then tenths, then twentieths.
    for step, span in ((0.5, MAX_SKEW), (0.1, 0.4), (0.05, 0.05)):
        center = best_angle
        count = int(round(span / step))
        for index in range(-count, count + 1):
            angle = round(center + index * step, 2)
            if index == 0 or abs(angle) > MAX_SKEW:
                continue
            score = _profile_score(ink, angle)
            if score > best_score:
                best_angle, best_score = angle, score
    return best_angle if abs(best_angle) >= 0.05 else 0.0


class Box:
    __slots__ = ("x", "y", "w", "h")

    def __init__(self, x, y, w, h):
        self.x, self.y, self.w, self.h = x, y, w, h

    @property
    def right(self):
        return self.x + self.w

    @property
    def bottom(self):
        return self.y + self.h

    def as_dict(self):
        return {"x": int(round(self.x)), "y": int(round(self.y)),
                "w": int(round(self.w)), "h": int(round(self.h))}

    @classmethod
    def from_dict(cls, value):
        """A box from untrusted JSON, or None when it is not four finite numbers with w, h > 0."""
        if not isinstance(value, dict):
            return None
        numbers = []
        for key in ("x", "y", "w", "h"):
            number = value.get(key)
            if isinstance(number, bool) or not isinstance(number, (int, float)) \
                    or not math.isfinite(number):
                return None
            numbers.append(float(number))
        box = cls(*numbers)
        return box if box.w > 0 and box.h > 0 else None

    def clamp(self, width, height):
        x0, y0 = max(0.0, min(self.x, width)), max(0.0, min(self.y, height))
        x1, y1 = max(0.0, min(self.right, width)), max(0.0, min(self.bottom, height))
        return Box(x0, y0, x1 - x0, y1 - y0)


class Page:
    """A page image turned straight, with the mapping back to the image's own pixels.

    A Page rebuilt from a layout description (geometry only) has no straight image.
    """

    def __init__(self, source_size, factor, straight, angle, threshold):
        self.source_width, self.source_height = source_size
        self.factor = factor  # analysed pixels per page-image pixel (below 1 for huge pages)
        self.straight = straight
        self.straight_size = straight.size if straight is not None else None
        self.paper = _paper_tone(straight, threshold) if straight is not None else 255
        self.angle = angle
        self.threshold = threshold

    @classmethod
    def prepare(cls, gray, max_pixels=None, angle=None, factor=None, source_size=None):
        """The page from its grey image; source_size is the size of the page image as stored when
        gray was decoded smaller than that."""
        source_size = source_size or gray.size
        if factor is not None and factor < 1.0:
            gray = gray.resize((max(1, int(source_size[0] * factor)),
                                max(1, int(source_size[1] * factor))), Image.LANCZOS)
        else:
            decoded = gray.width / max(1, source_size[0])
            gray, factor = limit_pixels(gray, max_pixels)
            factor *= decoded
        gray = flatten_background(gray)
        threshold = otsu_threshold(gray)
        if angle is None:
            angle = measure_skew(gray, threshold)
        paper = _paper_tone(gray, threshold)
        straight = gray.rotate(angle, resample=Image.BICUBIC, expand=True, fillcolor=paper) \
            if angle else gray
        return cls(source_size, factor, straight, angle, threshold)

    def describe(self):
        return {"skew": self.angle, "scale": self.factor,
                "straightSize": {"width": self.straight_size[0], "height": self.straight_size[1]}}

    @classmethod
    def from_description(cls, source_size, description):
        """The geometry of a page from describe(), or None when the description is unusable."""
        if not isinstance(description, dict):
            return None
        angle, factor = description.get("skew"), description.get("scale")
        size = description.get("straightSize")
        numbers = (angle, factor) + ((size.get("width"), size.get("height"))
                                     if isinstance(size, dict) else (None, None))
        if any(isinstance(n, bool) or not isinstance(n, (int, float)) or not math.isfinite(n)
               for n in numbers):
            return None
        if abs(angle) > MAX_SKEW or not 0 < factor <= 1 or numbers[2] <= 0 or numbers[3] <= 0:
            return None
        page = cls(source_size, float(factor), None, float(angle), 128)
        page.straight_size = (float(numbers[2]), float(numbers[3]))
        return page

    def to_source(self, box):
        """The upright bounding box, in page-image pixels, of a box on the straight page."""
        corners = ((box.x, box.y), (box.right, box.y), (box.right, box.bottom), (box.x, box.bottom))
        if self.angle:
            theta = math.radians(self.angle)
            cos, sin = math.cos(theta), math.sin(theta)
            cx, cy = self.straight_size[0] / 2, self.straight_size[1] / 2
            # The analysed (unturned) page is the straight page's source, centred the same way.
            sx, sy = self.source_width * self.factor / 2, self.source_height * self.factor / 2
            corners = [(sx + (x - cx) * cos - (y - cy) * sin, sy + (x - cx) * sin + (y - cy) * cos)
                       for x, y in corners]
        xs = [x / self.factor for x, _ in corners]
        ys = [y / self.factor for _, y in corners]
        return Box(min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)).clamp(
            self.source_width, self.source_height)


def _paper_tone(gray, threshold):
    histogram = gray.histogram()[threshold:]
    return threshold + max(range(len(histogram)), key=histogram.__getitem__) if histogram else 255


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


def _thicken(binary, reach, vertical):
    """Ink grown by reach pixels up and down (or left and right): a wavy rule becomes a band."""
    grown = binary
    width, height = binary.size
    for step in range(1, min(reach, (height if vertical else width) - 1) + 1):
        for offset in (step, -step):
            moved = Image.new("L", binary.size, 255)
            if vertical:
                moved.paste(binary.crop((0, max(0, offset), width, height + min(0, offset))),
                            (0, max(0, -offset)))
            else:
                moved.paste(binary.crop((max(0, offset), 0, width + min(0, offset), height)),
                            (max(0, -offset), 0))
            grown = ImageChops.darker(grown, moved)
    return grown


def _long_runs(binary, min_length, min_total, gap, keep_runs=False):
    """Rows whose runs of ink at least min_length long (with gaps of up to gap pixels of paper:
    worn rules are broken, thin ones dotted) add up to min_total: {row: (covered, x0, x1)}, or
    with keep_runs {row: (covered, [(start, end), ...])}."""
    width = binary.width
    data = binary.tobytes()
    found = {}
    run = re.compile(rb"\x00(?:\xff{1,%d}\x00|\x00)*" % gap)
    for y in range(binary.height):
        if width - data.count(255, y * width, (y + 1) * width) < min_total:
            continue
        runs = []
        for match in run.finditer(data, y * width, (y + 1) * width):
            if match.end() - match.start() >= min_length:
                runs.append((match.start() - y * width, match.end() - y * width))
        covered = sum(end - start for start, end in runs)
        if covered >= min_total:
            found[y] = (covered, runs) if keep_runs else (covered, runs[0][0], runs[-1][1])
    return found


def _clear_beside(binary, y0, y1, x0, x1, depth):
    """How much ink the rows just above and just below a band hold beside the band itself:
    (above, below) as shares of the band's own ink. A rule has paper on both sides; the head
    strokes of a line of letters have their bodies below them, the bodies their head strokes
    above."""
    band = max(ink_fraction(binary, Box(x0, y0, x1 - x0, y1 + 1 - y0)), 1e-6)
    above = ink_fraction(binary, Box(x0, y0 - depth, x1 - x0, depth).clamp(*binary.size))
    below = ink_fraction(binary, Box(x0, y1 + 1, x1 - x0, depth).clamp(*binary.size))
    return above / band, below / band


def ink_fraction(binary, box):
    """The share of the pixels of box that are ink."""
    if box.w <= 0 or box.h <= 0:
        return 0.0
    crop = binary.crop((int(box.x), int(box.y), int(math.ceil(box.right)), int(math.ceil(box.bottom))))
    return 1.0 - sum(crop.resize((1, 1), Image.BOX).tobytes()) / 255.0


def _bands(rows):
    """Groups neighbouring rows into bands: list of (first, last, x0, x1)."""
    bands = []
    for y in sorted(rows):
        _, x0, x1 = rows[y]
        if bands and y - bands[-1][1] <= 2:
            first, _, bx0, bx1 = bands[-1]
            bands[-1] = (first, y, min(bx0, x0), max(bx1, x1))
        else:
            bands.append((y, y, x0, x1))
    return bands


def _ink_extent(flags):
    """The first flagged index and the one after the last; (0, len(flags)) when none is flagged."""
    indices = [index for index, flag in enumerate(flags) if flag]
    if not indices:
        return 0, len(flags)
    return indices[0], indices[-1] + 1


class Rules:
    """The printed rules of a page (the frame, the panel separators, a rule under a running head)
    and the dark bands along the image's border that a scan leaves, which are no rules.

    A rule is found as a band of rows (or columns) where long runs of ink cover a good part of
    the extent of the page's ink (or of the frame's height), with little ink right below it; the
    runs may be broken, the rule may wave by a few pixels, and the letters of a text line never
    make runs that long, or hang their bodies below their head strokes. The frame is the
    innermost pair of rules above and below the text that overlap along most of their length;
    vertical rules are looked for between them.
    """

    def __init__(self, horizontal, vertical, edges, frame, ink):
        self.horizontal = horizontal  # (y0, y1, x0, x1), top down
        self.vertical = vertical      # (x0, x1, y0, y1), left to right
        self.edges = edges            # ("h", y0, y1, x0, x1) or ("v", x0, x1, y0, y1)
        self.frame = frame            # (top rule, bottom rule) or None
        self.ink = ink                # boxes (x0, y0, x1, y1) covering the ink of all of them

    @classmethod
    def find(cls, binary, stroke):
        width, height = binary.size
        length = max(24, 12 * stroke)
        reach = max(2, stroke // 2)
        thickest = 6 * stroke + 2 * reach
        waves = 2 * stroke + reach  # how far a rule's ink may stray from its band
        depth = max(3, 2 * stroke)  # rows beside a band where a rule leaves paper
        gap = 3  # paper allowed within a run along a worn rule
        columns = _ink_extent(ink_columns(binary, Box(0, 0, width, height), 0.01))
        horizontal, vertical, edges, ink = [], [], [], []
        thick = _thicken(binary, reach, True)
        across = _long_runs(thick, length, max(3 * length, 0.25 * (columns[1] - columns[0])), gap)
        for y0, y1, x0, x1 in _bands(across):
            if y0 <= 0.02 * height + 3 or y1 >= 0.98 * height - 4:
                edges.append(("h", y0, y1, x0, x1))
            elif y1 - y0 > thickest or _clear_beside(binary, y0, y1, x0, x1, depth)[1] > 0.3:
                continue  # a dark stain; the head strokes of a tight text line in a coarse scan
            else:
                horizontal.append((y0, y1, x0, x1))
            ink.append((max(0, x0 - reach), max(0, y0 - reach), x1 + reach, y1 + reach + 1))
            for y, (_, runs) in _long_runs(thick.crop((0, max(0, y0 - waves), width,
                                                       min(height, y1 + waves + 1))),
                                           length, length, gap, True).items():
                row = max(0, y0 - waves) + y
                ink += [(start, row, end, row + 1) for start, end in runs]
        frame = cls._frame(horizontal, _middle_row(binary))
        if frame is not None:
            top, bottom = frame[0][1] + 1, frame[1][0]
        else:
            top, bottom = _ink_extent(ink_rows(binary, Box(0, 0, width, height), 0.01))
        if bottom - top > 2 * length:
            turned = binary.crop((0, top, width, bottom)).transpose(Image.Transpose.TRANSPOSE)
            thick = _thicken(turned, reach, True)
            down = _long_runs(thick, length, max(3 * length, 0.4 * (bottom - top)), gap)
            for x0, x1, y0, y1 in _bands(down):
                if x0 <= 0.02 * width + 3 or x1 >= 0.98 * width - 4:
                    edges.append(("v", x0, x1, top + y0, top + y1))
                elif x1 - x0 > thickest or y1 - y0 < 0.8 * (bottom - top) or \
                        min(_clear_beside(turned, x0, x1, y0, y1, depth)) > 0.3:
                    continue  # a stain; strokes of letters in touching lines, one above the other
                else:
                    vertical.append((x0, x1, top + y0, top + y1))
                ink.append((max(0, x0 - reach), top + max(0, y0 - reach), x1 + reach + 1,
                            top + y1 + reach))
                for x, (_, runs) in _long_runs(thick.crop((0, max(0, x0 - waves), thick.width,
                                                           min(thick.height, x1 + waves + 1))),
                                               length, length, gap, True).items():
                    column = max(0, x0 - waves) + x
                    ink += [(column, top + start, column + 1, top + end) for start, end in runs]
        return cls(horizontal, vertical, edges, frame, ink)

    @staticmethod
    def _frame(horizontal, middle):
        above = [rule for rule in horizontal if rule[1] < middle]
        below = [rule for rule in horizontal if rule[0] > middle]
        if not above or not below:
            return None
        top = max(above, key=lambda rule: rule[1])
        bottom = min(below, key=lambda rule: rule[0])
        overlap = min(top[3], bottom[3]) - max(top[2], bottom[2])
        if overlap < 0.5 * min(top[3] - top[2], bottom[3] - bottom[2]):
            return None
        return top, bottom

    def paint_over(self, image, paper):
        """Paints the ink of every rule and border band with paper, in place."""
        for box in self.ink:
            image.paste(paper, box)

    def separators(self, left, right):
        """The vertical rules between left and right."""
        return [rule for rule in self.vertical if left - 10 <= rule[0] and rule[1] <= right + 10]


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


def _spans(flags, min_length=1):
    spans, start = [], None
    for index, flag in enumerate(flags + [False]):
        if flag and start is None:
            start = index
        elif not flag and start is not None:
            if index - start >= min_length:
                spans.append((start, index))
            start = None
    return spans


class Line:
    """One text line on the straight page: the box of its ink, and the runs of ink inside that box
    that belong to a neighbouring line (its subjoined letters or vowel signs reaching in)."""

    def __init__(self, box, foreign):
        self.box = box
        self.foreign = foreign  # (y, x0, x1) runs on the straight page

    @property
    def h(self):
        return self.box.h


class Block:
    """A run of text lines inside one region, on the straight page."""

    def __init__(self, box, lines):
        self.box = box
        self.lines = lines

    @property
    def line_height(self):
        return statistics.median(line.h for line in self.lines)



class Region:
    def __init__(self, kind, box, blocks):
        self.kind = kind
        self.box = box
        self.blocks = blocks


def _tight_box(binary, box, foreign=(), minimum_fraction=0.004):
    if foreign:
        binary = binary.crop((int(box.x), int(box.y), int(math.ceil(box.right)),
                              int(math.ceil(box.bottom))))
        for y, start, end in foreign:
            binary.paste(255, (start - int(box.x), y - int(box.y), end - int(box.x), y - int(box.y) + 1))
        tight = _tight_box(binary, Box(0, 0, binary.width, binary.height),
                           minimum_fraction=minimum_fraction)
        return None if tight is None else Box(tight.x + int(box.x), tight.y + int(box.y), tight.w, tight.h)
    rows = _spans(ink_rows(binary, box, minimum_fraction), 2)
    columns = _spans(ink_columns(binary, box, minimum_fraction), 2)
    if not rows or not columns:
        return None
    return Box(box.x + columns[0][0], box.y + rows[0][0],
               columns[-1][1] - columns[0][0], rows[-1][1] - rows[0][0])


RUN_OF_INK = re.compile(rb"\x00+")
# A run of paper down a gutter: specks of dust (a few pixels of ink) do not end it, letters do.
BLANK_RUN = re.compile(rb"\xff+(?:\x00{1,6}\xff+)*")


class _Components:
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


def _row_ink(binary, box):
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


def _join_pieces(pieces, rows, high, typical):
    """Joins the dense pieces of rows (top, bottom, first head row or None, head thickness, ink of
    the fullest head row) that belong to one line: answers the cores as _Pieces.

    With typical (the usual height of a core), a piece without head strokes that ends within
    that height (or, in large type, six times the head strokes' thickness) below a line's head
    strokes is the lower part of its letters (the thin middle of
    a letter's body may be as sparse as the rows between two lines), and the head strokes of the
    next line lie at least most of that height below. Rows of large vowel signs may be as dense
    as head strokes; the head strokes right below them hold far more ink.
    """
    merged = []
    previous = None
    for top, bottom, head, thickness, strength in pieces:
        piece = _Piece(top, bottom, head, thickness, strength)
        if previous is None:
            merged.append(piece)
            previous = piece
            continue
        core = merged[-1]
        gap = top - previous.bottom
        dip = any(density < DIP_SHARE * high for _, density in rows[previous.bottom:top])
        close = gap < CORE_GAP * max(bottom - top, previous.bottom - previous.top)
        if head is not None and core.head is not None:
            # A second row of head strokes begins the next line when it lies well below the
            # first (the bodies of large bold letters are as dense as head strokes, and so are
            # the vowel signs over them) and sparse rows part them.
            joined = close or not dip or head - core.head < HEAD_PITCH * core.thickness or \
                (typical is not None and head - core.head < 0.8 * typical) or \
                (strength > 2 * core.strength and gap < 0.6 * (bottom - top))
        elif head is not None:
            # Vowel signs over the head strokes of their line.
            joined = close or gap < 2 * thickness
        else:
            joined = close or not dip or (typical is not None and core.head is not None and
                                          bottom - core.head <= max(1.3 * typical,
                                                                    6 * core.thickness))
        if joined:
            core.bottom = bottom
            if head is not None and strength > core.strength:
                # The line's own head strokes: what came before were its vowel signs.
                core.head, core.thickness, core.strength = head, thickness, strength
        else:
            merged.append(piece)
        previous = piece
    return merged


class _Piece:
    """Neighbouring dense rows: [top, bottom), with the first row of head strokes among them
    (or None), how many rows of head strokes follow from it, and the ink of the fullest of them."""

    __slots__ = ("top", "bottom", "head", "thickness", "strength")

    def __init__(self, top, bottom, head, thickness, strength):
        self.top, self.bottom, self.head, self.thickness = top, bottom, head, thickness
        self.strength = strength


def line_cores(binary, box):
    """The cores of the text lines of a region, on the straight page: a list of (top, bottom).

    A core is the dense rows of a line, from the head stroke of its letters down to their foot;
    the vowel signs above and the subjoined letters below are sparse rows. Neighbouring lines often
    touch through those sparse rows, so lines are told apart by their cores, not by blank rows.
    How dense a row is depends on the print (worn and thin, or heavy with ink), so densities are
    weighed against the region's densest rows, which are the rows of head strokes: a core row
    holds a good share of their ink, and every line begins with a row of head strokes. On
    tightly set pages the rows between two lines hold as much ink as the thin middle of a line's
    letters, so what tells two lines apart is that each has its own head strokes.
    """
    # Per row: ink pixels, and ink per pixel between the row's first and last ink pixel (so
    # that the rows of a short line are as dense as those of a full one).
    ink = _row_ink(binary, box)
    rows = [(count, count / span if span else 0.0) for count, span in ink]
    # A row with a lone vowel sign is dense over its short span: a few pixels do not make a core.
    minimum = max(8, 0.005 * box.w)
    counted = [(count, density) for count, density in rows if count >= minimum]
    if not counted:
        return []
    # The densest rows are measured on rows that hold much ink: over the short span of a narrow
    # sign (a digit, a shad, a speck) any row is dense.
    fullest = sorted(count for count, _ in counted)[(len(counted) * 19) // 20]
    full = [(count, density) for count, density in counted if count >= 0.2 * fullest]
    high = sorted(density for _, density in full)[(len(full) * 19) // 20]
    head_count = HEAD_RUN * fullest
    heads = [count >= head_count and density >= HEAD_SHARE * high for count, density in rows]
    dense = [count >= minimum and density >= max(CORE_FLOOR, CORE_SHARE * high)
             for count, density in rows]
    pieces = []
    for top, bottom in _spans(dense, 2):
        head = next((y for y in range(top, bottom) if heads[y]), None)
        thickness = 0
        while head is not None and head + thickness < bottom and heads[head + thickness]:
            thickness += 1
        strength = max((rows[y][0] for y in range(head, head + thickness)), default=0) \
            if head is not None else 0
        pieces.append((top, bottom, head, thickness, strength))
    if not pieces:
        return []
    # Joined once to learn the usual height of a line's core, then again knowing it.
    merged = _join_pieces(pieces, rows, high, None)
    typical = sorted(core.bottom - core.top for core in merged)[(len(merged) * 3) // 4]
    merged = _join_pieces(pieces, rows, high, typical)
    # A narrow piece close below a line is a tall stack or a shad of that line reaching down, and
    # one close above a line a vowel sign over it, not a line of its own: its ink is given to a
    # line by the zones between cores.
    kept_pieces = []
    for index, core in enumerate(merged):
        narrow = max(span for _, span in ink[core.top:core.bottom]) < 0.2 * box.w
        after = merged[index + 1] if index + 1 < len(merged) else None
        if narrow and ((kept_pieces and core.top - kept_pieces[-1].bottom <
                        kept_pieces[-1].bottom - kept_pieces[-1].top) or
                       (after is not None and after.top - core.bottom < after.bottom - after.top)):
            continue
        kept_pieces.append(core)
    merged = [[core.top, core.bottom, core.head] for core in kept_pieces]
    if not merged:
        return []
    typical = sorted(bottom - top for top, bottom, _ in merged)[(len(merged) * 3) // 4]
    # Dense rows without head strokes, shorter than a line's core, are a sign reaching out of a
    # line (a tall shad, a stack of subjoined letters): their ink is given to a line below. A
    # line with head strokes stays, however small its type (a running head over a large title).
    kept = [core[:2] for core in merged
            if core[2] is not None or core[1] - core[0] >= 0.7 * typical]
    # A line of one small sign (a folio number in a margin panel) has no core of that size;
    # standing well apart between blank rows, it is a line of its own.
    bands = _spans([count > 0 for count, _ in rows])
    for index, (top, bottom) in enumerate(bands):
        blank_above = top - bands[index - 1][1] if index > 0 else math.inf
        blank_below = bands[index + 1][0] - bottom if index + 1 < len(bands) else math.inf
        if bottom - top >= 0.3 * typical and min(blank_above, blank_below) >= 0.5 * typical \
                and not any(core_top < bottom and top < core_bottom for core_top, core_bottom in kept):
            kept.append([top, bottom])
    return [(box.y + top, box.y + bottom) for top, bottom in sorted(kept)]


def separate_lines(binary, box, cores):
    """Gives every piece of ink between and around the cores to one line; answers Lines.

    A piece joined to one core belongs to its line; a piece joined to two (a subjoined letter
    touching the vowel sign of the line below) is cut at the row with the least ink between the
    cores; a loose piece (a floating vowel sign, a tsheg) goes to the nearer core, unless it lies
    further from it than a core's height or well beside that line's letters. Specks and such
    stray pieces belong to no line and are left out of every line's crop.
    """
    width = binary.width
    data = binary.tobytes()
    x0, x1 = int(box.x), int(math.ceil(box.right))
    heights = sorted(bottom - top for top, bottom in cores)
    # Vowel signs reach up to about a core's height above the head strokes (more in small
    # type), subjoined letters and vowels twice as far below the feet; above the first line and
    # below the last, ink is taken up to the first blank rows.
    typical = heights[(len(heights) * 3) // 4]
    blank = [count == 0 for count, _ in _row_ink(binary, box)]
    gap = max(3, int(0.6 * typical))
    top = max(int(box.y), cores[0][0] - int(2 * typical))
    bottom = min(int(math.ceil(box.bottom)), cores[-1][1] + int(2.5 * typical))
    for y in range(cores[0][0] - 1, top - 1, -1):
        if all(blank[y - int(box.y) - k] for k in range(gap) if y - k >= top):
            top = y + 1
            break
    for y in range(cores[-1][1], bottom):
        if all(blank[y - int(box.y) + k] for k in range(gap) if y + k < bottom):
            bottom = y
            break
    count = len(cores)
    owned = [[] for _ in range(count)]  # runs outside the cores, per line
    dirt = []  # runs of no line, left out of every line's crop
    # The columns where each line's core holds ink: a loose piece far beside them is no vowel
    # sign of that line but dust (a short last line of a paragraph has much paper beside it).
    reaches = []
    for core_top, core_bottom in cores:
        flags = ink_columns(binary, Box(x0, core_top, x1 - x0, core_bottom - core_top), 0.0)
        first, last = _ink_extent(flags)
        margin = core_bottom - core_top
        reaches.append((x0 + first - margin, x0 + last + margin))
    zones = [(top, cores[0][0], None, 0)]
    zones += [(cores[k][1], cores[k + 1][0], k, k + 1) for k in range(count - 1)]
    zones.append((cores[-1][1], bottom, count - 1, None))
    for top, bottom, upper, lower in zones:
        if bottom <= top:
            continue
        # One core row on each side shows which pieces are joined to which core.
        first, last = max(top - 1, 0), min(bottom + 1, binary.height)
        pieces = _Components(data, width, first, last, x0, x1)
        extent, across = {}, {}
        for (y, start, end), label in zip(pieces.runs, pieces.labels):
            low, high, above, below = extent.get(label, (y, y, False, False))
            extent[label] = (min(low, y), max(high, y), above or (y == first and upper is not None
                                                                   and first < top),
                             below or (y == last - 1 and lower is not None and last > bottom))
            left, right = across.get(label, (start, end))
            across[label] = (min(left, start), max(right, end))
        ink, size = {}, {}
        for (y, start, end), label in zip(pieces.runs, pieces.labels):
            ink[y] = ink.get(y, 0) + end - start
            size[label] = size.get(label, 0) + end - start
        inner = [y for y in range(top, bottom)]
        cut = None
        if upper is not None and lower is not None and inner:
            least = min(ink.get(y, 0) for y in inner)
            lowest = [y for y in inner if ink.get(y, 0) == least]
            cut = lowest[len(lowest) // 2]
        for (y, start, end), label in zip(pieces.runs, pieces.labels):
            if y < top or y >= bottom:
                continue  # a core row, already the line's own
            low, high, above, below = extent[label]
            if size[label] < SPECK and not (above or below):
                dirt.append((y, start, end))  # a speck of dirt belongs to no line
                continue
            if upper is None:
                line = lower
            elif lower is None:
                line = upper
            elif above and below:
                line = upper if y < cut else lower
            elif above:
                line = upper
            elif below:
                line = lower
            else:
                # The nearer core, distances weighed by the cores' heights: the vowel signs of
                # a line of large type stand far above it.
                line = upper if (low - cores[upper][1]) * (cores[lower][1] - cores[lower][0]) < \
                    (cores[lower][0] - high) * (cores[upper][1] - cores[upper][0]) else lower
            if not (above or below):
                core_top, core_bottom = cores[line]
                distance = core_top - high if high < core_top else low - core_bottom
                if distance > core_bottom - core_top or across[label][1] < reaches[line][0] \
                        or across[label][0] > reaches[line][1]:
                    dirt.append((y, start, end))
                    continue
            owned[line].append((y, start, end))
    lines = []
    for index, (core_top, core_bottom) in enumerate(cores):
        runs = owned[index]
        top = min([core_top] + [y for y, _, _ in runs])
        bottom = max([core_bottom] + [y + 1 for y, _, _ in runs])
        # The band reaches as far as the line's letters do (a small sign on its own, a folio
        # number, would hold too little of a band as wide as the region to be seen in it).
        left, right = max(x0, reaches[index][0]), min(x1, reaches[index][1])
        band = Box(left, top, right - left, bottom - top)
        foreign = [run for other, theirs in enumerate(owned) if other != index
                   for run in theirs if top <= run[0] < bottom]
        foreign += [run for run in dirt if top <= run[0] < bottom]
        tight = _tight_box(binary, band, foreign, minimum_fraction=LINE_INK)
        if tight is not None:
            tight = _trim_strays(binary, tight, foreign, max(core_bottom - core_top, typical))
        if tight is not None and tight.h >= 3:
            lines.append(Line(tight, [run for run in foreign if _run_in(run, tight)]))
    return lines


def _trim_strays(binary, box, foreign, core_height):
    """A line's box without small pieces of ink standing far out at its ends (a speck beside a
    centred title): ink one and a half core's heights or more apart from the rest (more than
    the space before a closing shad) that fills fewer columns than half a core's height goes."""
    x0, y0 = int(box.x), int(box.y)
    crop = binary.crop((x0, y0, int(math.ceil(box.right)), int(math.ceil(box.bottom))))
    for y, start, end in foreign:
        crop.paste(255, (start - x0, y - y0, end - x0, y - y0 + 1))
    groups = []  # [start, end, columns holding ink]
    for start, end in _spans(ink_columns(crop, Box(0, 0, crop.width, crop.height), 0.0)):
        if groups and start - groups[-1][1] < 1.5 * core_height:
            groups[-1][1] = end
            groups[-1][2] += end - start
        else:
            groups.append([start, end, end - start])
    while len(groups) > 1 and groups[0][2] < 0.5 * core_height:
        groups.pop(0)
    while len(groups) > 1 and groups[-1][2] < 0.5 * core_height:
        groups.pop()
    if not groups or (groups[0][0] == 0 and groups[-1][1] == crop.width):
        return box
    left, right = groups[0][0], groups[-1][1]
    trimmed = Box(x0 + left, y0, right - left, box.h)
    inner = [run for run in foreign if _run_in(run, trimmed)]
    return _tight_box(binary, trimmed, inner, minimum_fraction=LINE_INK)


def _run_in(run, box):
    y, start, end = run
    return box.y <= y < box.bottom and start < box.right and end > box.x


def split_blocks(binary, box):
    """Cuts a region into blocks where the space between two lines is clearly above the usual."""
    cores = line_cores(binary, box)
    if not cores:
        return []
    lines = separate_lines(binary, box, cores)
    gaps = [cores[i + 1][0] - cores[i][1] for i in range(len(cores) - 1)]
    usual_gap = statistics.median(gaps) if gaps else 0
    core_height = statistics.median(bottom - top for top, bottom in cores)
    limit = max(1.6 * usual_gap, 0.5 * core_height)
    groups = [[lines[0]]] if lines else []
    for gap, line in zip(gaps, lines[1:]):
        if gap > limit:
            groups.append([line])
        else:
            groups[-1].append(line)
    blocks = []
    for group in groups:
        left = min(line.box.x for line in group)
        right = max(line.box.right for line in group)
        tight = Box(left, group[0].box.y, right - left, group[-1].box.bottom - group[0].box.y)
        blocks.append(Block(tight, group))
    return blocks


class Layout:
    """Regions of text found on a straight page."""

    def __init__(self, page, regions, frame):
        self.page = page
        self.regions = regions
        self.frame = frame


def clear_rules(page):
    """Paints over with paper, on the prepared page and on its binary copy, the printed rules and
    the dark bands along the image's border; answers (rules, binary page, stroke width)."""
    straight = page.straight
    binary = binarize(straight, page.threshold)
    stroke = stroke_width(binary)
    rules = Rules.find(binary, stroke)
    rules.paint_over(straight, page.paper)
    rules.paint_over(binary, 255)
    return rules, binary, stroke


def split_margins(binary, box, stroke):
    """Cuts off a narrow panel at the left or right of a woodblock page's text where a blank
    gutter runs down the whole height: answers the parts left to right, or [box].

    The panel's rule in the gutter may be too faint or too broken to have been found as a rule:
    a thin strip of ink down the height between two blank stretches is taken for it and left
    out. Only the outer fifth on each side is searched: blank spaces further in are those left
    for the binding holes, which the lines of text run on past.
    """
    x0, y0 = int(box.x), int(box.y)
    crop = binary.crop((x0, y0, int(math.ceil(box.right)), int(math.ceil(box.bottom))))
    # Specks of dirt in a gutter must not close it: a column with a pixel or two of ink is blank.
    profile = ImageOps.invert(crop).resize((crop.width, 1), Image.BOX).tobytes()
    blank = [value * crop.height < 2.5 * 255 for value in profile]
    width = crop.width
    widest = max(8 * stroke, int(0.01 * width))
    # Gutters: a blank stretch, or two joined across one thin strip of ink that runs down most
    # of the height (a faint rule), as (start, end, strip's start, strip's end).
    first, last = _ink_extent(ink_rows(crop, Box(0, 0, width, crop.height), 0.0))
    spans = _spans(blank, 1)
    gutters = [(start, end, end, end) for start, end in spans]
    for (start, strip), (strip_end, end) in zip(spans, spans[1:]):
        if strip - start >= 3 * stroke and end - strip_end >= 3 * stroke \
                and strip_end - strip <= 4 * stroke:
            down = ink_rows(crop, Box(strip, 0, strip_end - strip, crop.height), 0.0)[first:last]
            if sum(down) >= 0.5 * (last - first):
                gutters.append((start, end, strip, strip_end))
    gutters = [gutter for gutter in gutters
               if gutter[1] - gutter[0] >= widest and 0 < gutter[0] and gutter[1] < width]
    parts, left = [], 0
    for low, high in ((0, int(0.2 * width)), (width - int(0.2 * width), width)):
        inside = [gutter for gutter in gutters if low <= gutter[0] and gutter[1] <= high]
        if inside:
            start, end, strip_start, strip_end = max(inside, key=lambda gutter: gutter[1] - gutter[0])
            if strip_start == end:  # a gutter without a strip: cut in its middle
                strip_start = strip_end = (start + end) // 2
            parts.append((left, strip_start))
            left = strip_end
    parts.append((left, width))
    return [Box(x0 + a, y0, b - a, box.h) for a, b in parts if b > a]


def split_columns(binary, box):
    """Cuts a region at a blank gutter running down most of its height, in reading order.

    Answers the parts: the full-width rows above the gutter (a title over both columns), the
    column left of it, the column right of it, and the full-width rows below; or [box] when no
    gutter is found.
    """
    x0, y0 = int(box.x), int(box.y)
    crop = binary.crop((x0, y0, int(math.ceil(box.right)), int(math.ceil(box.bottom))))
    width, height = crop.size
    # Specks of dirt in a gutter must not close it: a maximum filter wipes them out.
    turned = crop.filter(ImageFilter.MaxFilter(3)).transpose(Image.Transpose.TRANSPOSE).tobytes()
    blank = []  # per column: the longest blank run as (length, start)
    for x in range(width):
        column = turned[x * height:(x + 1) * height]
        longest = max(((match.end() - match.start(), match.start())
                       for match in BLANK_RUN.finditer(column)), default=(0, 0))
        blank.append(longest)
    candidates = [width * 0.25 <= x <= width * 0.75 and blank[x][0] >= 0.7 * height
                  for x in range(width)]
    strips = _spans(candidates, max(30, int(0.025 * width)))
    if not strips:
        return [box]
    start, end = max(strips, key=lambda strip: strip[1] - strip[0])
    # The middle of the strip gives the gutter's extent: a long line may reach into its edges.
    middle = range(start + (end - start) // 4, end - (end - start) // 4)
    top = max(blank[x][1] for x in middle)
    bottom = min(blank[x][1] + blank[x][0] for x in middle)
    # The cuts above and below the columns lie in the middle of blank stretches of rows, so that
    # no line is cut through.
    blank_rows = _spans([not flag for flag in ink_rows(binary, box, 0.0)], 6)
    if top > 0:  # something runs across the gutter above the columns: a title
        after = [(first + last) // 2 for first, last in blank_rows if last > top]
        top = after[0] if after else 0
    if bottom < height:
        before = [(first + last) // 2 for first, last in blank_rows if first < bottom]
        bottom = before[-1] if before else height
    if bottom - top < 0.6 * height:
        return [box]
    # The strip was found with dust let through, and with it the thin head strokes at the
    # columns' edges: the cut keeps to the columns of paper around its middle.
    paper = [ink == 0 for ink, _ in _row_ink(crop.crop((0, top, width, bottom)).transpose(
        Image.Transpose.TRANSPOSE), Box(0, 0, bottom - top, width))]
    start = end = (start + end) // 2
    while start > 0 and paper[start - 1]:
        start -= 1
    while end < width and paper[end]:
        end += 1
    parts = [Box(x0, y0, width, top), Box(x0, y0 + top, start, bottom - top),
             Box(x0 + end, y0 + top, width - end, bottom - top),
             Box(x0, y0 + bottom, width, height - bottom)]
    return [part for part in parts if part.w > 0 and part.h > 0]


def _middle_row(binary):
    """The row above and below which the page holds the same amount of ink."""
    profile = ImageOps.invert(binary).resize((1, binary.height), Image.BOX).tobytes()
    half, running = sum(profile) / 2, 0
    for y, value in enumerate(profile):
        running += value
        if running >= half:
            return y
    return binary.height // 2


def analyse(page):
    """Finds the frame, the panels and the text blocks of a prepared page."""
    straight = page.straight
    rules, binary, stroke = clear_rules(page)
    width, height = straight.size

    if rules.frame is not None:
        top_rule, bottom_rule = rules.frame
        left = min(top_rule[2], bottom_rule[2])
        right = max(top_rule[3], bottom_rule[3])
        frame = Box(left, top_rule[0], right - left, bottom_rule[1] + 1 - top_rule[0])
        top, bottom = top_rule[1] + 1, bottom_rule[0]
    else:
        frame = None
        top, bottom, left, right = 0, height, 0, width
    separators = rules.separators(left, right)
    edges = [(None, 0)] + [(x0, x1 + 1) for x0, x1, _, _ in separators] + [(width, None)]
    spans = [(a, b) for (_, a), (b, _) in zip(edges, edges[1:]) if b > a]
    if frame is not None:
        # Beyond the frame's sides lies the leaf's margin, not text.
        spans = [(a, b) for a, b in spans if b > left + 2 * stroke and a < right - 2 * stroke]

    regions = []
    for a, b in spans:
        if b - a < max(0.02 * width, 12):
            continue
        # Any ink counts here: a small sign at the region's edge, a folio number, is thin.
        cell = _tight_box(binary, Box(a, top, b - a, bottom - top), minimum_fraction=0.0)
        if cell is None:
            continue
        # Columns are looked for on portrait pages only: the lines of a woodblock page run on
        # past the blank spaces left for the binding holes.
        parts = split_columns(binary, cell) if height > width else split_margins(binary, cell, stroke)
        for part in parts:
            tight = _tight_box(binary, part, minimum_fraction=0.0)
            blocks = split_blocks(binary, tight) if tight is not None else []
            if blocks:
                regions.append(Region("text", tight, blocks))
    regions = drop_thin_lines(regions)
    if len(regions) > 1:
        widest = max(regions, key=lambda region: region.box.w)
        for region in regions:
            if region is not widest and region.box.w < 0.35 * widest.box.w:
                region.kind = "margin"
    return Layout(page, regions, frame)


def drop_thin_lines(regions):
    """Leaves out lines much thinner than the page's usual line that are long (a streak of ink,
    a scratch, a rule too worn to be found) or tiny (a speck); a small sign on its own, such as
    a folio number, stays. Blocks and regions left without lines go as well."""
    heights = sorted(line.h for region in regions for block in region.blocks for line in block.lines)
    if not heights:
        return regions
    usual = heights[len(heights) // 2]

    def thin(line):
        return line.h < THIN_LINE * usual and (line.box.w > 3 * line.h or line.h < 0.15 * usual)

    kept = []
    for region in regions:
        blocks = []
        for block in region.blocks:
            lines = [line for line in block.lines if not thin(line)]
            if lines:
                blocks.append(Block(_union([line.box for line in lines]), lines))
        if blocks:
            kept.append(Region(region.kind, region.box, blocks))
    return kept


def _union(boxes):
    left, top = min(box.x for box in boxes), min(box.y for box in boxes)
    right, bottom = max(box.right for box in boxes), max(box.bottom for box in boxes)
    return Box(left, top, right - left, bottom - top)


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


def image_size(path):
    """The upright size of the page image at path, read from its header."""
    if not os.path.isfile(path):
        raise EngineError(FILE_NOT_FOUND, "页面图片不存在：{}".format(path))
    with documents.open_image(path) as image:
        return _upright_size(image)


def _upright_size(image):
    """The size of an opened image once turned upright by its EXIF orientation."""
    width, height = image.size
    try:
        orientation = image.getexif().get(0x0112, 1)
    except Exception:
        orientation = 1
    return (height, width) if orientation in (5, 6, 7, 8) else (width, height)
