"""Line finding: a region of text cut into its text lines.

A region is cut by the dense cores of its lines' letters; every piece of ink around the cores
(vowel signs, subjoined letters) is then given to one line, and what reaches into a line's box from
a neighbour is noted, so that its crop can paint it out.

What holds the lines apart on real prints is measured on the page itself: the line pitch, from
the rhythm of the rows' ink (line_pitch). Two cores about a pitch apart are never joined, however
heavy the ink between them; the usual height of a core is learnt from cores no taller than a
pitch; where two lines lie two pitches apart, a worn line between them is looked for; and two
lines that touch are cut along the path of least ink between them (_Seam), not along one row, so
that a stack and the vowel sign it touches each stay with their own line. Regions whose rows show
no rhythm (a title over a few lines, a column of mixed type) keep to their densest rows alone.
"""

import math

from PIL import Image, ImageOps

from .geometry import Box
from .ink import Components, ink_columns, ink_extent, row_ink, spans, tight_box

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
# The autocorrelation of a region's row ink reaches at least this at the line pitch when the
# region has one; a piece of dense rows that begins this share of a pitch or more below a line's
# head strokes begins the next line.
PITCH_CLEAR = 0.25
APART = 0.7
# A line pitch agrees with more than this share of the steps from one row of head strokes to the
# next (within a fifth of a pitch).
PITCH_SUPPORT = 0.5
# Rows of the profile the pitch is measured on, at most.
PITCH_ROWS = 300
# Two lines this many pitches apart may have missed one between them.
MISSED = 1.6
# Dense pieces closer than this share of the taller one's height belong to one line.
CORE_GAP = 0.6
# What a path between two touching lines pays for leaving its row, against a pixel of ink it
# crosses.
SEAM_TURN = 0.5
# Pieces of ink smaller than this many pixels, joined to no line, are dirt.
SPECK = 6
# Share of a row's width that must be ink for the row to count in a line's box.
LINE_INK = 0.004


class Line:
    """One text line on the straight page: the box of its ink, and the runs of ink inside that box
    that belong to a neighbouring line (its subjoined letters or vowel signs reaching in)."""

    def __init__(self, box, foreign):
        self.box = box
        self.foreign = foreign  # (y, x0, x1) runs on the straight page

    @property
    def h(self):
        return self.box.h


