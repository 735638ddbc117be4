"""The faces of the exports.

The application ships its fonts in the engine's folder "fonts"; where a copy is missing there, the
system's copy serves: Noto Serif Tibetan and Noto Serif from Debian's fonts-noto-core, the
simplified Chinese face of Noto Serif CJK from fonts-noto-cjk. The Tibetan face is required: the
searchable PDFs measure and lay out their text with it, and without one they cannot be made (the
caller is told so with EXPORT_FONT_MISSING). The Latin face (Latin with diacritics, Greek,
Cyrillic, digits) and the Chinese face are optional; text that no face covers is still written,
measured with a default width.

Every face goes into a PDF as a subset holding the characters of that document only.
"""

import io
import os
import unicodedata

from protocol import EngineError

FONT_FILE = "NotoSerifTibetan-Regular.ttf"
LATIN_FONT_FILE = "NotoSerif-Regular.ttf"
CJK_FONT_FILES = ("NotoSerifCJK-Regular.ttc", "NotoSansCJK-Regular.ttc")
# The face of a CJK collection that draws simplified Chinese.
CJK_FACE_NAMES = ("Noto Serif CJK SC", "Noto Sans CJK SC")
ENGINE_FONTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts")
SYSTEM_FONTS = ("/usr/share/fonts/truetype/noto", "/usr/share/fonts/opentype/noto")

EXPORT_FONT_MISSING = "EXPORT_FONT_MISSING"
# HarfBuzz puts a dotted circle under a vowel sign that has no letter to stand on: every subset of
# the Tibetan face keeps its glyph, whatever the text holds.
DOTTED_CIRCLE = "\u25cc"

TIBETAN = "tibetan"
LATIN = "latin"
CJK = "cjk"


def font_folders():
    return (ENGINE_FONTS,) + tuple(SYSTEM_FONTS)


def find_font(name):
    """The path of the first readable copy of the font file, or None."""
    for folder in font_folders():
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.R_OK):
            return path
    return None


def find_tibetan_font():
    return find_font(FONT_FILE)


def require_tibetan_font():
    path = find_tibetan_font()
    if path is None:
        raise EngineError(EXPORT_FONT_MISSING, "找不到藏文字体 {}（已查找：{}）".format(
            FONT_FILE, "、".join(font_folders())))
    return path


# ---- Faces -----------------------------------------------------------------

class Face:
    """One face of a font file: which characters it draws and how far each advances."""

    def __init__(self, path, index=0):
        from fontTools.ttLib import TTFont

        self.path = path
        self.index = index
        font = TTFont(path, fontNumber=index, lazy=True)
        self.name = font["name"].getDebugName(4) or os.path.basename(path)
        self.units = font["head"].unitsPerEm
        self.ascender = font["hhea"].ascent / self.units
        self.descender = font["hhea"].descent / self.units
        self.cmap = font.getBestCmap() or {}
        self.metrics = font["hmtx"].metrics
        font.close()

    def has(self, character):
        return ord(character) in self.cmap

    def advance(self, character):
        """The advance width in ems; None when the face has no glyph for the character."""
        glyph = self.cmap.get(ord(character))
        if glyph is None:
            return None
        return self.metrics.get(glyph, (0, 0))[0] / self.units

    def subset(self, characters):
        """The face as a TrueType or OpenType file that holds the glyphs of these characters and
        every glyph its layout rules may substitute for them, and no other."""
        from fontTools import subset
        from fontTools.ttLib import TTFont

        options = subset.Options()
        options.layout_features = ["*"]
        options.name_IDs = ["*"]
        options.notdef_outline = True
        options.glyph_names = False
        options.hinting = False
        options.desubroutinize = True
        font = TTFont(self.path, fontNumber=self.index, lazy=True)
        subsetter = subset.Subsetter(options)
        subsetter.populate(unicodes=sorted({ord(c) for c in characters if ord(c) in self.cmap}))
        subsetter.subset(font)
        if "CFF " in font:
            font = truetype_outlines(font)
        buffer = io.BytesIO()
        font.save(buffer)
        font.close()
        return buffer.getvalue()


