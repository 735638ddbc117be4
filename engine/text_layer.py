"""The invisible text layer of the searchable PDFs.

Over a page image the recognised text is written in text render mode 3 (invisible) in one font
made for the document: it holds an empty glyph for every character of the document's text, each
as wide as that character is in the face that draws it (Noto Serif Tibetan for Tibetan, Noto Serif
for Latin with diacritics and digits, Noto Serif CJK for Chinese), and a ToUnicode map that gives
every glyph back as exactly its character. Readers find, copy and highlight the text without any
font of their own (no language pack, no font substitution), and no character is lost for want of
a glyph: there is one for whatever the text holds.

A line is written at the font size at which the Tibetan face's height, ascender to descender,
fills the line box, and stretched horizontally to fill the box's width exactly, so that every
character, of whichever script, takes its share of the box in proportion to its width.
"""

import bisect
import hashlib
import io
import re

from white_space import trim

FONT_RESOURCE = "KelpaText"
FONT_NAME = "KelpaText"
# Two-byte codes; code 0 is the empty .notdef glyph.
MAX_CODES = 0xFFFE
DEFAULT_SIZE = 10.0
# Characters the layer leaves out: controls (line ends and tabs become spaces first), the
# noncharacters U+FFFE and U+FFFF and lone surrogates, which no reader can give back as text.
LEFT_OUT = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ud800-\udfff\ufffe\uffff]")
# Where a line of text may be cut when its words are spread over boxes: after white space, after
# the Tibetan intersyllabic marks and shad, and on either side of a wide (CJK) character.
BREAK_AFTER = set(" \t\u00a0\u3000\u0f0b\u0f0c\u0f0d\u0f0e\u0f0f\u0f10\u0f11\u0f12\u0f14")


def clean(text):
    return LEFT_OUT.sub("", text.replace("\r\n", " ").replace("\r", " ").replace("\n", " ").replace("\t", " "))


def text_lines(text):
    return [line for line in text.split("\n") if trim(line)]


def _letters(text):
    return "".join(text.split())


def _number(value):
    text = "{:.4f}".format(value).rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


# ---- Where the lines go ----------------------------------------------------

def tokens(line, wide):
    """The pieces a line may be cut into, in order; wide(character) tells CJK characters."""
    pieces, current = [], []
    for character in line:
        if wide(character) and current:
            pieces.append("".join(current))
            current = []
        current.append(character)
        if character in BREAK_AFTER or wide(character):
            pieces.append("".join(current))
            current = []
    if current:
        pieces.append("".join(current))
    return pieces


def flow(lines, boxes, measure, wide):
    """Spreads the text's lines over the boxes in reading order, in proportion to their widths:
    each piece of text goes to the box that holds its middle when the text is laid end to end
    over the boxes laid end to end. Answers (text, box) for every box that receives text."""
    pieces = []  # (text, width, starts a new line)
    for line in lines:
        for number, piece in enumerate(tokens(trim(line), wide)):
            pieces.append((piece, measure(piece), number == 0))
    total = sum(width for _, width, _ in pieces)
    if total <= 0:
        pieces = [(text, float(len(text)), first) for text, _, first in pieces]
        total = sum(width for _, width, _ in pieces)
    spans = [max(box["w"], 0.0) for box in boxes]
    if sum(spans) <= 0:
        spans = [1.0] * len(boxes)
    edges, running = [], 0.0
    for span in spans:
        running += span
        edges.append(running)
    texts = [[] for _ in boxes]
    start = 0.0
    for text, width, first in pieces:
        middle = (start + width / 2) / total * edges[-1]
        start += width
        index = min(bisect.bisect_right(edges, middle), len(boxes) - 1)
        parts = texts[index]
        if first and parts and not parts[-1][-1:].isspace():
            parts.append(" ")
        parts.append(text)
    return [(trim("".join(parts)), box) for parts, box in zip(texts, boxes) if trim("".join(parts))]


