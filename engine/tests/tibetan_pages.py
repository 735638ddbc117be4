"""Generated Tibetan test pages with a known text.

Pages are drawn with Pillow (through libraqm, so that stacked letters are shaped) in Noto Serif
Tibetan at 300 dpi, in two styles:

- pecha: a wide landscape woodblock-style page with a double border, a left margin panel holding a
  short title and the folio number, and six long lines of running text;
- book: a portrait page with a bold title, a bold sub-heading and wrapped paragraphs.

Each generator answers the image and the text a perfect reader would give, in reading order.
The test suite and the benchmark in bench/ both use this module.
"""

import random
import unicodedata

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_REGULAR = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf"
FONT_BOLD = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Bold.ttf"
DPI = 300

# Sentences written for these tests: everyday prose about reading, the seasons, a village and a
# library, so that the pages hold a realistic mix of stacks, vowels and punctuation.
SENTENCES = [
    "ང་ཚོས་དཔེ་ཆ་འདི་ཀློག་པའི་སྐབས་སུ་ཡི་གེ་ཚང་མ་གསལ་པོར་མཐོང་ཐུབ་པ་བྱེད་དགོས།",
    "སློབ་ཕྲུག་རྣམས་ཀྱིས་ཉིན་རེ་བཞིན་དཔེ་ཀློག་བྱས་ནས་ཤེས་ཡོན་སྦྱང་།",
    "རི་བོའི་སྟེང་དུ་ཁ་བ་བབས་པས་ས་ཆ་ཡོངས་དཀར་པོར་གྱུར།",
    "དགུན་ཁའི་ནམ་གཤིས་གྲང་མོ་ཡིན་ཡང་མི་རྣམས་ཀྱི་སེམས་དྲོ་པོ་ཡོད།",
    "གཙང་པོའི་འགྲམ་དུ་ཞིང་པ་ཚོས་ནས་དང་གྲོ་བཏབ།",
    "དཔེ་མཛོད་ཁང་ནང་དུ་དཔེ་ཆ་རྙིང་པ་མང་པོ་ཉར་ཚགས་བྱས་ཡོད།",
    "མཁས་པ་རྣམས་ཀྱིས་བརྩམས་པའི་གཞུང་ལུགས་ལ་ཞིབ་འཇུག་བྱེད།",
    "ཡིག་འབྲུ་རེ་རེ་བཞིན་ཞིབ་ཚགས་ངང་བཤེར་ཞིབ་བྱས་ན་ནོར་འཁྲུལ་ཉུང་།",
    "ཉི་མ་ཤར་བའི་དུས་སུ་ཕྱུགས་རྫི་ཚོ་འབྲོག་ས་ལ་ཕྱིན།",
    "ཨ་མས་ཇ་དང་བག་ལེབ་གྲ་སྒྲིག་བྱས་ནས་བུ་ཕྲུག་ལ་སྟེར།",
    "ལོ་རྒྱུས་ཀྱི་ཡིག་ཚགས་རྣམས་སྲུང་སྐྱོབ་བྱ་རྒྱུ་ནི་འགན་འཁྲི་ཆེན་པོ་ཞིག་རེད།",
    "བཀྲ་ཤིས་བདེ་ལེགས་ཞུ་རྒྱུ་ཡིན་ལ་སྐུ་ཁམས་བཟང་པོ་ཡོང་བར་སྨོན།",
    "རླུང་འཚུབ་ཆེན་པོ་ལངས་པས་ཤིང་སྡོང་ཁ་ཤས་ཕབ་སོང་།",
    "གྲོང་གསེབ་ཀྱི་ལམ་ཁ་ན་མེ་ཏོག་སྣ་ཚོགས་ཁ་བྱེ་ཡོད།",
    "སྨན་པས་ནད་པ་ལ་སྨན་སྤྲད་ནས་ངལ་གསོ་བྱེད་དགོས་ཞེས་བཤད།",
    "ཚོང་ར་ནང་དུ་མི་མང་པོ་འདུས་ནས་ཟས་དང་གོས་ཉོ་ཚོང་བྱེད།",
    "བྱིས་པ་ཚོས་རྩེད་ཐང་དུ་རྩེད་མོ་རྩེ་བཞིན་དགའ་སྤྲོ་ཆེན་པོ་སྐྱེས།",
    "མཚོ་སྔོན་པོའི་ངོས་ལ་ཟླ་བའི་འོད་ཟེར་ཤར།",
    "དཔེ་དེབ་གསར་པ་འདི་པར་དུ་བསྐྲུན་ནས་ས་གནས་ཡོངས་སུ་ཁྱབ་སྤེལ་བྱས།",
    "རྒན་རབས་ཚོས་སྔ་མོའི་གཏམ་རྒྱུད་བཤད་ནས་གཞོན་སྐྱེས་ལ་སློབ་སྟོན་བྱེད།",
    "དཔྱིད་ཀའི་དུས་སུ་ས་ཞིང་རྣམས་སྔོ་ལྗང་དུ་གྱུར་ནས་བྱ་རྣམས་སྐད་སྙན་པོས་འཛེར།",
    "ལས་ཀ་ལེགས་པར་གྲུབ་པའི་རྗེས་སུ་ཚང་མས་མཉམ་དུ་ཞལ་ལག་མཆོད།",
]

TITLES = [
    ("དཔེ་ཆའི་ལོ་རྒྱུས།", "གྲོང་གསེབ་ཀྱི་དཔེ་མཛོད།"),
    ("ལོ་ཟླ་བཞིའི་གནས་ཚུལ།", "དགུན་ཁའི་ཉིན་མོ།"),
    ("ཡི་གེའི་རིག་པ།", "བཤེར་ཞིབ་ཀྱི་ལམ་ལུགས།"),
]

