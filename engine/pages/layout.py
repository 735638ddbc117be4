"""Layout splitting: a straightened page cut into panels, columns and blocks of text lines.

The space between the frame's rules is cut into panels at the vertical rules; a woodblock page's
narrow panel at the left or right is cut off at a blank gutter, a portrait page is cut into columns
at a blank gutter; each part with ink is a region, cut into lines and grouped into blocks at gaps
clearly wider than the usual one (a title, a paragraph break).
"""

import math
import statistics

from PIL import Image, ImageFilter, ImageOps

from .geometry import Box, union
from .ink import BLANK_RUN, band_share, ink_extent, ink_rows, row_ink, spans, tight_box
from .lines import line_cores, separate_lines
from .rules import clear_rules

# A line less tall than this share of the page's usual line is a streak or a scratch, no text.
THIN_LINE = 0.4
# A line with this share of its ink in rows as few as two strokes are thick is a rule.
RULE_SHARE = 0.6
# A gutter between two columns has text on both sides of it over at least this share of its
# height, and is this many times as wide as the usual widest gap between the phrases of a line.
GUTTER_LINES = 0.4
GUTTER_WIDTH = 1.5
# Pixels from the image's side within which a narrow panel is the scan's edge.
EDGE = 2


class Block:
    """A run of text lines inside one region, on the straight page."""

    def __init__(self, box, lines):
        self.box = box
        self.lines = lines

    @property
    def line_height(self):
        return statistics.median(line.h for line in self.lines)


class Region:
    def __init__(self, kind, box, blocks, pitch=None):
        self.kind = kind
        self.box = box
        self.blocks = blocks
        self.pitch = pitch  # rows from one line to the next, when the region shows it


def split_blocks(binary, box):
    """Cuts a region into blocks where the space between two lines is clearly above the usual;
    answers (blocks, the region's line pitch or None)."""
    cores, pitch = line_cores(binary, box)
    if not cores:
        return [], pitch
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
    return blocks, pitch