def truetype_outlines(font):
    """The font with its PostScript (CFF) outlines turned into TrueType ones. MuPDF writes the
    glyph ids of the text as the codes of a CID-keyed CFF font, whose codes are CIDs and not glyph
    ids, so readers would look up the wrong glyphs and widths; a TrueType font has no such CIDs."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.cu2quPen import Cu2QuPen
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    order = font.getGlyphOrder()
    glyphs = font.getGlyphSet()
    outlines = {}
    for name in order:
        pen = TTGlyphPen(None)
        glyphs[name].draw(Cu2QuPen(pen, max_err=1.0, reverse_direction=True))
        outlines[name] = pen.glyph()
    builder = FontBuilder(font["head"].unitsPerEm, isTTF=True)
    builder.setupGlyphOrder(order)
    builder.setupCharacterMap(font.getBestCmap() or {})
    builder.setupGlyf(outlines)
    builder.setupHorizontalMetrics({name: font["hmtx"][name] for name in order})
    hhea = font["hhea"]
    builder.setupHorizontalHeader(ascent=hhea.ascent, descent=hhea.descent, lineGap=hhea.lineGap)
    names = font["name"]
    builder.setupNameTable({"familyName": names.getDebugName(1) or "Face",
                            "styleName": names.getDebugName(2) or "Regular",
                            "psName": (names.getDebugName(6) or "Face").replace(" ", "")})
    os2 = font["OS/2"]
    builder.setupOS2(sTypoAscender=os2.sTypoAscender, sTypoDescender=os2.sTypoDescender,
                     sTypoLineGap=os2.sTypoLineGap, usWinAscent=os2.usWinAscent, usWinDescent=os2.usWinDescent)
    builder.setupPost()
    font.close()
    return builder.font


_faces = {}


def face(path, index=0):
    """The face of a font file, read once per process."""
    key = (path, index)
    if key not in _faces:
        _faces[key] = Face(path, index)
    return _faces[key]


def _collection_face(path):
    """The simplified Chinese face of a CJK collection (its first face when none is named so)."""
    from fontTools.ttLib import TTCollection

    collection = TTCollection(path, lazy=True)
    try:
        names = [font["name"].getDebugName(4) for font in collection.fonts]
    finally:
        collection.close()
    for wanted in CJK_FACE_NAMES:
        if wanted in names:
            return names.index(wanted)
    return 0


class Faces:
    """The export faces found on this machine: Tibetan (required), Latin and Chinese (optional)."""

    def __init__(self, tibetan_path=None):
        self.tibetan = face(tibetan_path or require_tibetan_font())
        latin = find_font(LATIN_FONT_FILE)
        self.latin = face(latin) if latin else None
        self.cjk = None
        for name in CJK_FONT_FILES:
            path = find_font(name)
            if path:
                try:
                    self.cjk = face(path, _collection_face(path))
                except Exception:  # a damaged collection: go without the Chinese face
                    self.cjk = None
                break
        self._chosen = {}

    def role(self, character):
        """Which face a character belongs to by its script."""
        code = ord(character)
        if 0x0F00 <= code <= 0x0FFF:
            return TIBETAN
        if unicodedata.east_asian_width(character) in ("W", "F"):
            return CJK
        return LATIN

    def by_role(self, role):
        return {TIBETAN: self.tibetan, LATIN: self.latin, CJK: self.cjk}[role]

    def face_for(self, character):
        """(role, face) that draws the character: its own script's face when that has a glyph,
        else the first other face that has one; (None, None) when no face has."""
        chosen = self._chosen.get(character)
        if chosen is None:
            first = self.role(character)
            order = {TIBETAN: (TIBETAN, LATIN, CJK), LATIN: (LATIN, CJK, TIBETAN),
                     CJK: (CJK, LATIN, TIBETAN)}[first]
            chosen = (None, None)
            for role in order:
                face = self.by_role(role)
                if face is not None and face.has(character):
                    chosen = (role, face)
                    break
            self._chosen[character] = chosen
        return chosen

    def advance(self, character):
        """The advance width of a character in ems, from the face that draws it; characters that
        no face covers get 0 when they combine with the one before, 1 when they are wide and
        0.5 otherwise."""
        _, face = self.face_for(character)
        if face is not None:
            return face.advance(character)
        if unicodedata.combining(character) or unicodedata.category(character) in ("Mn", "Me", "Cf"):
            return 0.0
        return 1.0 if unicodedata.east_asian_width(character) in ("W", "F") else 0.5

    def runs(self, text):
        """The text cut into (role, piece) runs of one face each; white space stays with the run
        before it, and characters no face covers with the run around them."""
        runs = []
        for character in text:
            role, _ = self.face_for(character)
            if role is None or (character.isspace() and runs):
                role = runs[-1][0] if runs else TIBETAN
            if runs and runs[-1][0] == role:
                runs[-1][1].append(character)
            else:
                runs.append((role, [character]))
        return [(role, "".join(characters)) for role, characters in runs]
