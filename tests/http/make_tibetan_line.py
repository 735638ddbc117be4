#!/usr/bin/python3
"""Writes one line of Tibetan text as a PNG image for the real-engine test.

    make_tibetan_line.py OUT.png TEXT
"""

import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf"


def main(argv):
    out, text = argv[1], argv[2]
    font = ImageFont.truetype(FONT, 72)
    left, top, right, bottom = font.getbbox(text)
    margin = 60
    image = Image.new("RGB", (right - left + 2 * margin, bottom - top + 2 * margin), "white")
    ImageDraw.Draw(image).text((margin - left, margin - top), text, font=font, fill="black")
    image.save(out)


if __name__ == "__main__":
    main(sys.argv)
