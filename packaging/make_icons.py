#!/usr/bin/python3
"""Scales the application logo down to the icon sizes of the hicolor theme.

    /usr/bin/python3 make_icons.py LOGO.png OUT_DIR

writes OUT_DIR/<n>x<n>/apps/org.kelpa.ocr.png for each size. Needs python3-pil.
"""
import sys
from pathlib import Path

from PIL import Image

SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
NAME = "org.kelpa.ocr.png"


def main(logo: Path, out_dir: Path) -> None:
    with Image.open(logo) as image:
        source = image.convert("RGBA")
    for size in SIZES:
        folder = out_dir / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        source.resize((size, size), Image.Resampling.LANCZOS).save(folder / NAME, optimize=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_icons.py LOGO.png OUT_DIR")
    main(Path(sys.argv[1]), Path(sys.argv[2]))
