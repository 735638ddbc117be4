"""Image preparation: a page image read in grey, its lighting evened out, its skew measured.

Decoding is bounded, so that a huge image is refused or decoded small before any of it is held in
memory; the grey page is then told into ink and paper by its own (Otsu) threshold.
"""

import math
import os

from PIL import Image, ImageFilter, ImageMath, ImageOps

import documents
from protocol import FILE_NOT_FOUND, EngineError

ANALYSIS_WIDTH = 1000
MAX_SKEW = 5.0


def load_gray(path, max_pixels=None):
    """The page image at path, upright, as a grey image, and the upright size of the image as
    stored: (image, (width, height)).

    Decoding is bounded (documents.bound_decoding): a large JPEG is decoded at a fraction of its
    size, no larger than about max_pixels (by default the pages' usual limit), and an image too
    large to decode is refused before any of it is decoded.
    """
    if not os.path.isfile(path):
        raise EngineError(FILE_NOT_FOUND, "页面图片不存在：{}".format(path))
    with documents.open_image(path) as image:
        upright = _upright_size(image)
        try:
            documents.bound_decoding(image, max_pixels or documents.DEFAULT_MAX_PAGE_PIXELS, "L")
            image = ImageOps.exif_transpose(image)
            gray = documents.to_rgb(image).convert("L") if image.mode not in ("L", "RGB") \
                else image.convert("L")
        except Image.DecompressionBombError:
            raise EngineError(documents.IMAGE_TOO_LARGE, "图片尺寸过大，无法处理")
        except OSError as error:
            raise EngineError(documents.DOCUMENT_UNREADABLE, "无法读取图片：{}".format(error))
    return gray, upright


def limit_pixels(gray, max_pixels):
    """Scales a page down to max_pixels; answers (image, factor from source to image)."""
    width, height = gray.size
    if not max_pixels or width * height <= max_pixels:
        return gray, 1.0
    factor = math.sqrt(max_pixels / (width * height))
    size = (max(1, int(width * factor)), max(1, int(height * factor)))
    return gray.resize(size, Image.LANCZOS), factor


def flatten_background(gray):
    """Evens out uneven lighting (a shadow, a curled page): each pixel over the paper around it.

    The paper is estimated on a small copy, where a maximum filter wipes the letters out; pages
    whose paper is even are left as they are.
    """
    factor = max(1, min(gray.size) // 64)
    small = gray.reduce(factor) if factor > 1 else gray
    paper = small.filter(ImageFilter.MaxFilter(5)).filter(ImageFilter.BoxBlur(3))
    low, high = paper.getextrema()
    if high == 0 or low >= 0.85 * high:
        return gray
    flat = ImageMath.eval("convert(min(a * 255 / max(b, 1), 255), 'L')", a=gray,
                          b=paper.resize(gray.size, Image.BILINEAR))
    # A dark area three cells across or more is no ink but the scanner's backing around the leaf
    # (or a dark band along the image's border): divided by itself it would turn its grain into
    # specks, and where the paper estimate spills over it, into a black band along the leaf's
    # edge. It becomes paper, with one cell around it. The strokes of the boldest letters are
    # far thinner than three cells.
    dark = small.point(lambda value: 0 if value < 0.5 * high else 255)
    core = dark.filter(ImageFilter.MaxFilter(3))
    if core.getextrema()[0] == 0:
        backing = ImageOps.invert(core.filter(ImageFilter.MinFilter(5)))
        flat.paste(255, (0, 0), backing.resize(gray.size, Image.BILINEAR).point(
            lambda value: 255 if value > 127 else 0))
    return flat


def otsu_threshold(gray):
    histogram = gray.histogram()
    total = sum(histogram)
    sum_all = sum(index * count for index, count in enumerate(histogram))
    weight_background = 0
    sum_background = 0.0
    best, threshold = -1.0, 128
    for index, count in enumerate(histogram):
        weight_background += count
        if weight_background == 0:
            continue
        weight_foreground = total - weight_background
        if weight_foreground == 0:
            break
        sum_background += index * count
        mean_background = sum_background / weight_background
        mean_foreground = (sum_all - sum_background) / weight_foreground
        between = weight_background * weight_foreground * (mean_background - mean_foreground) ** 2
        if between > best:
            best, threshold = between, index
    return threshold + 1


def binarize(gray, threshold):
    """Ink 0, paper 255."""
    return gray.point(lambda value: 0 if value < threshold else 255)


def _profile_score(ink, angle):
    turned = ink.rotate(angle, resample=Image.NEAREST, fillcolor=0) if angle else ink
    profile = turned.resize((1, turned.height), Image.BOX).tobytes()
    return sum((profile[i] - profile[i - 1]) ** 2 for i in range(1, len(profile)))


def measure_skew(gray, threshold):
    """The angle in degrees by which Image.rotate turns the page straight."""
    scale = min(1.0, ANALYSIS_WIDTH / gray.width)
    small = gray.resize((max(1, int(gray.width * scale)), max(1, int(gray.height * scale))),
                        Image.BOX) if scale < 1.0 else gray
    ink = small.point(lambda value: 255 if value < threshold else 0)
    if ink.getbbox() is None:
        return 0.0
    best_angle, best_score = 0.0, _profile_score(ink, 0.0)
    # Coarse to fine: half degrees over the whole range, then tenths, then twentieths.
    for step, span in ((0.5, MAX_SKEW), (0.1, 0.4), (0.05, 0.05)):
        center = best_angle
        count = int(round(span / step))
        for index in range(-count, count + 1):
            angle = round(center + index * step, 2)
            if index == 0 or abs(angle) > MAX_SKEW:
                continue
            score = _profile_score(ink, angle)
            if score > best_score:
                best_angle, best_score = angle, score
    return best_angle if abs(best_angle) >= 0.05 else 0.0


def paper_tone(gray, threshold):
    histogram = gray.histogram()[threshold:]
    return threshold + max(range(len(histogram)), key=histogram.__getitem__) if histogram else 255


def image_size(path):
    """The upright size of the page image at path, read from its header."""
    if not os.path.isfile(path):
        raise EngineError(FILE_NOT_FOUND, "页面图片不存在：{}".format(path))
    with documents.open_image(path) as image:
        return _upright_size(image)


def _upright_size(image):
    """The size of an opened image once turned upright by its EXIF orientation."""
    width, height = image.size
    try:
        orientation = image.getexif().get(0x0112, 1)
    except Exception:
        orientation = 1
    return (height, width) if orientation in (5, 6, 7, 8) else (width, height)
