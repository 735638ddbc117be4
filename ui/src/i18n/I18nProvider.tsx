import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { appInfo, setLocale } from "../api/commands";
import type { AppInfo, AppLocale } from "../api/types";
import { I18nContext, type I18nValue } from "./I18nContext";
import { localeFrom, translate } from "./translate";
import type { LabelKey } from "./tibetanLabels";

/** Marks the document with the locale so assistive technology and the style sheet follow it. */
function applyLocaleToDocument(locale: AppLocale): void {
  const root = document.documentElement;
  root.lang = locale;
  root.dataset.locale = locale;
}

/**
 * Holds the interface locale for the whole page. It starts in Chinese and takes the saved locale from
 * `app_info` once at start; a failure there leaves the page in Chinese without a word.
 */
export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<AppLocale>("zh");
  // Once the user has changed the locale, a late answer of the start-up `app_info` must not undo it.
  const changedByUser = useRef(false);

  const apply = useCallback((next: AppLocale) => {
    setLocaleState(next);
    applyLocaleToDocument(next);
  }, []);

  useEffect(() => {
    let live = true;
    appInfo().then(
      (info) => {
        if (live && !changedByUser.current) apply(localeFrom(info?.locale));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [apply]);

  const changeLocale = useCallback(
    async (requested: AppLocale): Promise<AppInfo> => {
      const info = await setLocale(requested);
      changedByUser.current = true;
      // The back end's answer decides, not the request.
      apply(localeFrom(info?.locale));
      return info;
    },
    [apply],
  );

  const value = useMemo<I18nValue>(
    () => ({
      locale,
      t: (key: LabelKey, chineseDefault?: string) => translate(locale, key, chineseDefault),
      changeLocale,
    }),
    [locale, changeLocale],
  );

  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}
