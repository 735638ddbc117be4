import type { AppInfo } from "../../api/types";
import { useI18n } from "../../i18n/useI18n";

/** The folders and the engine the back end uses, as app_info reports them. */
export function PathsCard({ info }: { info: AppInfo | null }) {
  const { t } = useI18n();
  const groups: { title: string; rows: [string, string | null | undefined][] }[] = [
    {
      title: t("settings.currentPath", "当前路径"),
      rows: [
        [t("settings.tasks", "任务"), info?.jobsDir],
        [t("settings.books", "书库"), info?.booksDir],
        [t("settings.file", "设置文件"), info?.settingsPath],
      ],
    },
    {
      title: t("settings.engine", "引擎"),
      rows: [
        [t("settings.version", "版本"), info?.version],
        [t("settings.python", "Python"), info?.python],
        [t("settings.engineDir", "引擎目录"), info?.engineDir],
        [t("settings.models", "模型目录"), info?.modelsDir],
      ],
    },
  ];
  return (
    <section className="settings-card settings-details-card">
      {groups.map((group) => (
        <div key={group.title} className="settings-details-group">
          <h2>{group.title}</h2>
          {group.rows.map(([label, value]) => (
            <p key={label}>
              <span>{label}</span>
              <code>{value || "—"}</code>
            </p>
          ))}
        </div>
      ))}
    </section>
  );
}