class Layout:
    """Regions of text found on a straight page."""

    def __init__(self, page, regions, frame):
        self.page = page
        self.regions = regions
        self.frame = frame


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
    first, last = ink_extent(ink_rows(crop, Box(0, 0, width, crop.height), 0.0))
    stretches = spans(blank, 1)
    gutters = [(start, end, end, end) for start, end in stretches]
    for (start, strip), (strip_end, end) in zip(stretches, stretches[1:]):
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
    strips = spans(candidates, max(30, int(0.025 * width)))
    if not strips:
        return [box]
    start, end = max(strips, key=lambda strip: strip[1] - strip[0])
    strip = (start, end)
    # The middle of the strip gives the gutter's extent: a long line may reach into its edges.
    middle = range(start + (end - start) // 4, end - (end - start) // 4)
    top = max(blank[x][1] for x in middle)
    bottom = min(blank[x][1] + blank[x][0] for x in middle)
    # The cuts above and below the columns lie in the middle of blank stretches of rows, so that
    # no line is cut through.
    blank_rows = spans([not flag for flag in ink_rows(binary, box, 0.0)], 6)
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
    paper = [ink == 0 for ink, _ in row_ink(crop.crop((0, top, width, bottom)).transpose(
        Image.Transpose.TRANSPOSE), Box(0, 0, bottom - top, width))]
    start = end = (start + end) // 2
    while start > 0 and paper[start - 1]:
        start -= 1
    while end < width and paper[end]:
        end += 1
    if not _is_gutter(crop.crop((0, top, width, bottom)), *strip):
        return [box]
    parts = [Box(x0, y0, width, top), Box(x0, y0 + top, start, bottom - top),
             Box(x0 + end, y0 + top, width - end, bottom - top),
             Box(x0, y0 + bottom, width, height - bottom)]
    return [part for part in parts if part.w > 0 and part.h > 0]


def _is_gutter(crop, start, end):
    """Whether the blank stretch of columns [start, end) down a region part is a gutter between
    two columns of text, not the paper beside the ends of short lines.

    A single column whose lines end raggedly (verse, the short last lines of paragraphs, a wide
    space between two phrases) leaves a blank stretch down its middle too. A gutter has text on
    both sides of it down its height, and it is wider than the gaps that the lines on either
    side leave between their phrases.
    """
    width, height = crop.size
    widest = []  # per line, its widest gap between two phrases
    for low, high in ((0, start), (end, width)):
        side = crop.crop((low, 0, high, height))
        lines = []
        for top, bottom in spans(ink_rows(side, Box(0, 0, side.width, height), 0.0), 2):
            words = _words(side.crop((0, top, side.width, bottom)))
            if words:
                lines.append((top, bottom, words))
        if not lines:
            return False
        # Rows of vowel signs parted from their line by paper are no line of their own (there is
        # at most one such band a line: the lines are the taller half).
        usual = sorted(bottom - top for top, bottom, _ in lines)[(len(lines) * 3) // 4]
        # The rows the side's text runs down: its lines and the spaces between neighbouring
        # lines; a paragraph break or a stretch without lines is no part of it.
        covered = sum(bottom - top for top, bottom, _ in lines)
        covered += sum(b[0] - a[1] for a, b in zip(lines, lines[1:]) if b[0] - a[1] <= 1.5 * usual)
        if covered < GUTTER_LINES * height:
            return False
        widest += [max((b[0] - a[1] for a, b in zip(words, words[1:])), default=0)
                   for top, bottom, words in lines if bottom - top >= 0.5 * usual]
    widest.sort()
    return end - start > GUTTER_WIDTH * widest[(len(widest) * 4) // 5]


def _words(line):
    """The words of a line's crop, left to right: stretches of columns with ink with little
    paper between them, as (first, last). A stretch with less ink than a few letters is dust (or
    a lone sign), no word of its own."""
    width, height = line.size
    counts = [count for count, _ in row_ink(line.transpose(Image.Transpose.TRANSPOSE),
                                            Box(0, 0, height, width))]
    words = []
    for first, last in spans([count > 0 for count in counts]):
        if words and first - words[-1][1] < height / 3:
            words[-1][1] = last
        else:
            words.append([first, last])
    return [(first, last) for first, last in words
            if sum(counts[first:last]) >= 0.1 * height * height]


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
    panels = [(a, b) for (_, a), (b, _) in zip(edges, edges[1:]) if b > a]
    if frame is not None:
        # Beyond the frame's sides lies the leaf's margin, not text; the frame's side rules
        # (which may be too worn to be found) stay in, to be cut off at their gutters.
        reach = 4 * stroke
        panels = [(max(a, left - reach), min(b, right + reach)) for a, b in panels
                  if b > left + 2 * stroke and a < right - 2 * stroke]

    regions = []
    for a, b in panels:
        if b - a < max(0.02 * width, 12):
            continue
        # Any ink counts here: a small sign at the region's edge, a folio number, is thin.
        cell = tight_box(binary, Box(a, top, b - a, bottom - top), minimum_fraction=0.0)
        if cell is None:
            continue
        # Columns are looked for on portrait pages only: the lines of a woodblock page run on
        # past the blank spaces left for the binding holes.
        parts = split_columns(binary, cell) if height > width else split_margins(binary, cell, stroke)
        for part in parts:
            tight = tight_box(binary, part, minimum_fraction=0.0)
            blocks, pitch = split_blocks(binary, tight) if tight is not None else ([], None)
            if blocks:
                regions.append(Region("text", tight, blocks, pitch))
    regions = drop_thin_lines(regions, binary, stroke)
    if len(regions) > 1:
        widest = max(regions, key=lambda region: region.box.w)
        for region in regions:
            if region is not widest and region.box.w < 0.35 * widest.box.w:
                region.kind = "margin"
        # A narrow panel that reaches the image's side is the scan's edge (the backing, the
        # leaf's border, dust along it), not a panel of the print, which lies inside its leaf.
        regions = [region for region in regions if region.kind != "margin"
                   or (region.box.x > EDGE and region.box.right < width - EDGE)]
    return Layout(page, regions, frame)


def drop_thin_lines(regions, binary, stroke):
    """Leaves out lines much thinner than the page's usual line that are long (a streak of ink,
    a scratch, a rule too worn to be found) or tiny (a speck), and long lines whose ink lies
    almost all in a few rows (a dotted or worn rule, wavy or with the corner of a frame at its
    end); a small sign on its own, such as a folio number, stays. Blocks and regions left without
    lines go as well."""
    lines = sorted((line.h, line.box.w) for region in regions for block in region.blocks
                   for line in block.lines)
    if not lines:
        return regions
    # The usual line is found by width: a page may hold more specks than lines of text.
    half, running, usual = sum(w for _, w in lines) / 2, 0, lines[-1][0]
    for height, width in lines:
        running += width
        if running >= half:
            usual = height
            break

    def thin(line):
        if line.box.w > 3 * line.h \
                and band_share(binary, line.box, max(4, 2 * stroke)) >= RULE_SHARE:
            return True
        return line.h < THIN_LINE * usual and (line.box.w > 3 * line.h or line.h < 0.15 * usual)

    kept = []
    for region in regions:
        blocks = []
        for block in region.blocks:
            lines = [line for line in block.lines if not thin(line)]
            if lines:
                blocks.append(Block(union([line.box for line in lines]), lines))
        if blocks:
            kept.append(Region(region.kind, region.box, blocks, region.pitch))
    return kept
