"""Text set by MuPDF's HTML layout, in faces of our own, made to read back as it was written.

The reflowed edition is laid out from HTML by MuPDF, which shapes the stacked letters of Tibetan
(through HarfBuzz) in the faces the style sheet names. Runs of Latin or Chinese text are marked
with a class of their own so that MuPDF sets them in the Latin or the Chinese face rather than in
fonts of its own that it would not embed; every face is handed over as a subset holding the
characters of this document.

MuPDF writes each font's ToUnicode map from the font's character map alone, so a glyph that the
font's substitution rules made (a stack drawn as one glyph, a vowel in its form for a tall stack)
reads back as nothing; and it places a vowel sign over its letter by moving back over the letter,
which readers take for the start of a new word, so they put spaces inside words. repair() mends
both in every embedded TrueType font of a document: each glyph gets the text it stands for, traced
back through the substitution rules, and each mark that was moved onto its letter is replaced by a
copy of the mark glyph with that move built in, drawn where the pen already stands, so that the
text of every line runs strictly forward.
"""

import hashlib
import html
import io
import re

import fitz

import fonts
from text_layer import subset_tag, to_unicode_cmap

# ---- Markup and faces for the layout ---------------------------------------

ROLE_CLASSES = {fonts.LATIN: "latin", fonts.CJK: "cjk"}
FAMILIES = {fonts.TIBETAN: "Tibetan", fonts.LATIN: "KelpaLatin", fonts.CJK: "KelpaCJK"}
FILES = {fonts.TIBETAN: "tibetan.ttf", fonts.LATIN: "latin.ttf", fonts.CJK: "cjk.ttf"}
# What a face's subset holds whatever the text.
ALWAYS = {fonts.TIBETAN: fonts.DOTTED_CIRCLE + " "}
TAG = re.compile(r"<[^>]*>")


def markup(faces):
    """An escape function for the layout's HTML: the text escaped, with every Latin and Chinese
    run in a span of its face's class."""

    def escape(text):
        parts = []
        for role, piece in faces.runs(text):
            escaped = html.escape(piece)
            if role in ROLE_CLASSES and faces.by_role(role) is not None:
                parts.append('<span class="{}">{}</span>'.format(ROLE_CLASSES[role], escaped))
            else:
                parts.append(escaped)
        return "".join(parts)

    return escape


def face_archive(faces, bodies):
    """(archive, style sheet rules, digests) with every face subset to the characters of the
    bodies; digests holds the SHA-256 of each subset's bytes, by which repair() knows it."""
    text = html.unescape(TAG.sub("", "".join(bodies)))
    characters = {role: set(ALWAYS.get(role, "")) for role in FILES}
    for character in set(text):
        role, _ = faces.face_for(character)
        if character.isspace():
            for chosen in characters.values():
                chosen.add(character)
        characters[role or fonts.TIBETAN].add(character)
    archive = fitz.Archive()
    rules, digests = [], set()
    for role, name in FILES.items():
        face = faces.by_role(role)
        if face is None or (role != fonts.TIBETAN and not (characters[role] - set(" \n\t"))):
            continue
        data = face.subset(characters[role])
        digests.add(hashlib.sha256(data).hexdigest())
        archive.add(data, name)
        rules.append("@font-face {{ font-family: {}; src: url({}); }}".format(FAMILIES[role], name))
        if role in ROLE_CLASSES:
            rules.append(".{} {{ font-family: {}; }}".format(ROLE_CLASSES[role], FAMILIES[role]))
    return archive, "\n".join(rules), digests


# ---- Content streams -------------------------------------------------------

# Glyph ids are two bytes: a font holds at most this many glyphs.
MAX_GLYPHS = 0xFFFF
WHITE = b"\x00\t\n\x0c\r "
DELIMITERS = b"()<>[]{}/%"


