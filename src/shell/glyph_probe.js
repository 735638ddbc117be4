// Tells whether the Chinese and Tibetan characters on screen are drawn with a face
// that has them, or with the missing-glyph box of a page that found none.
//
// An expression: an async function of no arguments. The window's self-test runs it
// in the web view and the browser tests run it in Chromium.
//
// Every Chinese or Tibetan character of the visible text is drawn on a canvas with
// the font of the element that holds it, and so are two unassigned code points,
// which no face has. The unassigned ones show the box the engine falls back to; a
// character whose pixels are the same as theirs has no face either. Answers
// { references, checked: { han, tibetan }, missing: { han, tibetan },
// examples: [{ script, char, codePoint, text, font }] }: `references` is false when
// the two unassigned code points drew differently, so that nothing can be told;
// `checked` and `missing` count distinct characters of each script, looked at and
// drawn as boxes; `examples` shows the first few boxes and where they are.
async () => {
  const scripts = {
    han: /[\u3001-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff01-\uff60]/u,
    tibetan: /[\u0f00-\u0fff]/u,
  };
  const unassigned = ["\u0378", "\u0379"];
  const shownExamples = 12;

  // Faces declared by the page load when first used; load them all, so that none is
  // drawn with a stand-in while it is still on its way.
  await Promise.all([...document.fonts].map((face) => face.load().catch(() => null)));
  await document.fonts.ready;

  const canvas = document.createElement("canvas");
  canvas.width = 96;
  canvas.height = 72;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  const draw = (font, text) => {
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.font = font;
    context.fillStyle = "#000";
    context.fillText(text, 16, 52);
    return context.getImageData(0, 0, canvas.width, canvas.height).data;
  };
  const same = (a, b) => a.length === b.length && a.every((value, index) => value === b[index]);

  // The box of each font, drawn once.
  const boxes = new Map();
  let references = true;
  const boxOf = (font) => {
    if (!boxes.has(font)) {
      const [first, second] = unassigned.map((text) => draw(font, text));
      if (!same(first, second)) references = false;
      boxes.set(font, first);
    }
    return boxes.get(font);
  };

  const seen = new Set();
  const checked = { han: new Set(), tibetan: new Set() };
  const missing = { han: new Set(), tibetan: new Set() };
  const examples = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    if (!element || element.getClientRects().length === 0) continue;
    const style = getComputedStyle(element);
    if (style.visibility !== "visible" || style.display === "none") continue;
    // The size does not change which face draws a character; a large one shows more of it.
    const font = `${style.fontStyle} ${style.fontWeight} 40px ${style.fontFamily}`;
    for (const char of node.data) {
      const script = Object.keys(scripts).find((name) => scripts[name].test(char));
      if (!script || /\s/u.test(char)) continue;
      const key = `${font}\n${char}`;
      if (seen.has(key)) continue;
      seen.add(key);
      checked[script].add(char);
      if (!same(draw(font, char), boxOf(font))) continue;
      if (missing[script].has(char)) continue;
      missing[script].add(char);
      if (examples.length < shownExamples) {
        examples.push({
          script,
          char,
          codePoint: "U+" + char.codePointAt(0).toString(16).toUpperCase().padStart(4, "0"),
          text: node.data.trim().slice(0, 40),
          font: style.fontFamily,
        });
      }
    }
  }
  return {
    references,
    checked: { han: checked.han.size, tibetan: checked.tibetan.size },
    missing: { han: missing.han.size, tibetan: missing.tibetan.size },
    examples,
  };
}
