"""Page preparation: straightening a page, finding its panels, columns, blocks and text lines.

Woodblock pages ("pecha") are wide landscape sheets, usually inside a printed border, often with a
narrow panel at the left holding a short title and the folio number. Book pages are portrait, with
headings and paragraphs, sometimes in two columns. Both go through the same steps, one module each:

1. prepare: the page is read in grey, uneven lighting is evened out, the skew is measured from the
   row profile of the ink; geometry: the page is turned straight (Page), and boxes on it are mapped
   back to the page image;
2. rules: long horizontal and vertical rules (the border, the panel rules) are found as long runs
   of ink and painted over with paper, so that tesseract never reads them as letters; ink holds the
   measures of ink that every step uses;
3. layout: the space between the rules is cut into panels; on portrait pages a panel is also cut at
   a blank gutter into columns; each part with ink is a region;
4. lines: each region is cut into text lines, and layout groups them into blocks at gaps clearly
   wider than the usual one (a title, a paragraph break);
5. crops: each line is cropped on its own, with the ink of neighbouring lines that reaches into its
   box painted out, for tesseract to read as one line.
"""

from .crops import crop_for_ocr
from .geometry import Box, Page
from .layout import analyse
from .prepare import image_size, load_gray

__all__ = ["Box", "Page", "analyse", "crop_for_ocr", "image_size", "load_gray"]
