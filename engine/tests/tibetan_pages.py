"""Generated Tibetan test pages with a known text.

Pages are drawn with Pillow (through libraqm, so that stacked letters are shaped) at 300 dpi. Clean
pages, in Noto Serif Tibetan:

- pecha: a wide landscape woodblock-style page with a double border, a left margin panel holding a
  short title and the folio number, and six long lines of running text;
- book: a portrait page with a bold title, a bold sub-heading and wrapped paragraphs.

Pages that look like real prints (woodblock_page, modern_book_page, further down): worn woodblock
prints in DDC Uchen (or Noto Serif Tibetan) as scanned, and modern book pages with large type and
two columns.

Each generator answers the image and the text a perfect reader would give, in reading order.
The test suite and the benchmarks in bench/ use this module.
"""

import math
import random
import unicodedata

from PIL import Image, ImageDraw, ImageFilter, ImageFont, ImageMath, ImageOps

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


def _pieces(text):
    """The text cut after every tsheg and space: the places where a line may break."""
    pieces = []
    piece = ""
    for char in text:
        piece += char
        if char in "་ ":
            pieces.append(piece)
            piece = ""
    if piece:
        pieces.append(piece)
    return pieces


def wrap(text, font, width):
    """Breaks text after a tsheg or a space so that each line fits in width pixels."""
    pieces = _pieces(text)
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


# --- Pages that look like real prints -------------------------------------------------------
#
# Woodblock prints and modern books as they come from a scanner: the clean pages above are what
# the engine reads well; these carry what real scans carry. Every page is drawn from its seed
# alone (Python's random, never Pillow's own noise), so a seed names one page on every machine.

FONT_UCHEN = "/usr/share/fonts/truetype/tibetan/DDC_Uchen.ttf"

# Sentences in the manner of the classical texts printed from woodblocks, written for these tests.
CLASSICAL = [
    "དེ་ནས་བཅོམ་ལྡན་འདས་ཀྱིས་ཚེ་དང་ལྡན་པ་རབ་འབྱོར་ལ་འདི་སྐད་ཅེས་བཀའ་སྩལ་ཏོ།",
    "བྱང་ཆུབ་སེམས་དཔའ་སེམས་དཔའ་ཆེན་པོ་རྣམས་ཀྱིས་ཤེས་རབ་ཀྱི་ཕ་རོལ་ཏུ་ཕྱིན་པ་ལ་སློབ་པར་བྱའོ།",
    "ཆོས་ཐམས་ཅད་ནི་རང་བཞིན་གྱིས་སྟོང་པ་སྟེ་སྐྱེ་བ་མེད་པ་འགག་པ་མེད་པའོ།",
    "སངས་རྒྱས་དང་བྱང་ཆུབ་སེམས་དཔའ་ཐམས་ཅད་ལ་ཕྱག་འཚལ་ལོ།",
    "དགེ་སློང་སྟོང་ཉིས་བརྒྱ་ལྔ་བཅུའི་དགེ་སློང་གི་དགེ་འདུན་ཆེན་པོ་དང་ཐབས་གཅིག་ཏུ་བཞུགས་ཏེ།",
    "སེམས་ཅན་ཐམས་ཅད་བདེ་བ་དང་བདེ་བའི་རྒྱུ་དང་ལྡན་པར་གྱུར་ཅིག",
    "དེ་བཞིན་གཤེགས་པའི་ཡེ་ཤེས་ནི་བསམ་གྱིས་མི་ཁྱབ་པ་ཡིན་ནོ།",
    "རྒྱལ་པོའི་ཁབ་ན་བྱ་རྒོད་ཕུང་པོའི་རི་ལ་བཞུགས་སོ།",
    "ཚིག་དེ་སྐད་ཅེས་སྨྲས་པ་དང་འཁོར་དེ་དག་ཐམས་ཅད་ཡི་རངས་ཏེ་མངོན་པར་བསྟོད་དོ།",
    "གང་ཟག་གི་བདག་མེད་པ་དང་ཆོས་ཀྱི་བདག་མེད་པ་རྟོགས་པར་བྱ་བའི་ཕྱིར་རོ།",
    "ཡོན་ཏན་གྱི་གཞི་རྒྱ་ཆེན་པོ་བསྐྲུན་པར་བྱ་བ་ལ་བརྩོན་པར་བྱའོ།",
    "དཀོན་མཆོག་གསུམ་ལ་སྐྱབས་སུ་མཆིའོ། །བྱང་ཆུབ་ཏུ་སེམས་བསྐྱེད་པར་བགྱིའོ།",
    "འཇིག་རྟེན་གྱི་ཁམས་ཐམས་ཅད་འོད་ཀྱིས་ཁྱབ་པར་གྱུར་ཏོ།",
    "བསོད་ནམས་ཀྱི་ཚོགས་དང་ཡེ་ཤེས་ཀྱི་ཚོགས་རྫོགས་པར་བྱས་ནས་བླ་ན་མེད་པའི་བྱང་ཆུབ་ཐོབ་བོ།",
]

