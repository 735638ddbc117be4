// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import {
  defaultPechaOptions,
  layoutPechaLines,
  linesPerSide,
  measurePechaWidth,
  pechaSourceText,
  preparePechaText,
  readStartFolio,
  sideCaption,
  sideLabel,
  splitGraphemes,
  tibetanFolioLabel,
  type PechaOptions,
} from "../src/pecha/pechaLayout";
import { buildPechaPrintHtml, isBase64, leafHeightMm, pechaFileName } from "../src/pecha/pechaPrint";
import { escapeMarkup, pechaSideHeight, pechaSideSvg } from "../src/pecha/pechaSide";

const options = (change: Partial<PechaOptions> = {}): PechaOptions => ({ ...defaultPechaOptions(), ...change });
const KA = "ཀ";
const SYLLABLE = "ཀ་"; // 2 graphemes, 38 units

describe("width measure", () => {
  test.each([
    ["", 0],
    [" ", 6],
    ["\t", 6],
    ["\u3000", 6],
    ["\u00a0", 6],
    [KA, 19],
    ["སྒྲུ", 19], // one stacked grapheme
    ["་", 19],
    ["།", 19],
    ["༡", 19],
    ["a", 13],
    ["中", 13],
    ["e\u0301", 13], // a letter and its combining accent are one grapheme
    ["a ཀ", 38],
    [KA.repeat(54), 1026],
  ])("%j is %i units wide", (text, width) => {
    expect(measurePechaWidth(text)).toBe(width);
  });

  test("graphemes keep Tibetan stacks whole", () => {
    expect(splitGraphemes("བསྒྲུབས་")).toEqual(["བ", "སྒྲུ", "བ", "ས", "་"]);
  });
});

describe("the text a pecha is set from", () => {
  const line = (text: string, kind = "text", block = "r2b1") => ({ id: text, text, tag: kind, kind, block });

  test("leaves out what recognition read in the source sheets' margin panels", () => {
    const pages = [
      { text: "ཤེས་རབ།\n༡\n\nཀ་ཁ།\nག་ང།", lines: [line("ཤེས་རབ།", "margin", "r1b1"), line("༡", "margin", "r1b1"), line("ཀ་ཁ།"), line("ག་ང།")] },
      { text: "ཤེས་རབ།\n༢\n\nཅ་ཆ།", lines: [line("ཤེས་རབ།", "margin", "r1b1"), line("༢", "margin", "r1b1"), line("ཅ་ཆ།")] },
    ];
    expect(pechaSourceText(pages)).toBe("ཀ་ཁ།\nག་ང།\n\nཅ་ཆ།");
    // Run on for the layout: the source folio numbers no longer stick to the body text.
    expect(preparePechaText(pechaSourceText(pages))).toBe("ཀ་ཁ།ག་ང།ཅ་ཆ།");
  });

  test.each([
    ["a page without line elements gives its page text", [{ text: " ཀ་ཁ། ", lines: [] }], "ཀ་ཁ།"],
    ["a page whose lines are not a list gives its page text", [{ text: "ཀ", lines: null }], "ཀ"],
    ["a margin told by its tag alone is left out as well", [{ text: "", lines: [{ id: "l1", text: "༡", tag: "margin" }, line("ཀ")] }], "ཀ"],
    ["blank pages and pages of margins only give nothing", [{ text: " ", lines: [] }, { text: "༣", lines: [line("༣", "margin")] }, { text: "ཁ", lines: [] }], "ཁ"],
    ["elements that are no lines are skipped", [{ text: "", lines: ["x", null, { id: "l1", text: 3 }, line("ག")] }], "ག"],
  ])("%s", (_label, pages, text) => {
    expect(pechaSourceText(pages)).toBe(text);
  });
});