def _tokens(data):
    """(kind, start, end, value) of a content stream: kinds "name", "string", "[", "]", "<<",
    ">>" and "word" (numbers and operators)."""
    index, size = 0, len(data)
    while index < size:
        byte = data[index]
        if byte in WHITE:
            index += 1
        elif byte == 0x25:  # %: a comment to the end of the line
            while index < size and data[index] not in b"\r\n":
                index += 1
        elif byte == 0x2F:  # /name
            end = index + 1
            while end < size and data[end] not in WHITE and data[end] not in DELIMITERS:
                end += 1
            yield "name", index, end, data[index + 1:end]
            index = end
        elif byte == 0x28:  # (literal string)
            end, value = _literal(data, index)
            yield "string", index, end, value
            index = end
        elif data.startswith(b"<<", index):
            yield "<<", index, index + 2, None
            index += 2
        elif data.startswith(b">>", index):
            yield ">>", index, index + 2, None
            index += 2
        elif byte == 0x3C:  # <hex string>
            end = data.index(b">", index)
            digits = bytes(b for b in data[index + 1:end] if b not in WHITE)
            if len(digits) % 2:
                digits += b"0"
            yield "string", index, end + 1, bytes.fromhex(digits.decode("ascii"))
            index = end + 1
        elif byte in b"[]{}":
            yield chr(byte), index, index + 1, None
            index += 1
        else:
            end = index
            while end < size and data[end] not in WHITE and data[end] not in DELIMITERS:
                end += 1
            if end == index:
                end += 1  # a stray delimiter such as ")"
            yield "word", index, end, data[index:end]
            index = end


ESCAPES = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("b"): b"\b", ord("f"): b"\f"}


def _literal(data, index):
    depth, out, index = 1, bytearray(), index + 1
    while depth:
        byte = data[index]
        if byte == 0x5C:  # backslash
            following = data[index + 1]
            if following in ESCAPES:
                out += ESCAPES[following]
                index += 2
            elif 0x30 <= following <= 0x37:
                end = index + 1
                while end < index + 4 and 0x30 <= data[end] <= 0x37:
                    end += 1
                out.append(int(data[index + 1:end], 8) & 0xFF)
                index = end
            elif following in b"\r\n":
                index += 3 if data[index + 1:index + 3] == b"\r\n" else 2
            else:
                out.append(following)
                index += 2
            continue
        if byte == 0x28:
            depth += 1
        elif byte == 0x29:
            depth -= 1
            if not depth:
                break
        out.append(byte)
        index += 1
    return index + 1, bytes(out)


def _number(value):
    if value == int(value):
        return str(int(value))
    return "{:.3f}".format(value).rstrip("0").rstrip(".")


class _Unreadable(Exception):
    """A content stream this module does not rewrite (it is left as it is)."""


def rewrite_stream(data, fonts_by_name):
    """The stream with every text-showing array of a repairable font rewritten by its repair;
    None when nothing changed. fonts_by_name: resource name (bytes) -> FontRepair."""
    operands, arrays = [], []
    state = {"font": None, "spacing": 0.0, "scale": 100.0}
    saved = []
    edits = []
    operand_start = None
    try:
        for kind, start, end, value in _tokens(data):
            if kind == "[":
                arrays.append([])
                if len(arrays) == 1:
                    operand_start = start
                continue
            if kind == "]":
                if not arrays:
                    raise _Unreadable()
                finished = arrays.pop()
                (arrays[-1] if arrays else operands).append(finished)
                continue
            if kind in ("name", "string") or (kind == "word" and _is_number(value)):
                item = float(value) if kind == "word" else value
                if arrays:
                    arrays[-1].append(item)
                else:
                    if not operands:
                        operand_start = start
                    operands.append(item)
                continue
            if kind in ("<<", ">>", "{", "}") or arrays:
                continue  # dictionaries of marked content; nothing to do with text
            operator = value
            if operator == b"BI":
                raise _Unreadable()
            if operator == b"q":
                saved.append(dict(state))
            elif operator == b"Q" and saved:
                state = saved.pop()
            elif operator == b"Tf" and len(operands) >= 2 and isinstance(operands[-2], bytes):
                state["font"] = operands[-2]
            elif operator == b"Tc" and operands:
                state["spacing"] = operands[-1]
            elif operator == b"Tz" and operands:
                state["scale"] = operands[-1]
            elif operator in (b"TJ", b"Tj") and operands:
                repair = fonts_by_name.get(state["font"])
                if repair is not None:
                    shown = operands[-1]
                    items = shown if isinstance(shown, list) else [shown]
                    straight = state["spacing"] == 0 and state["scale"] == 100
                    replaced = repair.rewrite(items, straight)
                    if replaced is not None:
                        edits.append((operand_start, end, replaced + b"TJ"))
            operands = []
            operand_start = None
    except (_Unreadable, ValueError, IndexError):
        return None
    if not edits:
        return None
    out, last = bytearray(), 0
    for start, end, replacement in edits:
        out += data[last:start] + replacement
        last = end
    out += data[last:]
    return bytes(out)


