import type { AppLocale } from "../api/types";
import { tibetanLabels, type LabelKey } from "./tibetanLabels";

/**
 * The label of `key` under `locale`: under "bo" its Tibetan row when there is one; otherwise the
 * Chinese default when given; otherwise the key itself.
 */
export function translate(locale: AppLocale, key: LabelKey, chineseDefault?: string): string {
  if (locale === "bo" && Object.hasOwn(tibetanLabels, key)) {
    return tibetanLabels[key as keyof typeof tibetanLabels];
  }
  return chineseDefault ?? key;
}

/** Reads a locale word from an answer; anything but "bo" means Chinese. */
export function localeFrom(value: unknown): AppLocale {
  return value === "bo" ? "bo" : "zh";
}
