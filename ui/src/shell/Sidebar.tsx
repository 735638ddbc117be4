import { Sparkles } from "lucide-react";
import { useI18n } from "../i18n/useI18n";
import { viewsIn, type ViewDefinition, type ViewId } from "./views";
import "./Sidebar.css";

interface SidebarProps {
  view: ViewId;
  onNavigate: (view: ViewId) => void;
  /** The update hint's text, when a newer version is available. */
  updateHint: string | null;
}

function SidebarLink({ definition, current, onNavigate }: { definition: ViewDefinition; current: boolean; onNavigate: (view: ViewId) => void }) {
  const { t } = useI18n();
  const Icon = definition.icon;
  return (
    <button
      type="button"
      className={current ? "sidebar-link active" : "sidebar-link"}
      aria-current={current ? "page" : undefined}
      title={definition.hint ? t(definition.hint.key, definition.hint.text) : undefined}
      onClick={() => onNavigate(definition.id)}
    >
      <Icon size={17} strokeWidth={1.8} aria-hidden="true" />
      <span>{t(definition.labelKey, definition.label)}</span>
    </button>
  );
}

function LinkList({ place, label, view, onNavigate }: { place: "recognize" | "workspace"; label: string; view: ViewId; onNavigate: (view: ViewId) => void }) {
  return (
    <ul className="sidebar-nav" aria-label={label}>
      {viewsIn(place).map((definition) => (
        <li key={definition.id}>
          <SidebarLink definition={definition} current={definition.id === view} onNavigate={onNavigate} />
        </li>
      ))}
    </ul>
  );
}

export function Sidebar({ view, onNavigate, updateHint }: SidebarProps) {
  const { t } = useI18n();
  const workspace = t("nav.library", "工作区");
  return (
    <nav className="sidebar" aria-label={t("nav.primary", "主导航")}>
      <div className="nav-section-label">{t("nav.recognize", "识别")}</div>
      <LinkList place="recognize" label={t("nav.pipeline", "识别入口")} view={view} onNavigate={onNavigate} />
      <div className="nav-section-label nav-section-spaced">{workspace}</div>
      <LinkList place="workspace" label={workspace} view={view} onNavigate={onNavigate} />
      <div className="sidebar-footer">
        <p className="local-note">
          <Sparkles size={15} strokeWidth={1.8} aria-hidden="true" />
          <span>{t("brand.local", "本机 tesseract 藏文识别 · 文件留在本地")}</span>
        </p>
        {updateHint && (
          <button type="button" className="update-hint" onClick={() => onNavigate("settings")}>
            {updateHint}
          </button>
        )}
        {viewsIn("footer").map((definition) => (
          <SidebarLink key={definition.id} definition={definition} current={definition.id === view} onNavigate={onNavigate} />
        ))}
      </div>
    </nav>
  );
}