def _is_number(word):
    return re.fullmatch(rb"[+-]?(\d+\.?\d*|\.\d+)", word) is not None


# ---- Fonts -----------------------------------------------------------------

def _substitution_rules(font):
    """(inputs, outputs) glyph-name tuples of every substitution the font's GSUB can make."""
    if "GSUB" not in font:
        return []
    rules = []
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            kind = lookup.LookupType
            if kind == 7:
                kind, table = table.ExtensionLookupType, table.ExtSubTable
            if kind == 1:
                rules.extend(((a,), (b,)) for a, b in table.mapping.items())
            elif kind == 2:
                rules.extend(((a,), tuple(b)) for a, b in table.mapping.items())
            elif kind == 3:
                rules.extend(((a,), (b,)) for a, alternates in table.alternates.items() for b in alternates)
            elif kind == 4:
                for first, ligatures in table.ligatures.items():
                    rules.extend(((first,) + tuple(ligature.Component), (ligature.LigGlyph,))
                                 for ligature in ligatures)
            elif kind == 8:
                rules.extend(((a,), (b,)) for a, b in zip(table.Coverage.glyphs, table.Substitute))
    return rules


def glyph_texts(font):
    """{glyph name: text}: the characters of the character map (the lowest code where a glyph has
    several), then, until nothing changes, the glyphs that substitutions make from glyphs whose
    text is known: one for one keeps the text, a ligature joins its components' texts, a
    decomposition gives the text to its first glyph."""
    texts = {}
    for code, name in sorted((font.getBestCmap() or {}).items()):
        texts.setdefault(name, chr(code))
    rules = _substitution_rules(font)
    single = [(inputs[0], outputs[0]) for inputs, outputs in rules if len(inputs) == 1 and len(outputs) == 1]
    other = [rule for rule in rules if not (len(rule[0]) == 1 and len(rule[1]) == 1)]
    changed = True
    while changed:
        changed = False
        grown = True
        while grown:
            grown = False
            for source, target in single:
                if source in texts and target not in texts:
                    texts[target] = texts[source]
                    grown = changed = True
        for inputs, outputs in other:
            if outputs[0] not in texts and all(name in texts for name in inputs):
                texts[outputs[0]] = "".join(texts[name] for name in inputs)
                changed = True
    return texts


def _reference(value):
    return int(value.split()[0])


def _parse_widths(text):
    """{cid: width} of a CID font's W array."""
    text = text.strip()
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
    items = re.findall(r"\[|\]|[-+]?\d*\.?\d+", text)
    widths, index = {}, 0
    numbers = []
    while index < len(items):
        item = items[index]
        if item == "[":
            end = items.index("]", index)
            first = int(numbers.pop())
            for offset, width in enumerate(items[index + 1:end]):
                widths[first + offset] = float(width)
            index = end + 1
            continue
        if item != "]":
            numbers.append(item)
            if len(numbers) == 3:
                first, last, width = int(numbers[0]), int(numbers[1]), float(numbers[2])
                for cid in range(first, last + 1):
                    widths[cid] = width
                numbers = []
        index += 1
    return widths


def _format_widths(widths):
    parts, run = [], []
    for cid in sorted(widths):
        if run and cid != run[-1][0] + 1:
            parts.append("{} [{}]".format(run[0][0], " ".join(_number(w) for _, w in run)))
            run = []
        run.append((cid, widths[cid]))
    if run:
        parts.append("{} [{}]".format(run[0][0], " ".join(_number(w) for _, w in run)))
    return "[" + " ".join(parts) + "]"


