import type { ReactNode } from "react";
import { useI18n } from "./useI18n";

/** The container whose classes switch the fonts and line heights of the Tibetan interface. */
export function LocaleRoot({ children }: { children: ReactNode }) {
  const { locale } = useI18n();
  return (
    <div className={`locale-root locale-${locale}`} lang={locale}>
      {children}
    </div>
  );
}
