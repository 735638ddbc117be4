"""Page geometry: boxes, and the straightened page with the mapping back to the page image.

Lines are cut from the straightened page; Page.to_source maps a box on it back to the page image
as given, whose pixels are what every box in a reply refers to.
"""

import math

from PIL import Image

from .prepare import MAX_SKEW, flatten_background, limit_pixels, measure_skew, otsu_threshold, \
    paper_tone


class Box:
    __slots__ = ("x", "y", "w", "h")

    def __init__(self, x, y, w, h):
        self.x, self.y, self.w, self.h = x, y, w, h

    @property
    def right(self):
        return self.x + self.w

    @property
    def bottom(self):
        return self.y + self.h

    def as_dict(self):
        return {"x": int(round(self.x)), "y": int(round(self.y)),
                "w": int(round(self.w)), "h": int(round(self.h))}

    @classmethod
    def from_dict(cls, value):
        """A box from untrusted JSON, or None when it is not four finite numbers with w, h > 0."""
        if not isinstance(value, dict):
            return None
        numbers = []
        for key in ("x", "y", "w", "h"):
            number = value.get(key)
            if isinstance(number, bool) or not isinstance(number, (int, float)) \
                    or not math.isfinite(number):
                return None
            numbers.append(float(number))
        box = cls(*numbers)
        return box if box.w > 0 and box.h > 0 else None

    def clamp(self, width, height):
        x0, y0 = max(0.0, min(self.x, width)), max(0.0, min(self.y, height))
        x1, y1 = max(0.0, min(self.right, width)), max(0.0, min(self.bottom, height))
        return Box(x0, y0, x1 - x0, y1 - y0)


class Page:
    """A page image turned straight, with the mapping back to the image's own pixels.

    A Page rebuilt from a layout description (geometry only) has no straight image.
    """

    def __init__(self, source_size, factor, straight, angle, threshold):
        self.source_width, self.source_height = source_size
        self.factor = factor  # analysed pixels per page-image pixel (below 1 for huge pages)
        self.straight = straight
        self.straight_size = straight.size if straight is not None else None
        self.paper = paper_tone(straight, threshold) if straight is not None else 255
        self.angle = angle
        self.threshold = threshold

    @classmethod
    def prepare(cls, gray, max_pixels=None, angle=None, factor=None, source_size=None):
        """The page from its grey image; source_size is the size of the page image as stored when
        gray was decoded smaller than that."""
        source_size = source_size or gray.size
        if factor is not None and factor < 1.0:
            gray = gray.resize((max(1, int(source_size[0] * factor)),
                                max(1, int(source_size[1] * factor))), Image.LANCZOS)
        else:
            decoded = gray.width / max(1, source_size[0])
            gray, factor = limit_pixels(gray, max_pixels)
            factor *= decoded
        gray = flatten_background(gray)
        threshold = otsu_threshold(gray)
        if angle is None:
            angle = measure_skew(gray, threshold)
        paper = paper_tone(gray, threshold)
        straight = gray.rotate(angle, resample=Image.BICUBIC, expand=True, fillcolor=paper) \
            if angle else gray
        return cls(source_size, factor, straight, angle, threshold)

    def describe(self):
        return {"skew": self.angle, "scale": self.factor,
                "straightSize": {"width": self.straight_size[0], "height": self.straight_size[1]}}

    @classmethod
    def from_description(cls, source_size, description):
        """The geometry of a page from describe(), or None when the description is unusable."""
        if not isinstance(description, dict):
            return None
        angle, factor = description.get("skew"), description.get("scale")
        size = description.get("straightSize")
        numbers = (angle, factor) + ((size.get("width"), size.get("height"))
                                     if isinstance(size, dict) else (None, None))
        if any(isinstance(n, bool) or not isinstance(n, (int, float)) or not math.isfinite(n)
               for n in numbers):
            return None
        if abs(angle) > MAX_SKEW or not 0 < factor <= 1 or numbers[2] <= 0 or numbers[3] <= 0:
            return None
        page = cls(source_size, float(factor), None, float(angle), 128)
        page.straight_size = (float(numbers[2]), float(numbers[3]))
        return page

    def to_source(self, box):
        """The upright bounding box, in page-image pixels, of a box on the straight page."""
        corners = ((box.x, box.y), (box.right, box.y), (box.right, box.bottom), (box.x, box.bottom))
        if self.angle:
            theta = math.radians(self.angle)
            cos, sin = math.cos(theta), math.sin(theta)
            cx, cy = self.straight_size[0] / 2, self.straight_size[1] / 2
            # The analysed (unturned) page is the straight page's source, centred the same way.
            sx, sy = self.source_width * self.factor / 2, self.source_height * self.factor / 2
            corners = [(sx + (x - cx) * cos - (y - cy) * sin, sy + (x - cx) * sin + (y - cy) * cos)
                       for x, y in corners]
        xs = [x / self.factor for x, _ in corners]
        ys = [y / self.factor for _, y in corners]
        return Box(min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)).clamp(
            self.source_width, self.source_height)


def union(boxes):
    left, top = min(box.x for box in boxes), min(box.y for box in boxes)
    right, bottom = max(box.right for box in boxes), max(box.bottom for box in boxes)
    return Box(left, top, right - left, bottom - top)
