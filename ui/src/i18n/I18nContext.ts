import { createContext } from "react";
import type { AppInfo, AppLocale } from "../api/types";
import type { LabelKey } from "./tibetanLabels";

export interface I18nValue {
  locale: AppLocale;
  /** The label of a key under the current locale, falling back to the Chinese default, then the key. */
  t: (key: LabelKey, chineseDefault?: string) => string;
  /** Saves a new locale through the back end and applies the locale its answer reports. */
  changeLocale: (locale: AppLocale) => Promise<AppInfo>;
}

export const I18nContext = createContext<I18nValue | null>(null);