def placed_lines(text, boxes, measure, wide):
    """(text, box) pairs for a page: the recognised lines where the page text still matches them,
    the page's (edited) lines in the same boxes when only the wording changed, and otherwise the
    page's lines spread over the boxes. Empty without boxes."""
    lines = text_lines(text)
    if not boxes:
        return []
    if not lines or _letters("".join(box["text"] for box in boxes)) == _letters(text):
        return [(box["text"], box) for box in boxes]
    if len(lines) == len(boxes):
        return list(zip(lines, boxes))
    return flow(lines, boxes, measure, wide)


def rows(area, count, line_height):
    """count boxes one under the other, evenly over the area (x, y, w, h), each at most
    line_height tall and centred in its share of the area."""
    x, y, w, h = area
    step = h / count
    height = min(step, line_height)
    return [{"x": x, "y": y + step * number + (step - height) / 2, "w": w, "h": height}
            for number in range(count)]


# ---- The font and the page content -----------------------------------------

class TextLayer:
    """The invisible text of one document: pages are written as they come, the font once at the
    end (finish), holding exactly the characters the pages used."""

    def __init__(self, document, faces):
        self.document = document
        self.faces = faces
        self.ascender = faces.tibetan.ascender
        self.descender = faces.tibetan.descender
        self.codes = {}
        self.widths = []  # advance of code n + 1, in thousandths of an em
        self.font_xref = 0

    def code(self, character):
        code = self.codes.get(character)
        if code is None:
            if len(self.widths) >= MAX_CODES:
                return 0
            self.widths.append(max(0, round(self.faces.advance(character) * 1000)))
            code = self.codes[character] = len(self.widths)
        return code

    def width(self, text):
        """The advance of the text in ems, as the layer's font sets it."""
        codes = [self.code(character) for character in clean(text)]
        return sum(self.widths[code - 1] for code in codes if code) / 1000

    def wide(self, character):
        return self.faces.role(character) == "cjk"

    def size_for(self, height):
        return height / (self.ascender - self.descender) if height > 0 else DEFAULT_SIZE

    def line_height(self, size):
        return size * (self.ascender - self.descender)

    def operations(self, text, box, page_height):
        """The content stream operators that write one line over its box (points, top left)."""
        text = clean(text)
        if not trim(text):
            return b""
        codes = [self.code(c) for c in text]
        size = self.size_for(box["h"])
        natural = sum(self.widths[code - 1] for code in codes if code) / 1000 * size
        stretch = box["w"] / natural if box["w"] > 0 and natural > 0 else 1.0
        baseline = page_height - (box["y"] + self.ascender * size)
        return "{} 0 0 {} {} {} Tm <{}> Tj\n".format(
            _number(size * stretch), _number(size), _number(box["x"]), _number(baseline),
            "".join("{:04x}".format(code) for code in codes)).encode("ascii")

    def write(self, page, placed):
        """Writes (text, box) pairs on the page; boxes are in points from the top left corner."""
        height = page.rect.height
        body = b"".join(self.operations(text, box, height) for text, box in placed)
        if not body:
            return
        document = self.document
        if not self.font_xref:
            self.font_xref = document.get_new_xref()
            document.update_object(self.font_xref, "<< /Type /Font >>")
        _set_font_resource(document, page, FONT_RESOURCE, self.font_xref)
        stream = b"q BT 3 Tr /" + FONT_RESOURCE.encode("ascii") + b" 1 Tf\n" + body + b"ET Q\n"
        xref = document.get_new_xref()
        document.update_object(xref, "<<>>")
        document.update_stream(xref, stream, new=True)
        contents = page.get_contents() + [xref]
        document.xref_set_key(page.xref, "Contents", "[{}]".format(" ".join("{} 0 R".format(c) for c in contents)))

    def finish(self):
        """Writes the font; nothing when no page used it."""
        if not self.font_xref:
            return
        document = self.document
        characters = sorted(self.codes, key=self.codes.get)
        tag = subset_tag(characters)
        name = "{}+{}".format(tag, FONT_NAME)
        ascent, descent = round(self.ascender * 1000), round(self.descender * 1000)

        program = document.get_new_xref()
        document.update_object(program, "<<>>")
        data = glyphless_font(self.widths, ascent, descent)
        document.update_stream(program, data, new=True)
        document.xref_set_key(program, "Length1", str(len(data)))

        descriptor = _new_object(document, (
            "<< /Type /FontDescriptor /FontName /{0} /Flags 4 /FontBBox [0 {2} 1000 {1}] /ItalicAngle 0 "
            "/Ascent {1} /Descent {2} /CapHeight {1} /StemV 80 /FontFile2 {3} 0 R >>").format(
                name, ascent, descent, program))
        widths = " ".join(str(width) for width in self.widths)
        descendant = _new_object(document, (
            "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{0} /CIDSystemInfo << /Registry (Adobe) "
            "/Ordering (Identity) /Supplement 0 >> /FontDescriptor {1} 0 R /DW 0 /W [1 [{2}]] "
            "/CIDToGIDMap /Identity >>").format(name, descriptor, widths))
        to_unicode = document.get_new_xref()
        document.update_object(to_unicode, "<<>>")
        document.update_stream(to_unicode, to_unicode_cmap(
            (code, character) for character, code in self.codes.items()), new=True)
        document.update_object(self.font_xref, (
            "<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H /DescendantFonts [{} 0 R] "
            "/ToUnicode {} 0 R >>").format(name, descendant, to_unicode))


