#!/usr/bin/python3
"""Draws the application logo, src/assets/logo.png: 1024 x 1024 RGBA, a rounded pine-green square
with transparent corners, the Tibetan letter KA in paper white, and an electric-green scan line.

    /usr/bin/python3 tools/make-logo.py          # writes src/assets/logo.png
    /usr/bin/python3 tools/make-logo.py out.png  # writes elsewhere

Needs python3-pil and the Noto Serif Tibetan font of fonts-noto-core.
"""
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf"
SIZE = 1024
SCALE = 3  # drawn larger, then reduced, for smooth edges
PINE_TOP = (36, 75, 63)
PINE_BOTTOM = (20, 50, 42)
PAPER = (255, 254, 249)
ELECTRIC = (169, 236, 113)


def draw(path: Path) -> None:
    big = SIZE * SCALE
    radius = 228 * SCALE

    gradient = Image.new("RGBA", (big, big))
    pixels = ImageDraw.Draw(gradient)
    for y in range(big):
        t = y / (big - 1)
        colour = tuple(round(a + (b - a) * t) for a, b in zip(PINE_TOP, PINE_BOTTOM))
        pixels.line([(0, y), (big, y)], fill=colour + (255,))

    mask = Image.new("L", (big, big), 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, big - 1, big - 1], radius=radius, fill=255)
    logo = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    logo.paste(gradient, (0, 0), mask)

    pen = ImageDraw.Draw(logo)
    font = ImageFont.truetype(FONT, 500 * SCALE)
    letter = "\u0f40"  # TIBETAN LETTER KA
    left, top, right, bottom = pen.textbbox((0, 0), letter, font=font)
    glyph_height = bottom - top
    line_height = 44 * SCALE
    gap = 70 * SCALE
    block_top = (big - (glyph_height + gap + line_height)) / 2
    x = (big - (right - left)) / 2 - left
    # A stroke around the outline thickens the thin serif strokes so the letter holds at 32 pixels.
    weight = 9 * SCALE
    pen.text((x, block_top - top), letter, font=font, fill=PAPER + (255,), stroke_width=weight, stroke_fill=PAPER + (255,))

    # The scan line under the letter, as wide as the letter's head.
    line_top = block_top + glyph_height + gap
    pen.rounded_rectangle(
        [x + left, line_top, x + right, line_top + line_height], radius=line_height / 2, fill=ELECTRIC + (255,)
    )

    logo.resize((SIZE, SIZE), Image.LANCZOS).save(path, optimize=True)


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src/assets/logo.png"
    draw(target)
    print(f"wrote {target}")