class FontRepair:
    """One embedded TrueType font of the document (Type0, Identity-H, glyph ids as codes)."""

    def __init__(self, document, xref, marks=True):
        from fontTools.ttLib import TTFont

        self.document = document
        self.xref = xref
        kind, value = document.xref_get_key(xref, "DescendantFonts")
        if kind == "array":
            value = value.strip("[] ")
        elif kind == "xref":
            value = document.xref_object(_reference(value)).strip("[] \n")
        self.descendant = _reference(value)
        if document.xref_get_key(self.descendant, "CIDToGIDMap")[0] not in ("null", "name"):
            raise ValueError("glyphs not addressed by their ids")
        kind, value = document.xref_get_key(self.descendant, "FontDescriptor")
        self.descriptor = _reference(value)
        kind, value = document.xref_get_key(self.descriptor, "FontFile2")
        if kind != "xref":
            raise ValueError("no TrueType program")
        self.program = _reference(value)
        data = document.xref_stream(self.program)
        self.digest = hashlib.sha256(data).hexdigest()
        self.font = TTFont(io.BytesIO(data))
        self.order = list(self.font.getGlyphOrder())
        self.units = self.font["head"].unitsPerEm
        kind, value = document.xref_get_key(self.descendant, "W")
        if kind == "xref":
            value = document.xref_object(_reference(value))
        self.widths = _parse_widths(value) if kind in ("array", "xref") else {}
        kind, value = document.xref_get_key(self.descendant, "DW")
        self.default_width = float(value) if kind in ("int", "float") else 1000.0
        names = glyph_texts(self.font)
        self.texts = {gid: names[name] for gid, name in enumerate(self.order) if name in names}
        self.variants = {}  # (glyph id, offset in thousandths of an em) -> glyph id of the copy
        self.outlines = marks and "glyf" in self.font
        self.program_data = None

    def width(self, gid):
        return self.widths.get(gid, self.default_width)

    def variant(self, gid, offset):
        """A glyph drawing glyph gid moved right by offset thousandths of an em, advancing 0;
        None when the font has no room for another glyph."""
        key = (gid, offset)
        if key not in self.variants:
            if len(self.order) >= MAX_GLYPHS:
                return None
            from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent

            glyf = self.font["glyf"]
            base = self.order[gid]
            name = "{}.at{}".format(base, offset).replace("-", "m")
            component = GlyphComponent()
            component.glyphName = base
            component.x, component.y = round(offset * self.units / 1000), 0
            component.flags = 0x4  # round the offset to the pixel grid, as composite glyphs do
            glyph = Glyph()
            glyph.numberOfContours = -1
            glyph.components = [component]
            glyf[name] = glyph
            glyph.recalcBounds(glyf)
            self.font["hmtx"][name] = (0, getattr(glyph, "xMin", 0))
            self.order.append(name)
            new = len(self.order) - 1
            self.widths[new] = 0.0
            if gid in self.texts:
                self.texts[new] = self.texts[gid]
            self.variants[key] = new
        return self.variants[key]

    def rewrite(self, items, straight):
        """The text-showing array of items (strings of two-byte glyph ids and numbers) with every
        zero-width glyph drawn where the pen stands and its offset built into a copy; the other
        glyphs stay exactly where they were. None when nothing would change."""
        placed, x = [], 0.0
        for item in items:
            if isinstance(item, float):
                x -= item
                continue
            for index in range(0, len(item) - 1, 2):
                gid = (item[index] << 8) | item[index + 1]
                placed.append((gid, x))
                x += self.width(gid)
        end = x
        out, run, pen, changed = [], [], 0.0, False
        for gid, position in placed:
            if straight and self.outlines and self.width(gid) == 0 and gid < len(self.order):
                offset = round(position - pen)
                copy = self.variant(gid, offset) if offset else gid
                if copy is not None:
                    changed = changed or copy != gid
                    run.append(copy)
                    continue
            if abs(position - pen) > 0.001:
                if run:
                    out.append(run)
                    run = []
                out.append(pen - position)
            run.append(gid)
            pen = position + self.width(gid)
        if run:
            out.append(run)
        if abs(end - pen) > 0.001:
            out.append(pen - end)
        if not changed:
            return None
        parts = []
        for item in out:
            if isinstance(item, list):
                parts.append("<" + "".join("{:04x}".format(gid) for gid in item) + ">")
            else:
                parts.append(" " + _number(item) + " ")
        return ("[" + "".join(parts) + "]").encode("ascii")

    def compile(self):
        """Builds the font program with its new glyphs (when it has any)."""
        if self.variants:
            for table in ("hdmx", "LTSH", "VDMX"):  # per-glyph tables that new glyphs would not fit
                if table in self.font:
                    del self.font[table]
            self.font["post"].formatType = 3.0
            self.font.setGlyphOrder(self.order)
            self.font["glyf"].glyphOrder = self.order
            buffer = io.BytesIO()
            self.font.save(buffer)
            self.program_data = buffer.getvalue()

    def save(self, subset):
        """Writes the compiled font program, its widths and its ToUnicode map; a subset also gets
        its name tagged as PDF names subsets."""
        document = self.document
        if self.program_data is not None:
            document.update_stream(self.program, self.program_data)
            document.xref_set_key(self.program, "Length1", str(len(self.program_data)))
            document.xref_set_key(self.descendant, "W", _format_widths(self.widths))
        if subset:
            name = self.font["name"].getDebugName(6) or self.font["name"].getDebugName(4) or "Face"
            name = "/{}+{}".format(subset_tag([self.digest]), re.sub(r"[^A-Za-z0-9-]", "", name))
            document.xref_set_key(self.xref, "BaseFont", name)
            document.xref_set_key(self.descendant, "BaseFont", name)
            document.xref_set_key(self.descriptor, "FontName", name)
        cmap = to_unicode_cmap((gid, text) for gid, text in self.texts.items() if gid and text)
        kind, value = document.xref_get_key(self.xref, "ToUnicode")
        if kind == "xref":
            document.update_stream(_reference(value), cmap)
        else:
            xref = document.get_new_xref()
            document.update_object(xref, "<<>>")
            document.update_stream(xref, cmap, new=True)
            document.xref_set_key(self.xref, "ToUnicode", "{} 0 R".format(xref))