describe("text preparation", () => {
  test.each([
    ["ཀ་\nཁ་", "ཀ་ཁ་"],
    ["ཀ་  \r\n\t ཁ", "ཀ་ཁ"],
    ["page one།\n\npage two", "page one།page two"],
    ["ཀ\rཁ", "ཀ\rཁ"],
    ["ཀ \r \nཁ", "ཀ \rཁ"],
  ])("%j runs on as %j", (text, prepared) => {
    expect(preparePechaText(text)).toBe(prepared);
  });
});

describe("line breaking and sides", () => {
  const lines = (text: string) => layoutPechaLines(text, 8).flat();

  test.each(["", "   ", " \r \t "])("%j gives no sides", (text) => {
    expect(layoutPechaLines(text, 6)).toEqual([]);
  });

  test.each<[string, string, string[]]>([
    ["a token longer than a line breaks between graphemes", KA.repeat(60), [KA.repeat(54), KA.repeat(6)]],
    ["a syllable that does not fit goes whole to the next line", SYLLABLE.repeat(28), [SYLLABLE.repeat(27), SYLLABLE]],
    ["a shad moves with its syllable", SYLLABLE.repeat(27) + "ཁ།", [SYLLABLE.repeat(27), "ཁ།"]],
    [
      "trailing spaces count: without them the syllable would fit",
      SYLLABLE.repeat(26) + "ཁ་  ག",
      [SYLLABLE.repeat(26), "ཁ་  ག"],
    ],
    [
      "spaces that end a line are trimmed, leading ones stay",
      SYLLABLE.repeat(26) + "ཁ་ ག",
      [SYLLABLE.repeat(26) + "ཁ་", "ག"],
    ],
    ["a lone carriage return starts a new line, an empty one too", "ཀ\r\r ཁ", ["ཀ", "", " ཁ"]],
    ["white space other than space and tab is dropped", "ཀ\u3000ཁ", ["ཀཁ"]],
  ])("%s", (_, text, expected) => {
    expect(lines(text)).toEqual(expected);
  });

  test("no line is wider than 1032 units", () => {
    const text = Array.from({ length: 400 }, (_, i) => ["བསྒྲུབས་", "ཀ་", "ཤེས་རབ། ", "abc "][i % 4]).join("");
    const broken = lines(text);
    expect(broken.length).toBeGreaterThan(5);
    for (const line of broken) expect(measurePechaWidth(line)).toBeLessThanOrEqual(1032);
    expect(broken.join("").replace(/\s/g, "")).toBe(text.replace(/\s/g, ""));
  });

  test("13 lines with 6 per side give sides of 6, 6 and 1", () => {
    const text = Array.from({ length: 13 }, (_, i) => `ཀ${i}`).join("\r");
    const sides = layoutPechaLines(text, 6);
    expect(sides.map((side) => side.length)).toEqual([6, 6, 1]);
    expect(sides[2]).toEqual(["ཀ12"]);
  });

  test.each([
    [4, 4],
    [4.4, 4],
    [4.5, 5],
    [8, 8],
    [3, 4],
    [9, 8],
    [-2, 4],
    [0, 6],
    [Number.NaN, 6],
  ])("%d lines per side are taken as %i", (asked, used) => {
    expect(linesPerSide(asked)).toBe(used);
  });
});

describe("folio labels and captions", () => {
  test.each([
    [1, "", "༡"],
    [10, "ཀa", "ཀ༡༠"],
    [9999, "", "༩༩༩༩"],
    [12.9, "", "༡༢"],
    [0, "", "༡"],
    [-3, "ཀ", "ཀ༡"],
    [Number.NaN, "", "༡"],
    [Number.POSITIVE_INFINITY, "", "༡"],
    [5, "ཀཁགངཅ", "ཀཁགང༥"],
    [7, "\u0f72\u0f74", "༧"],
    [3, "ཀ ཁ", "ཀཁ༣"],
  ])("%d with prefix %j is %j", (n, prefix, label) => {
    expect(tibetanFolioLabel(n, prefix)).toBe(label);
  });

  test("every side has its own number while captions count leaves of two sides", () => {
    const start = { startFolio: 1, prefix: "" };
    expect([0, 1, 2].map((i) => sideLabel(i, start))).toEqual(["༡", "༢", "༣"]);
    expect([0, 1, 2].map((i) => sideCaption(i, 1))).toEqual(["第 1 叶 · 正面", "第 1 叶 · 反面", "第 2 叶 · 正面"]);
    expect(sideCaption(3, 10)).toBe("第 11 叶 · 反面");
  });

  test.each([
    ["", 1],
    ["abc", 1],
    ["0", 1],
    ["-5", 1],
    ["42", 42],
    ["12.7", 12],
    ["10000", 9999],
  ])("start folio typed as %j is %i", (typed, folio) => {
    expect(readStartFolio(typed)).toBe(folio);
  });
});

