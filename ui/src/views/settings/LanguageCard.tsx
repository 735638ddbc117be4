import { Languages } from "lucide-react";
import type { AppLocale } from "../../api/types";
import { useI18n } from "../../i18n/useI18n";

export interface LanguageCardProps {
  busy: boolean;
  onChoose: (locale: AppLocale) => void;
}

/** The interface language: Chinese or Tibetan, as two radio options. */
export function LanguageCard({ busy, onChoose }: LanguageCardProps) {
  const { locale, t } = useI18n();
  const options = [
    { id: "zh", code: "中", name: t("settings.chinese", "简体中文") },
    { id: "bo", code: "བོ", name: t("settings.tibetan", "བོད་ཡིག") },
  ] as const;
  return (
    <section className="settings-card settings-language-card">
      <div className="settings-card-heading">
        <span className="settings-icon" aria-hidden="true">
          <Languages size={18} strokeWidth={1.8} />
        </span>
        <div>
          <strong>{t("settings.language", "界面语言")}</strong>
          <p>{t("settings.languageHint", "选择最适合你的工作语言，应用会立即更新并记住选择。")}</p>
        </div>
      </div>
      <div className="language-switcher" role="radiogroup" aria-label={t("settings.language", "界面语言")}>
        {options.map((option) => (
          <button
            key={option.id}
            type="button"
            role="radio"
            aria-checked={locale === option.id}
            className={locale === option.id ? "language-option selected" : "language-option"}
            disabled={busy}
            onClick={() => onChoose(option.id)}
          >
            <span className="language-code" lang={option.id}>
              {option.code}
            </span>
            <span>{option.name}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