def _page_fonts(document, page):
    """{resource name (bytes): font xref} of the page's Type0 fonts with a TrueType program."""
    found = {}
    for entry in document.get_page_fonts(page.number, full=True):
        xref, extension, kind, name = entry[0], entry[1], entry[2], entry[4]
        if kind == "Type0" and extension == "ttf":
            found[name.encode("latin-1")] = xref
    return found


def _rewrite_pages(document, repairs):
    """{content stream xref: rewritten bytes} of every page; fills repairs as fonts turn up."""
    rewritten = {}
    for page in document:
        names = {}
        for name, xref in _page_fonts(document, page).items():
            if xref not in repairs:
                try:
                    repairs[xref] = FontRepair(document, xref)
                except Exception:  # a font this module cannot read stays as MuPDF wrote it
                    repairs[xref] = None
            if repairs[xref] is not None:
                names[name] = repairs[xref]
        if names:
            for xref in page.get_contents():
                data = rewrite_stream(document.xref_stream(xref), names)
                if data is not None:
                    rewritten[xref] = data
    return rewritten


def repair(document, subsets=()):
    """Mends the ToUnicode maps and the mark placement of every embedded TrueType font; the
    fonts whose program has a digest in subsets are named as subsets. A font that cannot be
    rebuilt with copies of its marks keeps its marks where MuPDF put them."""
    repairs = {}
    rewritten = _rewrite_pages(document, repairs)
    failed = []
    for xref, font in repairs.items():
        try:
            if font is not None:
                font.compile()
        except Exception:
            failed.append(xref)
    if failed:
        for xref in failed:
            repairs[xref] = FontRepair(document, xref, marks=False)
        rewritten = _rewrite_pages(document, repairs)
    for xref, data in rewritten.items():
        document.update_stream(xref, data)
    for font in repairs.values():
        if font is not None:
            font.save(font.digest in subsets)