describe("escaping", () => {
  test.each([
    ["a & b", "a &amp; b"],
    ["<script>", "&lt;script&gt;"],
    [`"x" 'y'`, "&quot;x&quot; &#39;y&#39;"],
    ["&amp;", "&amp;amp;"],
    ["ཀ་ཁ།", "ཀ་ཁ།"],
  ])("%j is written %j", (text, escaped) => {
    expect(escapeMarkup(text)).toBe(escaped);
  });
});

const parseSvg = (markup: string) => new DOMParser().parseFromString(markup, "image/svg+xml").documentElement;

describe("a side as SVG", () => {
  test.each([
    [4, 260],
    [5, 302],
    [6, 344],
    [7, 386],
    [8, 428],
  ])("%i lines per side make a side %i units high", (count, height) => {
    expect(pechaSideHeight(count)).toBe(height);
    const svg = parseSvg(pechaSideSvg(["ཀ"], 0, options({ linesPerPage: count })));
    expect(svg.getAttribute("viewBox")).toBe(`0 0 1200 ${height}`);
    expect(svg.querySelectorAll("rect")[1].getAttribute("height")).toBe(String(height - 48));
    expect(svg.querySelector("path")?.getAttribute("d")).toBe(`M74 30v${height - 60}M1126 30v${height - 60}`);
  });

  test("the drawing: white sheet, frames, rules, lines at their places and the label in both margins", () => {
    const svg = parseSvg(pechaSideSvg(["ཀ་ཁ་", " ག་"], 2, options({ startFolio: 10, prefix: "ཀ" })));
    expect(svg.namespaceURI).toBe("http://www.w3.org/2000/svg");
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.getAttribute("aria-label")).toBe("Pecha ཀ༡༢");
    expect(svg.hasAttribute("width") || svg.hasAttribute("height")).toBe(false);
    const texts = [...svg.querySelectorAll("text")];
    expect(texts.map((text) => [text.getAttribute("x"), text.getAttribute("y"), text.textContent])).toEqual([
      ["84", "63", "ཀ་ཁ་"],
      ["84", "105", " ག་"],
      ["51", "172", "ཀ༡༢"],
      ["1148", "172", "ཀ༡༢"],
    ]);
    expect(texts[2].getAttribute("transform")).toBe("rotate(90 51 172)");
    expect(texts[0].getAttribute("font-size")).toBe("22");
    expect(texts[3].getAttribute("font-size")).toBe("14");
    expect(svg.querySelector("g g")?.getAttribute("font-family")).toBe("PechaTibetan, serif");
  });

  test("mirroring flips everything but the white sheet", () => {
    const plain = parseSvg(pechaSideSvg(["ཀ"], 0, options()));
    const mirrored = parseSvg(pechaSideSvg(["ཀ"], 0, options({ mirror: true })));
    expect(plain.querySelector("g")?.hasAttribute("transform")).toBe(false);
    expect(mirrored.querySelector("g")?.getAttribute("transform")).toBe("translate(1200 0) scale(-1 1)");
    expect(mirrored.firstElementChild?.tagName).toBe("rect");
    expect(mirrored.firstElementChild?.hasAttribute("transform")).toBe(false);
  });

  test("a line holding markup stays one text element with that text", () => {
    const line = `<a href="x">&amp;</a>'`;
    const svg = parseSvg(pechaSideSvg([line], 0, options()));
    expect(svg.querySelector("parsererror")).toBeNull();
    expect(svg.querySelector("a")).toBeNull();
    expect(svg.querySelector("text")?.textContent).toBe(line);
  });
});