def line_pitch(counts, heads):
    """The distance in rows from one text line to the next, or None when the rows show none.

    The rows of a block of text rise and fall once a line: ink in the head strokes and letter
    bodies, little between the lines. Lines set tightly, touching or not, heavily inked or worn,
    keep that rhythm, so the peaks of the autocorrelation of the rows' ink propose the pitch. The
    rhythm of strokes within a line, of paragraphs, of lines of larger type makes peaks too: a
    pitch must agree with most steps from one row of head strokes (heads, top down) to the next,
    each one or more pitches long (a worn line may show no head strokes, two joined lines one
    row of them); of the peaks that do, the highest is the pitch.
    """
    steps = [b - a for a, b in zip(heads, heads[1:])]
    if len(steps) < 2:
        return None
    best = None
    for lag, correlation in _correlation_peaks(counts, 4, len(counts) // 2):
        agree = sum(1 for step in steps if step >= 0.8 * lag
                    and abs(step - lag * round(step / lag)) <= 0.2 * lag) / len(steps)
        if agree > PITCH_SUPPORT and (best is None or correlation > best[1]):
            best = lag, correlation
    return best[0] if best else None


def _correlation_peaks(counts, shortest, longest):
    """The lags from shortest to longest rows at which the autocorrelation of counts has a clear
    peak: (lag in rows, correlation)."""
    # Tall regions are measured on a profile of fewer, wider rows: the cost grows with the
    # square of the rows, and a pitch a few rows off is as good.
    factor = -(-len(counts) // PITCH_ROWS)
    if factor > 1:
        counts = [sum(counts[index:index + factor]) for index in range(0, len(counts), factor)]
    shortest, longest = max(2, shortest // factor), min(longest // factor, len(counts) // 2)
    if longest <= shortest:
        return []
    mean = sum(counts) / len(counts)
    centred = [value - mean for value in counts]
    energy = sum(value * value for value in centred)
    if energy <= 0:
        return []
    correlation = [1.0]
    for lag in range(1, longest + 2):
        correlation.append(sum(a * b for a, b in zip(centred, centred[lag:])) / energy)
    # The correlation falls off from 1 to a first trough half a line on; peaks stand after it
    # (ink that spreads over many lines, a page edge or a large blank, lifts the whole curve).
    start = next((lag for lag in range(1, longest + 1) if correlation[lag] < 0.5
                  and correlation[lag] <= correlation[lag + 1]), None)
    if start is None:
        return []
    return [(factor * lag, correlation[lag]) for lag in range(max(start, shortest), longest + 1)
            if correlation[lag] >= correlation[lag - 1] and correlation[lag] >= correlation[lag + 1]
            and correlation[lag] >= PITCH_CLEAR
            and correlation[lag] - min(correlation[start:lag + 1]) >= PITCH_CLEAR / 2]


def _join_pieces(pieces, rows, high, typical, pitch):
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
        if pitch is not None and top - (core.head if core.head is not None else core.top) >= \
                APART * pitch:
            # Whatever the ink between them, two lines are a pitch apart.
            joined = False
        elif head is not None and core.head is not None:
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


def _typical_height(heights, pitch):
    """The usual height of a line's core: the upper quartile of the heights, leaving out cores
    taller than the pitch (two lines joined) when there are others."""
    single = [height for height in heights if pitch is None or height <= pitch] or heights
    return sorted(single)[(len(single) * 3) // 4]


def _missed_lines(binary, box, cores, pitch, typical):
    """Cores of lines that the region's densest rows hid: where two lines lie two pitches or more
    apart, the rows between them are looked at on their own (a worn line whose ink is faint
    beside the others'; a line of two phrases with a wide space between them, thin over its
    whole width). Answers cores relative to box, a pitch's share from the lines around them and
    clear of the letters of the line above."""
    found = []
    for (top, bottom), (next_top, _) in zip(cores, cores[1:]):
        if next_top - top < MISSED * pitch or next_top - bottom < APART * pitch:
            continue
        zone = Box(box.x, box.y + bottom, box.w, next_top - bottom)
        for core_top, core_bottom in line_cores(binary, zone, pitch, True)[0]:
            core_top, core_bottom = core_top - box.y, core_bottom - box.y
            # Below the line above it, clear of that line's subjoined letters, which reach down
            # about as far as its core is tall (a title in large type spans more than a pitch).
            if core_top - top >= APART * pitch and next_top - core_top >= APART * pitch \
                    and core_top - bottom >= 0.8 * (bottom - top) \
                    and core_bottom - core_top >= 0.3 * typical:
                found.append([core_top, core_bottom])
    return found


def _apart(cores, index, pitch):
    """Whether the core at index begins a pitch's share below the line above it, and the line
    below it a pitch's share further down."""
    top = cores[index][0]
    above = cores[index - 1] if index > 0 else None
    below = cores[index + 1] if index + 1 < len(cores) else None

    def start(core):  # its head strokes, or its top without them
        return core[2] if core[2] is not None else core[0]

    return (above is None or top - start(above) >= APART * pitch) \
        and (below is None or start(below) - top >= APART * pitch)


class _Piece:
    """Neighbouring dense rows: [top, bottom), with the first row of head strokes among them
    (or None), how many rows of head strokes follow from it, and the ink of the fullest of them."""

    __slots__ = ("top", "bottom", "head", "thickness", "strength")

    def __init__(self, top, bottom, head, thickness, strength):
        self.top, self.bottom, self.head, self.thickness = top, bottom, head, thickness
        self.strength = strength


def line_cores(binary, box, pitch=None, inner=False):
    """The cores of the text lines of a region, on the straight page, and the region's line
    pitch: ([(top, bottom), ...], pitch or None). inner marks a search between two lines of a
    region whose pitch is given (no pitch is measured, and no further search made inside it).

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
    ink = row_ink(binary, box)
    rows = [(count, count / span if span else 0.0) for count, span in ink]
    # A row with a lone vowel sign is dense over its short span: a few pixels do not make a core.
    minimum = max(8, 0.005 * box.w)
    counted = [(count, density) for count, density in rows if count >= minimum]
    if not counted:
        return [], pitch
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
    for top, bottom in spans(dense, 2):
        head = next((y for y in range(top, bottom) if heads[y]), None)
        thickness = 0
        while head is not None and head + thickness < bottom and heads[head + thickness]:
            thickness += 1
        strength = max((rows[y][0] for y in range(head, head + thickness)), default=0) \
            if head is not None else 0
        pieces.append((top, bottom, head, thickness, strength))
    if not pieces:
        return [], pitch
    if not inner:
        pitch = line_pitch([count for count, _ in rows],
                           [head for _, _, head, _, _ in pieces if head is not None])
    # Joined once to learn the usual height of a line's core, then again knowing it. A core
    # taller than the pitch holds two lines: the usual height is learnt from the others.
    merged = _join_pieces(pieces, rows, high, None, pitch)
    typical = _typical_height([core.bottom - core.top for core in merged], pitch)
    merged = _join_pieces(pieces, rows, high, typical, pitch)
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
        return [], pitch
    typical = _typical_height([bottom - top for top, bottom, _ in merged], pitch)
    # Dense rows without head strokes, shorter than a line's core, are a sign reaching out of a
    # line (a tall shad, a stack of subjoined letters): their ink is given to a line below. A
    # line with head strokes stays, however small its type (a running head over a large title),
    # and so does one a pitch away from the lines on either side (a worn line, whose head
    # strokes hold little ink).
    kept = [core[:2] for index, core in enumerate(merged)
            if core[2] is not None or core[1] - core[0] >= 0.7 * typical
            or (pitch is not None and _apart(merged, index, pitch))]
    if pitch is not None and not inner:
        kept += _missed_lines(binary, box, kept, pitch, typical)
    # A line of one small sign (a folio number in a margin panel) has no core of that size;
    # standing well apart between blank rows, it is a line of its own.
    bands = spans([count > 0 for count, _ in rows])
    for index, (top, bottom) in enumerate(bands):
        blank_above = top - bands[index - 1][1] if index > 0 else math.inf
        blank_below = bands[index + 1][0] - bottom if index + 1 < len(bands) else math.inf
        if bottom - top >= 0.3 * typical and min(blank_above, blank_below) >= 0.5 * typical \
                and not any(core_top < bottom and top < core_bottom for core_top, core_bottom in kept):
            kept.append([top, bottom])
    return [(box.y + top, box.y + bottom) for top, bottom in sorted(kept)], pitch


def separate_lines(binary, box, cores):
    """Gives every piece of ink between and around the cores to one line; answers Lines.

    A piece joined to one core belongs to its line; a piece joined to two (a subjoined letter
    touching the vowel sign of the line below) is cut along the path of least ink between the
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
    blank = [count == 0 for count, _ in row_ink(binary, box)]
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
    step = max(2, min(heights) // 8)  # columns per step of the paths between touching lines
    owned = [[] for _ in range(count)]  # runs outside the cores, per line
    dirt = []  # runs of no line, left out of every line's crop
    # The columns where each line's core holds ink: a loose piece far beside them is no vowel
    # sign of that line but dust (a short last line of a paragraph has much paper beside it).
    reaches = []
    for core_top, core_bottom in cores:
        flags = ink_columns(binary, Box(x0, core_top, x1 - x0, core_bottom - core_top), 0.0)
        first, last = ink_extent(flags)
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
        pieces = Components(data, width, first, last, x0, x1)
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
        seam = None
        if upper is not None and lower is not None and \
                any(extent[label][2] and extent[label][3] for label in extent):
            seam = _Seam(binary, top, bottom, x0, x1, step)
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
                # Cut along the path of least ink between the two lines: a stack and the vowel
                # sign it touches each stay with their own letters.
                for part_start, part_end, below_seam in seam.parts(y, start, end):
                    owned[lower if below_seam else upper].append((y, part_start, part_end))
                continue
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
        tight = tight_box(binary, band, foreign, minimum_fraction=LINE_INK)
        if tight is not None:
            tight = _trim_strays(binary, tight, foreign, max(core_bottom - core_top, typical))
        if tight is not None and tight.h >= 3:
            lines.append(Line(tight, [run for run in foreign if _run_in(run, tight)]))
    return lines


class _Seam:
    """The path of least ink from left to right through the rows [top, bottom) between two
    lines: per step of columns the row where it passes, moving by at most a row a step. Where
    the two lines touch, it crosses their ink where the least of it joins them."""

    def __init__(self, binary, top, bottom, x0, x1, step):
        self.top, self.x0, self.step = top, x0, step
        rows = bottom - top
        # Ink per row and step of columns; a path that leaves its row pays a little, so that on
        # blank paper it runs straight.
        steps = -(-(x1 - x0) // step)
        ink = ImageOps.invert(binary.crop((x0, top, x0 + steps * step, bottom))).resize(
            (steps, rows), Image.BOX).tobytes()
        costs = [[value * step / 255 for value in ink[r * steps:(r + 1) * steps]] for r in range(rows)]
        total = list(costs[r][0] for r in range(rows))
        came = []
        for column in range(1, steps):
            here, back = [], []
            for r in range(rows):
                best, origin = total[r], r
                if r > 0 and total[r - 1] + SEAM_TURN < best:
                    best, origin = total[r - 1] + SEAM_TURN, r - 1
                if r + 1 < rows and total[r + 1] + SEAM_TURN < best:
                    best, origin = total[r + 1] + SEAM_TURN, r + 1
                here.append(best + costs[r][column])
                back.append(origin)
            total = here
            came.append(back)
        row = min(range(rows), key=lambda r: (total[r], abs(2 * r - rows)))
        path = [row]
        for back in reversed(came):
            row = back[row]
            path.append(row)
        self.rows = [top + r for r in reversed(path)]

    def parts(self, y, start, end):
        """The run (y, start, end) cut where the path crosses it: (start, end, below the path)."""
        parts = []
        x = start
        while x < end:
            index = min((x - self.x0) // self.step, len(self.rows) - 1)
            stop = min(end, self.x0 + (index + 1) * self.step) if index + 1 < len(self.rows) else end
            below = y >= self.rows[index]
            if parts and parts[-1][2] == below:
                parts[-1] = (parts[-1][0], stop, below)
            else:
                parts.append((x, stop, below))
            x = stop
        return parts


def _trim_strays(binary, box, foreign, core_height):
    """A line's box without small pieces of ink standing far out at its ends (a speck beside a
    centred title): ink one and a half core's heights or more apart from the rest (more than
    the space before a closing shad) that fills fewer columns than half a core's height goes."""
    x0, y0 = int(box.x), int(box.y)
    crop = binary.crop((x0, y0, int(math.ceil(box.right)), int(math.ceil(box.bottom))))
    for y, start, end in foreign:
        crop.paste(255, (start - x0, y - y0, end - x0, y - y0 + 1))
    groups = []  # [start, end, columns holding ink]
    for start, end in spans(ink_columns(crop, Box(0, 0, crop.width, crop.height), 0.0)):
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
    return tight_box(binary, trimmed, inner, minimum_fraction=LINE_INK)


def _run_in(run, box):
    y, start, end = run
    return box.y <= y < box.bottom and start < box.right and end > box.x
