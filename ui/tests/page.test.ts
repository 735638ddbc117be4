import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { build } from "vite";
import { SYSTEM_FONTS, copySystemFonts } from "../build/systemFonts";

const uiDir = fileURLToPath(new URL("..", import.meta.url));

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

describe("the page never turns data into markup", () => {
  test.each(["dangerouslySetInnerHTML", "innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "createContextualFragment", "eval("])(
    "no source file uses %s",
    (needle) => {
      const users = sourceFiles(join(uiDir, "src")).filter((file) => readFileSync(file, "utf8").includes(needle));
      expect(users).toEqual([]);
    },
  );
});

describe("system fonts", () => {
  test("a missing font fails with its path and the package to install", () => {
    const folder = mkdtempSync(join(tmpdir(), "kelpa-fonts-"));
    const failure = copySystemFonts(folder, [
      { source: "/nonexistent/Uchen.ttf", target: "Uchen.ttf", debianPackage: "fonts-example-uchen" },
    ]);
    expect(failure).toContain("/nonexistent/Uchen.ttf");
    expect(failure).toContain("apt-get install fonts-example-uchen");
    expect(readdirSync(folder)).toEqual([]);
    rmSync(folder, { recursive: true });
  });
});

// Builds the real bundle into a scratch folder: what the program will embed.
describe("the built bundle", () => {
  const outDir = mkdtempSync(join(tmpdir(), "kelpa-ui-dist-"));
  let html = "";
  let assets: string[] = [];

  beforeAll(async () => {
    await build({ root: uiDir, logLevel: "silent", mode: "production", build: { outDir, emptyOutDir: true } });
    html = readFileSync(join(outDir, "index.html"), "utf8");
    assets = readdirSync(join(outDir, "assets"));
  }, 60_000);

  afterAll(() => rmSync(outDir, { recursive: true, force: true }));

  test("index.html loads one module script and one style sheet from /assets/, and nothing inline", () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"/);
    expect(scripts[0][1]).toMatch(/src="\/assets\/index-[\w-]+\.js"/);
    expect(scripts[0][2].trim()).toBe("");
    expect(html).toMatch(/<link rel="stylesheet"[^>]* href="\/assets\/index-[\w-]+\.css"/);
    expect(html).not.toMatch(/<style\b/);
    expect(html).not.toMatch(/\sstyle=/);
    expect(html).not.toMatch(/\son[a-z]+=/i);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html).toMatch(/<title>Kelpa OCR<\/title>/);
    expect(html).toMatch(/<html lang="zh-CN">/);
  });

  test("the content security policy allows only the page's own origin and data URLs for images and fonts", () => {
    const policy = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html)?.[1];
    expect(policy).toBeDefined();
    const directives = Object.fromEntries(
      policy!.split(";").map((part) => {
        const [name, ...sources] = part.trim().split(/\s+/);
        return [name, sources];
      }),
    );
    expect(directives["default-src"]).toEqual(["'self'"]);
    expect(directives["script-src"]).toEqual(["'self'"]);
    expect(directives["style-src"]).toEqual(["'self'"]);
    expect(directives["img-src"]).toEqual(["'self'", "data:"]);
    expect(directives["font-src"]).toEqual(["'self'", "data:"]);
    expect(directives["connect-src"]).toEqual(["'self'"]);
    expect(directives["object-src"]).toEqual(["'none'"]);
    expect(policy).not.toMatch(/unsafe-|\*|https?:/);
  });

  test("assets are content-hashed: script, style sheet, logo and the two Tibetan fonts", () => {
    const hashed = (stem: string, ext: string) => assets.filter((name) => new RegExp(`^${stem}-[\\w-]{8}\\.${ext}$`).test(name));
    expect(hashed("index", "js")).toHaveLength(1);
    expect(hashed("index", "css")).toHaveLength(1);
    expect(hashed("logo", "png")).toHaveLength(1);
    for (const font of SYSTEM_FONTS) {
      const stem = font.target.replace(/\.ttf$/, "");
      const [file] = hashed(stem, "ttf");
      expect(file, font.target).toBeDefined();
      expect(readFileSync(join(outDir, "assets", file)).equals(readFileSync(font.source))).toBe(true);
    }
    expect(assets).toHaveLength(5);
  });

  test("the style sheet names both embedded faces under the family names the pages use", () => {
    const css = readFileSync(join(outDir, "assets", assets.find((name) => name.endsWith(".css"))!), "utf8");
    expect(css).toMatch(/font-family:\s*"?Noto Sans Tibetan"?;[^}]*src:\s*url\("?\/assets\/NotoSerifTibetan-Regular-/);
    expect(css).toMatch(/font-family:\s*"?Uchen Sarchen"?;[^}]*src:\s*url\("?\/assets\/DDC-Uchen-/);
    expect(existsSync(join(outDir, "index.html"))).toBe(true);
  });
});