const FONT = btoa("not really a font");
const parseHtml = (html: string) => new DOMParser().parseFromString(html, "text/html");

describe("the print file", () => {
  test.each([
    [4, 61],
    [5, 70],
    [6, 80],
    [7, 90],
    [8, 100],
  ])("a leaf with %i lines is 280 × %i mm", (count, height) => {
    expect(leafHeightMm(count)).toBe(height);
    const html = buildPechaPrintHtml([["ཀ"]], "t", options({ linesPerPage: count }), FONT);
    expect(html).toContain(`@page { size: 280mm ${height}mm; margin: 0; }`);
    expect(html).toContain(`height: ${height}mm;`);
    expect(html).toContain(`自定义纸张：280 × ${height} mm；缩放 100%；关闭页眉页脚。`);
  });

  test("one leaf per side, the font embedded, the tools bar, and a title that stays text", () => {
    const title = `a<b>&"c'.pdf`;
    const sides = [["ཀ་ཁ་"], ["ག་"], ["<i>ང</i>"]];
    const html = buildPechaPrintHtml(sides, title, options(), FONT);
    expect(html.startsWith("<!doctype html>")).toBe(true);
    expect(html).toContain(`src: url("data:font/ttf;base64,${FONT}") format("truetype"); font-display: block;`);
    const doc = parseHtml(html);
    expect(doc.documentElement.lang).toBe("bo");
    expect(doc.title).toBe(`${title} · Pecha`);
    expect(doc.querySelector("b, i, script")).toBeNull();
    expect(doc.querySelector(".tools")?.firstElementChild?.textContent).toBe(`${title} · 3 叶面 · 正向印刷`);
    expect(doc.querySelector(".tools button")?.textContent).toBe("打印 / 保存 PDF");
    const leaves = [...doc.querySelectorAll("body > section.leaf")];
    expect(leaves.map((leaf) => leaf.querySelector("svg text")?.textContent)).toEqual(["ཀ་ཁ་", "ག་", "<i>ང</i>"]);
    expect(leaves.map((leaf) => leaf.querySelector("svg")?.getAttribute("aria-label"))).toEqual(["Pecha ༡", "Pecha ༢", "Pecha ༣"]);
  });

  test("the tools bar names the mirrored form", () => {
    const doc = parseHtml(buildPechaPrintHtml([["ཀ"]], "t", options({ mirror: true }), FONT));
    expect(doc.querySelector(".tools")?.firstElementChild?.textContent).toBe("t · 1 叶面 · 镜像制版");
    expect(doc.querySelector("section.leaf g")?.getAttribute("transform")).toBe("translate(1200 0) scale(-1 1)");
  });

  test("a font that is not Base64 never reaches the file", () => {
    expect(() => buildPechaPrintHtml([["ཀ"]], "t", options(), `AAAA") }</style><script>alert(1)</script>`)).toThrow(
      "藏文字体数据无效",
    );
  });

  test.each([
    ["", true],
    ["QUJD", true],
    ["QUI=", true],
    ["QQ==", true],
    ["QQ=", false],
    ["QUJD\n", false],
    ["QU JD", false],
    ["QUJD<", false],
  ])("%j is Base64: %s", (text, valid) => {
    expect(isBase64(text)).toBe(valid);
  });

  test.each([
    ["scan.final.pdf", "scan.final-pecha.html"],
    ["pecha.pdf", "pecha-pecha.html"],
    [".pdf", "kelpa-pecha.html"],
    ["notes.", "notes-pecha.html"],
    ["dpe", "dpe-pecha.html"],
  ])("%j is printed as %j", (name, file) => {
    expect(pechaFileName(name)).toBe(file);
  });
});
