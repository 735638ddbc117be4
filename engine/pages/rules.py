"""Printed rules (the frame, the panel separators) and the dark bands a scan leaves along the
image's border: found as long runs of ink and painted over with paper, so that tesseract never
reads them as letters."""

import re

from PIL import Image, ImageChops, ImageOps

from .geometry import Box
from .ink import ink_columns, ink_extent, ink_fraction, ink_rows, stroke_width
from .prepare import binarize

# A band of rows whose longest run of ink is at least this many times that of the page's usual
# row with a long run is a rule, where it lies outside the text.
RULE_RUN = 3
# Right below a rule lies less ink than this share of its own (the vowel signs of the first line,
# or paper below the frame); right below a row of head strokes lie the bodies of its letters.
BODY_INK = 0.4
# A frame holds the page's text: outside it lies less ink than this share of the ink inside; its
# top and bottom rules overlap over this share of the longer one.
FRAME_OUTSIDE = 0.5
FRAME_ALONG = 0.6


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


def _row_profile(binary, left, right):
    """Per row, the ink pixels between the columns left and right."""
    crop = ImageOps.invert(binary.crop((left, 0, right, binary.height)))
    profile = crop.resize((1, crop.height), Image.BOX).tobytes()
    return [value * (right - left) / 255 for value in profile]


def _border_rows(size):
    """The rows near the top and the bottom border of an image size rows tall: the outer
    fiftieth and a few rows, as (first, end) pairs."""
    return [(0, min(size, int(0.02 * size) + 4)), (max(0, int(0.98 * size) - 4), size)]