# Sanskrit lines in Tibetan letters, set in large type in modern books: tall stacks, long vowels.
MANTRAS = [
    "ༀ་མ་ཎི་པདྨེ་ཧཱུྃ།",
    "ན་མོ་རཏྣ་ཏྲ་ཡཱ་ཡ།",
    "ཏདྱ་ཐཱ། ༀ་ག་ཏེ་ག་ཏེ་པཱ་ར་ག་ཏེ་པཱ་ར་སཾ་ག་ཏེ་བོ་དྷི་སྭཱ་ཧཱ།",
    "ༀ་ཨཱཿ་ཧཱུྃ་བཛྲ་གུ་རུ་པདྨ་སིདྡྷི་ཧཱུྃ།",
    "ༀ་སྭ་བྷཱ་ཝ་ཤུདྡྷཿ་སརྦ་དྷརྨཱཿ་སྭ་བྷཱ་ཝ་ཤུདྡྷོ྅ཧཾ།",
    "ༀ་ཏཱ་རེ་ཏུཏྟཱ་རེ་ཏུ་རེ་སྭཱ་ཧཱ།",
]

MARGIN_TITLES = ["ཤེར་ཕྱིན།", "མདོ་སྡེ།", "འདུལ་བ།", "རྒྱུད།", "བཀའ་འབུམ།", "གསུང་འབུམ།"]
VOLUME_LETTERS = "ཀཁགངཅཆཇཉ"
ONES = ["", "གཅིག", "གཉིས", "གསུམ", "བཞི", "ལྔ", "དྲུག", "བདུན", "བརྒྱད", "དགུ"]
TENS = ["", "བཅུ", "ཉི་ཤུ", "སུམ་ཅུ", "བཞི་བཅུ", "ལྔ་བཅུ", "དྲུག་ཅུ", "བདུན་ཅུ", "བརྒྱད་ཅུ", "དགུ་བཅུ"]


def folio_in_words(number):
    """A folio number as the margins of woodblock pages spell it (1 to 99)."""
    tens, ones = divmod(number % 100, 10)
    if not tens:
        return ONES[ones]
    return TENS[tens] + ("་" + ONES[ones] if ones else "")


def classical_text(seed, sentence_count):
    rng = random.Random(seed)
    return " ".join(rng.choice(CLASSICAL) for _ in range(sentence_count))


def _smooth_field(rng, size, cells, low, high):
    """A smooth random field over size, from low to high: a small random grid scaled up."""
    columns, rows = cells
    small = Image.new("L", (columns, rows))
    small.putdata([rng.randrange(low, high + 1) for _ in range(columns * rows)])
    return small.resize(size, Image.BICUBIC)