def _new_object(document, text):
    xref = document.get_new_xref()
    document.update_object(xref, text)
    return xref


def _set_font_resource(document, page, name, font_xref):
    kind, value = document.xref_get_key(page.xref, "Resources")
    if kind == "xref":
        owner, path = int(value.split()[0]), "Font"
    else:
        owner, path = page.xref, "Resources/Font"
    kind, value = document.xref_get_key(owner, path)
    reference = "{} 0 R".format(font_xref)
    if kind == "xref":
        document.xref_set_key(int(value.split()[0]), name, reference)
    else:
        document.xref_set_key(owner, path + "/" + name, reference)


def subset_tag(parts):
    """Six capital letters naming a subset made of these parts, as PDF font subsets are named."""
    digest = hashlib.sha256("".join(parts).encode("utf-8", "surrogatepass")).digest()
    return "".join(chr(ord("A") + byte % 26) for byte in digest[:6])


def utf16_hex(text):
    return text.encode("utf-16-be", "surrogatepass").hex().upper()


def to_unicode_cmap(pairs):
    """A ToUnicode CMap for two-byte codes: (code, text) pairs, in blocks of at most 100."""
    pairs = sorted(pairs)
    blocks = []
    for start in range(0, len(pairs), 100):
        chunk = pairs[start:start + 100]
        blocks.append("{} beginbfchar\n{}\nendbfchar".format(len(chunk), "\n".join(
            "<{:04X}> <{}>".format(code, utf16_hex(text)) for code, text in chunk)))
    return ("/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
            "{}\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n").format(
                "\n".join(blocks)).encode("ascii")


def glyphless_font(widths, ascent, descent):
    """A TrueType font of empty glyphs: glyph n + 1 advances widths[n] thousandths of an em."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    names = [".notdef"] + ["g{}".format(number) for number in range(1, len(widths) + 1)]
    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({})
    empty = TTGlyphPen(None).glyph()
    builder.setupGlyf({name: empty for name in names})
    metrics = {".notdef": (0, 0)}
    metrics.update(("g{}".format(number), (width, 0)) for number, width in enumerate(widths, 1))
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=ascent, descent=descent)
    builder.setupNameTable({"familyName": FONT_NAME, "styleName": "Regular"})
    builder.setupOS2(sTypoAscender=ascent, sTypoDescender=descent, usWinAscent=ascent, usWinDescent=-descent)
    builder.setupPost()
    buffer = io.BytesIO()
    builder.save(buffer)
    return buffer.getvalue()
