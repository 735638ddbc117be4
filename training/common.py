"""What the training scripts share: the engine's line crops, the texts a model is taught and the
files tesseract's training tools read."""

import concurrent.futures
import os
import re
import subprocess
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.join(os.path.dirname(HERE), "engine")
for folder in (ENGINE, os.path.join(ENGINE, "tests")):
    if folder not in sys.path:
        sys.path.insert(0, folder)

import pages  # noqa: E402  (the engine's page preparation, line finder and line crops)
from tibetan_pages import edit_distance  # noqa: E402

TSHEG, SHAD = "\u0f0b", "\u0f0d"
# Head marks: the transcriptions of real pages leave them out and the starting model has no
# letter for them, so they are taken out of every text taught.
HEAD_MARKS = re.compile("[\u0f01-\u0f07]")


def charset(unicharset_path):
    """The characters a model can write, from its unicharset file."""
    characters = set()
    with open(unicharset_path, encoding="utf-8") as lines:
        next(lines)  # the count
        for line in lines:
            letter = line.split(" ", 1)[0]
            if len(letter) == 1:
                characters.add(letter)
    return characters


def taught_text(text):
    """A text as the model is taught to write it: canonical decomposition, no head marks, tshegs
    where the transcribers wrote spaces between syllables, one space between two shads."""
    text = unicodedata.normalize("NFD", text.replace("\ufeff", ""))
    text = HEAD_MARKS.sub("", text)
    text = text.replace("\u0f77", "\u0fb2\u0f71\u0f80").replace("\u0f79", "\u0fb3\u0f71\u0f80")
    text = re.sub(r"\s+", " ", text).strip()
    # A space between two syllables is a tsheg; beside a shad it is the space of the print.
    text = re.sub(r"(?<=[^\s\u0f0d\u0f0b]) (?=[^\s\u0f0d])", TSHEG, text)
    text = re.sub("\u0f0b+", TSHEG, text)
    text = re.sub("\u0f0d\u0f0b", SHAD, text)
    # A tsheg before a shad is written only after the letter nga.
    text = re.sub("(?<![\u0f44\u0f0b])\u0f0b\u0f0d", SHAD, text)
    return text.strip(" " + TSHEG)


def writable(text, characters):
    """Whether the model can write every character of text."""
    return bool(text) and all(char == " " or char in characters for char in text)


def engine_crop(gray):
    """The engine's crops of the text lines of a grey image: [(crop, line box)] top to bottom.

    The image goes through the engine's own page preparation and line finder, so a crop is cut,
    cleaned of its neighbours' ink and binarised exactly as the engine does it for recognition.
    """
    page = pages.Page.prepare(gray)
    layout = pages.analyse(page)
    lines = [line for region in layout.regions for block in region.blocks
             for line in block.lines]
    lines.sort(key=lambda line: line.box.y + line.box.h / 2)
    crops = []
    for line in lines:
        crop, _, _ = pages.crop_for_ocr(page, line.box, line.h, line.foreign)
        if crop is not None:
            crops.append((crop, line.box))
    return crops


def box_file_lines(text, width, height, page):
    """The box file lines that teach a line image of the given size the text (WordStr form)."""
    return ["WordStr 0 0 {} {} {} #{}".format(width, height, page, text),
            "\t {} {} {} {} {}".format(width, height, width + 1, height + 1, page)]


def normalised(text):
    """A text as the character error rate compares it (the rules of the development set's
    scorer): canonical decomposition; U+0F0C as a tsheg, U+0F0E as two shads, U+0F11 as a shad;
    U+0F77 and U+0F79 spelled out; no head marks; every run of white space and tshegs one
    tsheg; no tsheg beside a shad; none at either end."""
    text = unicodedata.normalize("NFD", text.replace("\ufeff", ""))
    text = text.replace("\u0f77", "\u0fb2\u0f71\u0f80").replace("\u0f79", "\u0fb3\u0f71\u0f80")
    text = text.replace("\u0f0c", TSHEG).replace("\u0f0e", SHAD + SHAD).replace("\u0f11", SHAD)
    text = HEAD_MARKS.sub("", text)
    text = re.sub("[\\s\u0f0b]+", TSHEG, text)
    text = re.sub("\u0f0b*(\u0f0d+)\u0f0b*", r"\1", text)
    return text.strip(TSHEG)


def error_rate(truths, texts):
    """Character error rate of texts against truths (pairs), all edits over all characters."""
    edits = characters = 0
    for truth, text in zip(truths, texts):
        truth, text = normalised(truth), normalised(text or "")
        edits += edit_distance(truth, text)
        characters += len(truth)
    return edits / max(1, characters)


def tessdata_folder():
    """The folder where tesseract finds its own models."""
    listing = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True)
    for line in (listing.stdout + listing.stderr).splitlines():
        if line.startswith("List of") and '"' in line:
            return line.split('"')[1]
    return "/usr/share/tesseract-ocr/5/tessdata"


def _read_lines(arguments):
    folder, language, psm, paths = arguments
    os.environ["OMP_THREAD_LIMIT"] = "1"
    import tesserocr
    from PIL import Image
    texts = []
    with tesserocr.PyTessBaseAPI(path=folder.rstrip("/") + "/", lang=language, psm=psm) as api:
        for path in paths:
            api.SetImage(Image.open(path))
            api.SetSourceResolution(300)
            texts.append(api.GetUTF8Text())
    return texts


def read_lines(model, paths, psm, jobs):
    """What tesseract reads on each line image with the model (a .traineddata path, or a
    language name of tesseract's own folder) in the page segmentation mode psm."""
    if model.endswith(".traineddata"):
        folder, language = os.path.dirname(os.path.abspath(model)), os.path.basename(model)[:-12]
    else:
        folder, language = tessdata_folder(), model
    parts = [paths[k::jobs] for k in range(jobs)]
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        answers = list(pool.map(_read_lines, [(folder, language, psm, part) for part in parts]))
    texts = [None] * len(paths)
    for k, answer in enumerate(answers):
        texts[k::jobs] = answer
    return texts
