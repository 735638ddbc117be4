"""The Tibetan font of the exports.

The application ships the font in the engine's folder "fonts"; where that copy is missing, the
system's copy from Debian's fonts-noto-core serves. The searchable PDFs need it for their hidden
text layer; without one they cannot be made, and the caller is told so with EXPORT_FONT_MISSING.
"""

import os

from protocol import EngineError

FONT_FILE = "NotoSerifTibetan-Regular.ttf"
ENGINE_FONTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts")
SYSTEM_FONTS = ("/usr/share/fonts/truetype/noto",)

EXPORT_FONT_MISSING = "EXPORT_FONT_MISSING"


def font_folders():
    return (ENGINE_FONTS,) + SYSTEM_FONTS


def find_tibetan_font():
    """Answers the path of the first readable copy of the font, or None."""
    for folder in font_folders():
        path = os.path.join(folder, FONT_FILE)
        if os.path.isfile(path) and os.access(path, os.R_OK):
            return path
    return None


def require_tibetan_font():
    path = find_tibetan_font()
    if path is None:
        raise EngineError(EXPORT_FONT_MISSING, "找不到藏文字体 {}（已查找：{}）".format(
            FONT_FILE, "、".join(font_folders())))
    return path
