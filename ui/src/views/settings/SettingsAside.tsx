import { BookOpen, Monitor } from "lucide-react";
import { useI18n } from "../../i18n/useI18n";

/** The dark column beside the cards: what the page is for, and that settings stay on this device. */
export function SettingsAside() {
  const { t } = useI18n();
  return (
    <aside className="settings-aside">
      <span className="settings-aside-mark" aria-hidden="true">
        <BookOpen size={20} strokeWidth={1.7} />
      </span>
      <h2>{t("settings.asideTitle", "藏文数字化，从容而准确。")}</h2>
      <p>{t("settings.asideBody", "你的文件与识别结果保存在本机。这里可以调整界面语言、批次页数和本地存储位置。")}</p>
      <p className="settings-aside-note">
        <Monitor size={14} strokeWidth={1.8} aria-hidden="true" />
        {t("settings.localOnly", "设置保存在这台设备上")}
      </p>
    </aside>
  );
}