def _grain(rng, size, spread):
    """Per-pixel noise around 128, spread levels either way."""
    noise = Image.frombytes("L", size, rng.randbytes(size[0] * size[1]))
    return noise.point(lambda value: 128 + (value - 128) * spread // 128)


def _wavy_rule(draw, rng, start, end, across, thickness, horizontal, broken):
    """A printed rule from start to end (along its direction) at across: wavy, of uneven
    thickness and, when broken, with gaps where the block has worn away."""
    step = 24
    wave = rng.uniform(1.0, 3.5)
    period = rng.uniform(400, 1400)
    phase = rng.uniform(0, 6.3)
    drift = 0.0
    previous = None
    position = start
    while position <= end:
        drift = max(-4.0, min(4.0, drift + rng.uniform(-0.8, 0.8)))
        offset = across + wave * math.sin(position / period * 6.283 + phase) + drift
        point = (position, offset) if horizontal else (offset, position)
        if previous is not None and not (broken and rng.random() < 0.06):
            width = max(1, int(round(thickness * rng.uniform(0.7, 1.25))))
            draw.line([previous, point], fill=0, width=width)
        previous = point
        position += step


def _justify(draw, x, y, text, font, width):
    """Draws text spread to fill width exactly, the extra space shared after every tsheg."""
    pieces = _pieces(text)
    natural = sum(font.getlength(piece) for piece in pieces)
    extra = (width - natural) / max(len(pieces) - 1, 1) if natural < width else 0.0
    extra = min(extra, font.size * 0.6)
    for piece in pieces:
        draw.text((x, y), piece, font=font, fill=0)
        x += font.getlength(piece) + extra


def _wear(ink, rng, area):
    """Worn woodblock ink on an ink layer (0 ink, 255 paper): rough stroke edges, strokes spread
    in some patches and thinned or broken in others, scratches and blots."""
    width, height = ink.size
    # Blurred, roughened by grain and cut again: the edges of the strokes turn ragged, thin
    # strokes break where the block wore, thick ones bleed where the ink was heavy.
    soft = ink.filter(ImageFilter.GaussianBlur(rng.uniform(1.0, 1.6)))
    bias = _smooth_field(rng, ink.size, (max(2, width // 250), max(2, height // 250)), 100, 180)
    grain = _grain(rng, ink.size, rng.randrange(40, 70))
    ink = ImageMath.eval("convert(((a + b - 128) > c) * 255, 'L')", a=soft, b=grain, c=bias)
    draw = ImageDraw.Draw(ink)
    x0, y0, x1, y1 = area
    for _ in range((x1 - x0) * (y1 - y0) // 1500):
        x, y = rng.randrange(x0, x1), rng.randrange(y0, y1)
        radius = rng.choice((1, 1, 2, 2, 3))
        draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=255)
    for _ in range((x1 - x0) * (y1 - y0) // 60000):
        x, y = rng.randrange(x0, x1), rng.randrange(y0, y1)
        length, angle = rng.uniform(8, 40), rng.uniform(0, 3.14)
        draw.line([(x, y), (x + length * math.cos(angle), y + length * math.sin(angle))],
                  fill=255, width=rng.choice((1, 2)))
    for _ in range(rng.randrange(6, 30)):
        x, y = rng.randrange(x0, x1), rng.randrange(y0, y1)
        rx, ry = rng.uniform(2, 9), rng.uniform(2, 7)
        draw.ellipse([x - rx, y - ry, x + rx, y + ry], fill=0)
    return ink


def _print_on_paper(ink, rng, paper, ink_tone):
    """Lays an ink layer on paper of uneven tone, with ink of uneven strength."""
    size = ink.size
    cells = (max(2, size[0] // 500), max(2, size[1] // 500))
    paper_tone = _smooth_field(rng, size, cells, paper - 14, min(255, paper + 6))
    strength = _smooth_field(rng, size, cells, 175, 255)
    coverage = ImageOps.invert(ink)
    dark = ImageMath.eval("convert(p - (p - t) * s / 255, 'L')", p=paper_tone, s=strength,
                          t=ink_tone)
    return Image.composite(dark, paper_tone, coverage)


def _show_through(page, rng, font, box, pitch, lines):
    """The text of the leaf's other side, faint and mirrored, as thin paper lets it show."""
    x0, y0, x1, y1 = box
    back = Image.new("L", (x1 - x0, y1 - y0), 255)
    draw = ImageDraw.Draw(back)
    text = wrap(classical_text(rng.randrange(1 << 30), 40), font, x1 - x0)
    for index, line in enumerate(text[:lines]):
        draw.text((0, index * pitch), line, font=font, fill=0)
    back = back.transpose(Image.Transpose.FLIP_LEFT_RIGHT).filter(ImageFilter.GaussianBlur(2))
    fade = rng.randrange(10, 26)
    shade = back.point(lambda value: 255 - (255 - value) * fade // 255)
    region = page.crop(box)
    page.paste(ImageMath.eval("convert(a * b / 255, 'L')", a=region, b=shade), box)


def _scanned(page, rng, paper, resolution=1.0):
    """Slight rotation and blur, sensor grain; resolution scales the page (a coarser scan)."""
    angle = rng.uniform(-0.7, 0.7)
    page = page.rotate(angle, resample=Image.BICUBIC, fillcolor=paper)
    if resolution != 1.0:
        page = page.resize((int(page.width * resolution), int(page.height * resolution)),
                           Image.LANCZOS)
    page = page.filter(ImageFilter.GaussianBlur(rng.uniform(0.6, 1.2)))
    grain = _grain(rng, page.size, rng.randrange(4, 12))
    return ImageMath.eval("convert(min(max(a + b - 128, 0), 255), 'L')", a=page, b=grain)


def _specks(draw, rng, size, count, tone):
    width, height = size
    for _ in range(count):
        x, y = rng.randrange(width), rng.randrange(height)
        radius = rng.choice((0.5, 1, 1, 1.5, 2, 3))
        draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=rng.randrange(*tone))


def woodblock_page(seed, folio=None):
    """A worn woodblock print as scanned: answers (grey image, known text in reading order, the
    lines of the main text).

    Lines set tightly in an Uchen face (vowel signs of a line reach down between the subjoined
    letters of the line above), inside a double frame of broken, wavy rules with a panel at the
    left (title, volume letter and folio in words) and often one at the right (the folio in
    figures, or an ornament that is no text); worn and uneven ink, blots, annotation marks,
    show-through, specks and a thin streak of ink at the leaf's edge; the leaf in a scan with wide
    margins, dark scan edges, slight rotation and blur, now and then at a coarser resolution.
    """
    rng = random.Random(seed * 7919 + 17)
    folio = folio or rng.randrange(2, 99)
    uchen = rng.random() < 0.75
    size = rng.randrange(48, 68)
    font = ImageFont.truetype(FONT_UCHEN if uchen else FONT_REGULAR, size)
    small = ImageFont.truetype(FONT_UCHEN if uchen else FONT_REGULAR, int(size * 0.8))
    # Tight setting: the rows between two lines hold the feet of one and the vowels of the next.
    pitch = int(size * (rng.uniform(1.22, 1.42) if uchen else rng.uniform(1.02, 1.18)))
    line_count = rng.choice((5, 6, 7, 7, 8))
    text_width = rng.randrange(2600, 3600)
    left_panel = rng.randrange(220, 340)
    right_panel = rng.randrange(160, 260) if rng.random() < 0.6 else 0
    rule_gap = rng.randrange(12, 22)  # between the outer and the inner rule
    padding = rng.randrange(24, 50)

    frame_width = 2 * rule_gap + left_panel + text_width + 2 * padding + right_panel
    frame_height = 2 * rule_gap + 2 * padding + line_count * pitch + size // 2
    leaf_margin = rng.randrange(40, 120)
    leaf = (frame_width + 2 * leaf_margin, frame_height + 2 * leaf_margin)
    # Scans with wide margins: the frame may take well under half of the image's height.
    canvas = (int(leaf[0] / rng.uniform(0.82, 0.96)), int(frame_height / rng.uniform(0.38, 0.7)))
    canvas = (max(canvas[0], leaf[0] + 40), max(canvas[1], leaf[1] + 40))
    ox = rng.randrange(20, canvas[0] - leaf[0] - 19)
    oy = rng.randrange(20, canvas[1] - leaf[1] - 19)

    ink = Image.new("L", canvas, 255)
    draw = ImageDraw.Draw(ink)
    fx0, fy0 = ox + leaf_margin, oy + leaf_margin
    fx1, fy1 = fx0 + frame_width, fy0 + frame_height
    outer, inner = rng.randrange(6, 13), rng.randrange(2, 5)
    for inset, thickness in ((0, outer), (rule_gap, inner)):
        _wavy_rule(draw, rng, fx0 + inset, fx1 - inset, fy0 + inset, thickness, True, True)
        _wavy_rule(draw, rng, fx0 + inset, fx1 - inset, fy1 - inset, thickness, True, True)
        _wavy_rule(draw, rng, fy0 + inset, fy1 - inset, fx0 + inset, thickness, False, True)
        _wavy_rule(draw, rng, fy0 + inset, fy1 - inset, fx1 - inset, thickness, False, True)
    top, bottom = fy0 + rule_gap, fy1 - rule_gap
    panel_x = fx0 + rule_gap + left_panel
    for offset in (0, rng.randrange(8, 14)):
        _wavy_rule(draw, rng, top, bottom, panel_x + offset, inner, False, True)
    text_x = panel_x + padding
    if right_panel:
        right_x = fx1 - rule_gap - right_panel
        for offset in (0, -rng.randrange(8, 14)):
            _wavy_rule(draw, rng, top, bottom, right_x + offset, inner, False, True)

    # The left panel: title over volume letter and folio in words, centred; the right panel:
    # the folio in figures, or a round ornament.
    margin_lines = [rng.choice(MARGIN_TITLES), VOLUME_LETTERS[seed % len(VOLUME_LETTERS)],
                    folio_in_words(folio)]
    panel_middle = fx0 + rule_gap + left_panel / 2
    y = (top + bottom) / 2 - len(margin_lines) * small.size * 0.75
    for line in margin_lines:
        draw.text((panel_middle - small.getlength(line) / 2, y), line, font=small, fill=0)
        y += small.size * 1.5
    right_lines = []
    if right_panel:
        right_middle = right_x + right_panel / 2
        if rng.random() < 0.5:
            right_lines = [tibetan_number(folio)]
            draw.text((right_middle - small.getlength(right_lines[0]) / 2, (top + bottom) / 2 - size / 2),
                      right_lines[0], font=small, fill=0)
        else:
            radius = min(right_panel, bottom - top) * 0.3
            cy = (top + bottom) / 2
            draw.ellipse([right_middle - radius, cy - radius, right_middle + radius, cy + radius],
                         outline=0, width=rng.randrange(3, 6))

    text = classical_text(seed, 60)
    if folio == 1 or rng.random() < 0.2:
        text = "༄༅། །" + text
    lines = wrap(text, font, text_width)[:line_count]
    y = top + padding - int(size * (0.05 if uchen else 0.3))
    for index, line in enumerate(lines):
        if index + 1 < len(lines):
            _justify(draw, text_x, y, line, font, text_width)
        else:
            draw.text((text_x, y), line, font=font, fill=0)
        y += pitch
    # Annotation marks a reader left between the lines: small circles and ticks, no text.
    for _ in range(rng.randrange(0, 4)):
        x = rng.randrange(text_x, text_x + text_width)
        y = top + padding + rng.randrange(line_count) * pitch + int(pitch * 0.9)
        if rng.random() < 0.5:
            draw.ellipse([x, y, x + 10, y + 10], outline=0, width=2)
        else:
            draw.line([(x, y), (x + 14, y - 8)], fill=0, width=2)
    # A thin dark streak, 3 to 5 pixels, along the top or the bottom edge of the leaf.
    if rng.random() < 0.7:
        streak_y = oy + rng.randrange(3, 10) if rng.random() < 0.5 else oy + leaf[1] - rng.randrange(8, 16)
        streak_x = ox + rng.randrange(0, leaf[0] // 3)
        draw.rectangle([streak_x, streak_y, streak_x + rng.randrange(leaf[0] // 4, leaf[0] * 2 // 3),
                        streak_y + rng.randrange(2, 5)], fill=0)

    ink = _wear(ink, rng, (fx0, fy0, fx1, fy1))
    paper = rng.randrange(205, 236)
    page = _print_on_paper(ink, rng, paper, rng.randrange(15, 60))
    _show_through(page, rng, font, (text_x, top + padding, text_x + text_width, bottom - padding),
                  pitch, line_count)

    # The scan: the leaf on a darker backing (often near black) with its edges, and dark bands
    # where the scanner's lid or the book's edge cast a shadow.
    backing = rng.randrange(15, 70) if rng.random() < 0.5 else rng.randrange(120, 190)
    scan = Image.new("L", canvas, backing)
    mask = Image.new("L", canvas, 0)
    leaf_box = [ox + rng.randrange(0, 8), oy + rng.randrange(0, 8),
                ox + leaf[0] - rng.randrange(0, 8), oy + leaf[1] - rng.randrange(0, 8)]
    ImageDraw.Draw(mask).rectangle(leaf_box, fill=255)
    scan.paste(page, (0, 0), mask)
    shade = ImageDraw.Draw(scan)
    for side in rng.sample(("left", "right", "top", "bottom"), rng.randrange(1, 4)):
        band = rng.randrange(12, 70)
        tone = rng.randrange(5, 50)
        w, h = canvas
        if side == "left":
            shade.polygon([(0, 0), (band + rng.randrange(-8, 9), 0), (band, h), (0, h)], fill=tone)
        elif side == "right":
            shade.polygon([(w, 0), (w - band, 0), (w - band + rng.randrange(-8, 9), h), (w, h)],
                          fill=tone)
        elif side == "top":
            shade.polygon([(0, 0), (w, 0), (w, band + rng.randrange(-8, 9)), (0, band)], fill=tone)
        else:
            shade.polygon([(0, h), (w, h), (w, h - band), (0, h - band + rng.randrange(-8, 9))],
                          fill=tone)
    _specks(shade, rng, canvas, canvas[0] * canvas[1] // 20000, (20, 140))
    truth = "\n".join(margin_lines + lines + right_lines)
    return _scanned(scan, rng, backing, rng.choice((1.0, 1.0, rng.uniform(0.6, 0.9)))), truth, lines


def modern_book_page(seed, columns=1):
    """A page of a modern printed book as scanned: answers (grey image, known text, headings).

    A running head over a rule, a title in large bold type, body text in one or two columns, and
    in one column Sanskrit lines set centred in large type between the paragraphs; the folio at
    the foot. Printed cleanly, scanned with paper tone, slight rotation, blur and specks. The
    headings are the title alone (level 1).
    """
    rng = random.Random(seed * 104729 + 3)
    width, height = 1748 + rng.randrange(0, 300), 2480 + rng.randrange(0, 300)
    image = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(image)
    body_size = rng.randrange(38, 46) if columns == 1 else rng.randrange(34, 40)
    body = ImageFont.truetype(FONT_REGULAR, body_size)
    large = ImageFont.truetype(FONT_REGULAR, rng.randrange(64, 84))
    title_font = ImageFont.truetype(FONT_BOLD, rng.randrange(80, 100))
    head_font = ImageFont.truetype(FONT_REGULAR, 32)
    margin, gutter = rng.randrange(150, 230), 90
    pitch = int(body_size * rng.uniform(1.9, 2.2))
    parts = []

    title, _ = TITLES[seed % len(TITLES)]
    running_head = rng.choice(MARGIN_TITLES)
    draw.text(((width - head_font.getlength(running_head)) / 2, 130), running_head, font=head_font,
              fill=0)
    parts.append(running_head)
    draw.line([(margin, 200), (width - margin, 200)], fill=0, width=3)
    y = 290
    draw.text(((width - title_font.getlength(title)) / 2, y), title, font=title_font, fill=0)
    parts.append(title)
    y += int(title_font.size * 2.3)

    foot = height - 240
    column_width = (width - 2 * margin - (columns - 1) * gutter) // columns
    column, left, top = 0, margin, y
    number = 0
    while True:
        if columns == 1 and number % 2 == 1:
            mantra = MANTRAS[(seed + number) % len(MANTRAS)]
            if large.getlength(mantra) > column_width:
                mantra = mantra.split("། ")[-1]
            if y + large.size * 2.6 > foot:
                break
            y += int(large.size * 0.5)
            draw.text(((width - large.getlength(mantra)) / 2, y), mantra, font=large, fill=0)
            parts.append(mantra)
            y += int(large.size * 2.1)
        lines = wrap(running_text(seed * 13 + number, 3), body, column_width)
        full = False
        for line in lines:
            if y + pitch > foot:
                if column + 1 >= columns:
                    full = True
                    break
                column, y = column + 1, top
                left = margin + column * (column_width + gutter)
            draw.text((left, y), line, font=body, fill=0)
            parts.append(line)
            y += pitch
        if full:
            break
        y += pitch // 2
        number += 1
    folio = tibetan_number(rng.randrange(2, 400))
    draw.text(((width - head_font.getlength(folio)) / 2, height - 170), folio, font=head_font, fill=0)
    parts.append(folio)

    paper = rng.randrange(225, 248)
    page = _print_on_paper(image, rng, paper, rng.randrange(15, 40))
    _specks(ImageDraw.Draw(page), rng, page.size, page.width * page.height // 60000, (60, 160))
    return _scanned(page, rng, paper), "\n".join(parts), [(title, 1)]


def ragged_page(seed, width=1748, height=2480):
    """A single-column book page whose lines end raggedly: answers (grey image, known text).

    Verse set flush left: most lines end before the middle of the page, and two hold a second
    phrase after a wide space, which starts right of the middle; so the blank stretch down the
    middle is no gutter between two columns. A paragraph of full lines follows.
    """
    rng = random.Random(seed * 7 + 5)
    body = ImageFont.truetype(FONT_REGULAR, 46)
    title_font = ImageFont.truetype(FONT_BOLD, 80)
    image = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(image)
    margin, pitch = 190, 96
    title = TITLES[seed % len(TITLES)][0]
    draw.text(((width - title_font.getlength(title)) / 2, 200), title, font=title_font, fill=0)
    parts = [title]
    y = 420
    middle = width // 2
    syllables = _pieces(running_text(seed * 17 + 3, 30).replace(" ", ""))
    wide_lines = {3, 7}
    for number in range(11):
        line = ""
        while True:
            piece = syllables.pop(0)
            if margin + body.getlength(line + piece) > middle - 60 - rng.randrange(0, 300):
                break
            line += piece
        line = line.rstrip("་") + "།"
        draw.text((margin, y), line, font=body, fill=0)
        if number in wide_lines:
            phrase = ""
            while margin + body.getlength(phrase + syllables[0]) < width - 2 * margin - middle:
                phrase += syllables.pop(0)
            phrase = phrase.rstrip("་") + "།"
            draw.text((middle + 80, y), phrase, font=body, fill=0)
            line += " " + phrase
        parts.append(line)
        y += pitch
    y += pitch // 2
    for line in wrap(running_text(seed * 29 + 1, 4), body, width - 2 * margin)[:6]:
        draw.text((margin, y), line, font=body, fill=0)
        parts.append(line)
        y += pitch
    return _age(image, rng, paper=rng.randrange(238, 250)), "\n".join(parts)


def heavy_page(seed, lines=8, size=40, pitch=1.1, spread=5):
    """A heavily inked woodblock page without a frame: answers (grey image, known text).

    Uchen set so tightly that the feet of one line reach down among the vowel signs of the next,
    and the ink spread (every stroke thickened by spread pixels) until the head strokes are as
    thick as a quarter of the line pitch and the rows between two lines hold as much ink as the
    bodies of the letters.
    """
    rng = random.Random(seed * 31 + 7)
    font = ImageFont.truetype(FONT_UCHEN, size)
    step = int(size * pitch)
    width = 2200
    image = Image.new("L", (width, 2 * 60 + lines * step + size), 255)
    draw = ImageDraw.Draw(image)
    text_lines = wrap(classical_text(seed, 40), font, width - 240)[:lines]
    for number, line in enumerate(text_lines):
        _justify(draw, 120, 60 + number * step, line, font, width - 240)
    image = image.filter(ImageFilter.MinFilter(spread))
    return _age(image, rng, paper=rng.randrange(200, 225)), "\n".join(text_lines)


def bare_edge_page(seed, lines=6):
    """A woodblock page scanned without its frame, tight against the image's edges: answers
    (grey image, known text).

    No frame holds the text; a dark strip of the scanner's backing runs along part of the image's
    top edge, the leaf's edge casts a shadow down the left side, and specks of dust lie beyond the
    text on both sides.
    """
    rng = random.Random(seed * 13 + 1)
    font = ImageFont.truetype(FONT_UCHEN, 44)
    step = int(44 * 1.3)
    width, height = 2000, 140 + lines * step + 60
    image = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(image)
    text_lines = wrap(classical_text(seed + 100, 40), font, width - 360)[:lines]
    for number, line in enumerate(text_lines):
        _justify(draw, 180, 100 + number * step, line, font, width - 360)
    strip = rng.randrange(200, 500)
    draw.rectangle([strip, 0, strip + rng.randrange(250, 380), rng.randrange(12, 18)], fill=20)
    draw.rectangle([0, 0, rng.randrange(6, 12), height], fill=40)
    for _ in range(30):
        x = rng.choice((rng.randrange(15, 150), rng.randrange(width - 150, width - 4)))
        y = rng.randrange(20, height - 4)
        draw.ellipse([x, y, x + rng.randrange(2, 5), y + rng.randrange(2, 5)], fill=30)
    return _age(image, rng, paper=rng.randrange(215, 235)), "\n".join(text_lines)