TIBETAN_DIGITS = "༠༡༢༣༤༥༦༧༨༩"


def tibetan_number(value):
    return "".join(TIBETAN_DIGITS[int(digit)] for digit in str(value))


def comparable(text):
    """The text as character error rates compare it: canonical decomposition, no white space."""
    return "".join(unicodedata.normalize("NFD", text).split())


def edit_distance(first, second):
    previous = list(range(len(second) + 1))
    for i, a in enumerate(first, 1):
        current = [i]
        for j, b in enumerate(second, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a != b)))
        previous = current
    return previous[-1]


def character_error_rate(recognised, truth):
    truth = comparable(truth)
    return edit_distance(comparable(recognised), truth) / max(len(truth), 1)


def running_text(seed, sentence_count):
    rng = random.Random(seed)
    return " ".join(rng.choice(SENTENCES) for _ in range(sentence_count))


def wrap(text, font, width):
    """Breaks text after a tsheg or a space so that each line fits in width pixels."""
    pieces = []
    piece = ""
    for char in text:
        piece += char
        if char in "་ ":
            pieces.append(piece)
            piece = ""
    if piece:
        pieces.append(piece)
    lines = []
    line = ""
    for piece in pieces:
        if line and font.getlength(line + piece.rstrip()) > width:
            lines.append(line.rstrip())
            line = piece.lstrip()
        else:
            line += piece
    if line.strip():
        lines.append(line.rstrip())
    return lines


def _age(image, rng, paper):
    """Paper tone, speckles and a slight blur and skew, as on a scan."""
    ink = rng.randrange(15, 45)
    toned = image.point(lambda value: int(ink + (paper - ink) * value / 255))
    draw = ImageDraw.Draw(toned)
    for _ in range(image.width * image.height // 40000):
        x, y = rng.randrange(image.width), rng.randrange(image.height)
        draw.point((x, y), fill=rng.randrange(60, 160))
    toned = toned.filter(ImageFilter.GaussianBlur(0.6))
    angle = rng.uniform(-0.4, 0.4)
    return toned.rotate(angle, resample=Image.BICUBIC, fillcolor=paper)


def pecha_page(seed, folio=1, width=4200, height=1000, lines=6):
    """A woodblock-style page: answers (grey image, known text in reading order)."""
    rng = random.Random(seed)
    font = ImageFont.truetype(FONT_REGULAR, 58)
    small = ImageFont.truetype(FONT_REGULAR, 40)
    image = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(image)
    # Double border, then the rule between the margin panel and the text.
    draw.rectangle([40, 40, width - 40, height - 40], outline=0, width=10)
    draw.rectangle([62, 62, width - 62, height - 62], outline=0, width=4)
    panel = 330
    draw.line([(panel, 62), (panel, height - 62)], fill=0, width=4)

    margin_title = rng.choice(["ཤེས་རབ།", "གཏམ་རྒྱུད།", "ལོ་རྒྱུས།"])
    margin_folio = tibetan_number(folio)
    draw.text((100, height // 2 - 80), margin_title, font=small, fill=0)
    draw.text((170, height // 2 + 10), margin_folio, font=small, fill=0)

    left, right = panel + 70, width - 130
    text = running_text(seed, 40)
    if folio == 1:
        text = "༄༅། །" + text
    text_lines = wrap(text, font, right - left)[:lines]
    pitch = (height - 240) // lines
    y = 120
    for line in text_lines:
        draw.text((left, y), line, font=font, fill=0)
        y += pitch
    truth = "\n".join([margin_title, margin_folio] + text_lines)
    return _age(image, rng, paper=rng.randrange(222, 240)), truth


def book_page(seed, width=1748, height=2480, paragraphs=3, columns=1):
    """A book page: answers (grey image, known text, list of (heading text, level)).

    With two columns, the title spans the page and the text runs down the left column first.
    """
    rng = random.Random(seed)
    title, subtitle = TITLES[seed % len(TITLES)]
    title_font = ImageFont.truetype(FONT_BOLD, 84)
    subtitle_font = ImageFont.truetype(FONT_BOLD, 64)
    body = ImageFont.truetype(FONT_REGULAR, 46 if columns == 1 else 40)
    pitch = 96 if columns == 1 else 84
    image = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(image)
    margin, gutter = 190, 90
    column_width = (width - 2 * margin - (columns - 1) * gutter) // columns
    y = 200
    draw.text(((width - title_font.getlength(title)) / 2, y), title, font=title_font, fill=0)
    top = y + 220
    parts = [title]
    headings = [(title, 1)]
    column, y = 0, top
    left = margin

    def room(needed):
        nonlocal column, y, left
        if y + needed <= height - 260:
            return True
        if column + 1 >= columns:
            return False
        column, y = column + 1, top
        left = margin + column * (column_width + gutter)
        return True

    for number in range(paragraphs * columns):
        if number == 1:
            if not room(190):
                break
            y += 40
            draw.text((left, y), subtitle, font=subtitle_font, fill=0)
            parts.append(subtitle)
            headings.append((subtitle, 2))
            y += 150
        lines = wrap(running_text(seed * 31 + number, 5 if columns == 1 else 3), body, column_width)
        for line in lines:
            if not room(pitch):
                break
            draw.text((left, y), line, font=body, fill=0)
            parts.append(line)
            y += pitch
        y += 60
    return _age(image, rng, paper=rng.randrange(238, 250)), "\n".join(parts), headings