def _border_bands(thick, min_length, gap, zones):
    """Bands of rows within the zones (first, end) of thick holding a run of ink at least
    min_length long: [(y0, y1, x0, x1)]."""
    width, height = thick.size
    found = []
    for low, high in zones:
        low, high = max(0, low), min(height, high)
        if high <= low:
            continue
        runs = _long_runs(thick.crop((0, low, width, high)), min_length, min_length, gap)
        found += [(low + y0, low + y1, x0, x1) for y0, y1, x0, x1 in _bands(runs)]
    return found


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
        columns = ink_extent(ink_columns(binary, Box(0, 0, width, height), 0.01))
        horizontal, vertical, edges, ink = [], [], [], []
        thick = _thicken(binary, reach, True)
        across = _long_runs(thick, length, max(3 * length, 0.25 * (columns[1] - columns[0])), gap,
                            True)
        bands = _bands({y: (covered, runs[0][0], runs[-1][1])
                        for y, (covered, runs) in across.items()})
        candidates = []  # (band, clear beside, longest run)
        for band in bands:
            y0, y1, x0, x1 = band
            if y0 <= 0.02 * height + 3 or y1 >= 0.98 * height - 4:
                edges.append(("h", y0, y1, x0, x1))
                ink += cls._band_ink(thick, band, reach, waves, length, gap)
            elif y1 - y0 <= thickest:  # thicker: a dark stain
                longest = max(end - start for y in range(y0, y1 + 1) if y in across
                              for start, end in across[y][1])
                above, below = _clear_beside(binary, y0, y1, x0, x1, depth)
                candidates.append((band, below <= 0.3 and min(above, below) <= 0.15, longest,
                                   (above, below)))
        # Every row with a long run: the rows of the text lines, and the rules.
        rows = sorted(max(end - start for start, end in runs)
                      for _, runs in _long_runs(thick, length, length, gap, True).values())
        usual = rows[len(rows) // 2] if rows else 0
        # Only the leaves of woodblock prints, which are wide, have a frame that their letters
        # touch; a book page's rules have paper around them.
        found = cls._horizontal_rules(candidates, waves, usual if width > height else None)
        frame = cls._frame([band for band, _ in found], _middle_row(binary), binary)
        for band, sureness in found:
            # A band taken for a rule by its long runs is one as a side of the frame or outside
            # it; inside it it is a row of head strokes, long in heavy ink. On a page without a
            # frame only a band both without bodies below and off the text's rhythm is one.
            if sureness < 2 and (sureness < 1 if frame is None
                                 else frame[0][1] < band[0] and band[1] < frame[1][0]):
                continue
            horizontal.append(band)
            if sureness == 2:
                ink += cls._band_ink(thick, band, reach, waves, length, gap)
            else:
                # Letters touch the rule: only its long runs go, not the rows around it.
                ink += cls._band_ink(thick, band, reach, waves, RULE_RUN * usual, gap, whole=False)
        # A dark strip along the image's top or bottom (the backing, the leaf's edge in shadow)
        # is an edge however short: its runs are far longer than a line's head strokes.
        for band in _border_bands(thick, 4 * length, gap, _border_rows(height)):
            edges.append(("h",) + band)
            ink += cls._band_ink(thick, band, reach, waves, length, gap)
        # The same down the left and the right side, on the strips of columns there only.
        for first, end in _border_rows(width):
            low, high = max(0, first - waves - reach), min(width, end + waves + reach)
            strip = binary.crop((low, 0, high, height)).transpose(Image.Transpose.TRANSPOSE)
            turned = _thicken(strip, reach, True)
            zone = [(first - low, end - low)]
            for x0, x1, y0, y1 in _border_bands(turned, 4 * length, gap, zone):
                edges.append(("v", low + x0, low + x1, y0, y1))
                ink += [(low + y0, x0, low + y1, x1) for x0, y0, x1, y1 in
                        cls._band_ink(turned, (x0, x1, y0, y1), reach, waves, length, gap)]
        if frame is not None:
            top, bottom = frame[0][1] + 1, frame[1][0]
        else:
            top, bottom = ink_extent(ink_rows(binary, Box(0, 0, width, height), 0.01))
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
    def _horizontal_rules(candidates, waves, usual):
        """The bands that are rules among the candidates, top down, as (band, sureness): 2 for
        a band with paper beside it, 1 for one both without letters' bodies below and off the
        text's rhythm, 0 for one that is either;
        usual is the length of the longest run of ink of the page's usual row with a long run
        (None: only clear bands are rules).

        A band with little ink right below it and paper on one side is a rule; the head strokes
        of a tight text line in a coarse scan have their letters' bodies below them and vowel
        signs above. On a tightly printed leaf the first line's vowel signs touch the frame's
        top rule, the last line's subjoined letters its bottom rule: there a rule is told by its
        runs of ink, far longer than those of the rows of letters (whose head strokes break at
        every tsheg), and by lying outside the text: the bands from the top down and from the
        bottom up until the first one that is no rule. Heavy ink makes long runs of the head
        strokes of a line too; but that band has its letters' bodies right below it, or it keeps
        the text's rhythm, with the next row of head strokes a line's pitch further in. The
        candidates are (band, clear beside, longest run, (ink above, ink below)).
        """
        if not candidates:
            return []
        tops = [band[0] for band, _, _, _ in candidates]
        steps = sorted(b - a for a, b in zip(tops, tops[1:]))
        step = steps[len(steps) // 2] if len(steps) >= 2 else None

        def in_rhythm(band, inward):
            return step is not None and any(0.8 * step <= (top - band[0]) * inward <= 1.25 * step
                                            for top in tops)

        rules = {index for index, (_, clear, _, _) in enumerate(candidates) if clear}
        if usual is None:
            return [(candidates[index][0], 2) for index in sorted(rules)]
        # A wavy rule may fall apart into bands a few rows apart: they are weighed as one.
        groups = []
        for index, (band, _, _, _) in enumerate(candidates):
            if groups and band[0] - candidates[groups[-1][-1]][0][1] <= waves:
                groups[-1].append(index)
            else:
                groups.append([index])
        long = {index for index, (_, _, longest, _) in enumerate(candidates)
                if longest >= RULE_RUN * usual}
        sure = set()
        for order, inward in ((groups, 1), (groups[::-1], -1)):
            for group in order:
                outer = []
                for index in group:
                    band, _, _, beside = candidates[index]
                    no_bodies = beside[1] < BODY_INK
                    off_rhythm = not in_rhythm(band, inward)
                    if index in long and (no_bodies or off_rhythm):
                        outer.append(index)
                        if no_bodies and off_rhythm:
                            sure.add(index)
                if not outer and not any(candidates[index][1] for index in group):
                    break
                rules.update(outer)
        return [(candidates[index][0], 2 if candidates[index][1] else 1 if index in sure else 0)
                for index in sorted(rules)]

    @staticmethod
    def _band_ink(thick, band, reach, waves, length, gap, whole=True):
        """Boxes over the ink of a horizontal band: the band (unless not whole), and every run
        at least length long within the rows its wavy ink may stray to."""
        y0, y1, x0, x1 = band
        width, height = thick.size
        boxes = []
        if whole:
            boxes.append((max(0, x0 - reach), max(0, y0 - reach), x1 + reach, y1 + reach + 1))
        for y, (_, runs) in _long_runs(thick.crop((0, max(0, y0 - waves), width,
                                                   min(height, y1 + waves + 1))),
                                       length, length, gap, True).items():
            row = max(0, y0 - waves) + y
            boxes += [(start, row, end, row + 1) for start, end in runs]
        return boxes

    @staticmethod
    def _frame(horizontal, middle, binary):
        """The innermost pair of rules above and below the middle row that run along each other
        and hold the page's text between them: a pair with more ink outside it
        than FRAME_OUTSIDE of what it holds is two rows of letters taken for rules, or an inner
        rule of the page, and the next pair out is tried."""
        above = sorted((rule for rule in horizontal if rule[1] < middle), key=lambda rule: -rule[1])
        below = sorted((rule for rule in horizontal if rule[0] > middle), key=lambda rule: rule[0])
        pairs = sorted(((i, j) for i in range(len(above)) for j in range(len(below))),
                       key=lambda pair: (pair[0] + pair[1], pair))
        for i, j in pairs:
            top, bottom = above[i], below[j]
            # The two sides of a frame run along each other, each over most of the other's
            # length (a streak of ink below the text runs along a part of a line).
            left, right = max(top[2], bottom[2]), min(top[3], bottom[3])
            if right - left < FRAME_ALONG * max(top[3] - top[2], bottom[3] - bottom[2]):
                continue
            profile = _row_profile(binary, left, right)
            inside = sum(profile[top[1] + 1:bottom[0]])
            outside = sum(profile[:top[0]]) + sum(profile[bottom[1] + 1:])
            if outside <= FRAME_OUTSIDE * inside:
                return top, bottom
        return None

    def paint_over(self, image, paper):
        """Paints the ink of every rule and border band with paper, in place."""
        for box in self.ink:
            image.paste(paper, box)

    def separators(self, left, right):
        """The vertical rules between left and right."""
        return [rule for rule in self.vertical if left - 10 <= rule[0] and rule[1] <= right + 10]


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


def _middle_row(binary):
    """The row above and below which the page holds the same amount of ink."""
    profile = ImageOps.invert(binary).resize((1, binary.height), Image.BOX).tobytes()
    half, running = sum(profile) / 2, 0
    for y, value in enumerate(profile):
        running += value
        if running >= half:
            return y
    return binary.height // 2
