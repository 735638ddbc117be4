import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import type { Plugin } from "vite";

/** A font the style sheet embeds, taken from the system's font package at build time. */
export interface SystemFont {
  /** Where the Debian package installs it. */
  source: string;
  /** The file name inside the project's generated font folder, which the style sheet refers to. */
  target: string;
  /** The Debian package that provides it, named in the failure message. */
  debianPackage: string;
}

export const SYSTEM_FONTS: SystemFont[] = [
  {
    source: "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf",
    target: "NotoSerifTibetan-Regular.ttf",
    debianPackage: "fonts-noto-core",
  },
  {
    source: "/usr/share/fonts/truetype/tibetan/DDC_Uchen.ttf",
    target: "DDC-Uchen.ttf",
    debianPackage: "fonts-ddc-uchen",
  },
];

function sameFile(a: string, b: string): boolean {
  if (!existsSync(b)) return false;
  if (statSync(a).size !== statSync(b).size) return false;
  return readFileSync(a).equals(readFileSync(b));
}

/** Copies the fonts into `folder`; answers the failure text when one is missing. */
export function copySystemFonts(folder: string, fonts: SystemFont[] = SYSTEM_FONTS): string | null {
  const missing = fonts.filter((font) => !existsSync(font.source));
  if (missing.length > 0) {
    const lines = missing.map((font) => `  ${font.source} (Debian package ${font.debianPackage})`);
    return (
      "The Tibetan fonts the interface embeds are not installed:\n" +
      lines.join("\n") +
      "\nInstall them with scripts/bootstrap.sh or: apt-get install " +
      [...new Set(missing.map((font) => font.debianPackage))].join(" ")
    );
  }
  mkdirSync(folder, { recursive: true });
  for (const font of fonts) {
    const target = join(folder, font.target);
    if (!sameFile(font.source, target)) {
      mkdirSync(dirname(target), { recursive: true });
      // Copy, then rename into place, so a build running at the same time never reads half a font.
      const partial = `${target}.${process.pid}.partial`;
      copyFileSync(font.source, partial);
      renameSync(partial, target);
    }
  }
  return null;
}

/**
 * Puts the two Tibetan fonts where the style sheet expects them before anything is compiled. The font
 * files are not kept in the repository: they come from the system's font packages on every build.
 */
export function systemFonts(folder: string): Plugin {
  return {
    name: "kelpa-system-fonts",
    // Unit tests compile no style sheet and need no fonts.
    apply: (_config, env) => env.mode !== "test",
    buildStart() {
      const failure = copySystemFonts(folder);
      if (failure) this.error(failure);
    },
  };
}
