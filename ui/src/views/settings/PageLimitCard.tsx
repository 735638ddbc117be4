import type { Ref } from "react";
import { Save, SlidersHorizontal } from "lucide-react";
import { useI18n } from "../../i18n/useI18n";

export interface PageLimitCardProps {
  text: string;
  busy: boolean;
  fieldRef: Ref<HTMLInputElement>;
  onChange: (text: string) => void;
  onSave: () => void;
}

/** The page limit of new jobs; an empty field is no limit. */
export function PageLimitCard({ text, busy, fieldRef, onChange, onSave }: PageLimitCardProps) {
  const { t } = useI18n();
  return (
    <section className="settings-card">
      <strong>
        <SlidersHorizontal size={16} strokeWidth={1.9} aria-hidden="true" />
        {t("settings.pageLimit", "单个任务页数限制")}
      </strong>
      <p>{t("settings.unlimited", "留空表示不限制页数。")}</p>
      {/* The page checks the number itself and says what is wrong; the browser's own check would stay silent. */}
      <form
        className="settings-limit-row"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          onSave();
        }}
      >
        <input
          ref={fieldRef}
          className="settings-limit-input"
          type="number"
          min={1}
          step={1}
          inputMode="numeric"
          aria-label={t("settings.pageLimit", "单个任务最大页数")}
          placeholder={t("settings.noLimit", "不限")}
          value={text}
          onChange={(event) => onChange(event.target.value)}
        />
        <button type="submit" className="btn btn-primary settings-save" disabled={busy}>
          <Save size={14} strokeWidth={1.9} aria-hidden="true" />
          {t("settings.save", "保存")}
        </button>
      </form>
    </section>
  );
}
