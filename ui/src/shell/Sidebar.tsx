import { ArrowUpCircle, PanelLeftClose, PanelLeftOpen, Sparkles } from "lucide-react";
import { useI18n } from "../i18n/useI18n";
import { viewsIn, type ViewDefinition, type ViewId } from "./views";
import "./Sidebar.css";

interface SidebarProps {
  view: ViewId;
  onNavigate: (view: ViewId) => void;
  /** The update hint's text, when a newer version is available. */
  updateHint: string | null;
  /** Only the icons show; each link's label is its tooltip and its accessible name. */
  collapsed: boolean;
  onToggle: () => void;
}

function SidebarLink({ definition, current, collapsed, onNavigate }: { definition: ViewDefinition; current: boolean; collapsed: boolean; onNavigate: (view: ViewId) => void }) {
  const { t } = useI18n();
  const Icon = definition.icon;
  const label = t(definition.labelKey, definition.label);
  const hint = definition.hint ? t(definition.hint.key, definition.hint.text) : undefined;
  return (
    <button
      type="button"
      className={current ? "sidebar-link active" : "sidebar-link"}
      aria-current={current ? "page" : undefined}
      title={collapsed ? (hint ? `${label}：${hint}` : label) : hint}
      onClick={() => onNavigate(definition.id)}
    >
      <Icon size={17} strokeWidth={1.8} aria-hidden="true" />
      <span className={collapsed ? "sr-only" : undefined}>{label}</span>
    </button>
  );
}

function LinkList({ place, label, view, collapsed, onNavigate }: { place: "recognize" | "workspace"; label: string; view: ViewId; collapsed: boolean; onNavigate: (view: ViewId) => void }) {
  return (
    <ul className="sidebar-nav" aria-label={label}>
      {viewsIn(place).map((definition) => (
        <li key={definition.id}>
          <SidebarLink definition={definition} current={definition.id === view} collapsed={collapsed} onNavigate={onNavigate} />
        </li>
      ))}
    </ul>
  );
}

/** The views, the note on local recognition and the update hint; it folds to a column of icons. */
export function Sidebar({ view, onNavigate, updateHint, collapsed, onToggle }: SidebarProps) {
  const { t } = useI18n();
  const workspace = t("nav.library", "工作区");
  const toggleLabel = collapsed ? t("nav.expand", "展开侧栏") : t("nav.collapse", "收起侧栏");
  const ToggleIcon = collapsed ? PanelLeftOpen : PanelLeftClose;
  return (
    <nav className={collapsed ? "sidebar is-collapsed" : "sidebar"} aria-label={t("nav.primary", "主导航")}>
      <button type="button" className="sidebar-toggle" aria-expanded={!collapsed} aria-label={toggleLabel} title={toggleLabel} onClick={onToggle}>
        <ToggleIcon size={16} strokeWidth={1.8} aria-hidden="true" />
      </button>
      <div className={collapsed ? "nav-section-label sr-only" : "nav-section-label"}>{t("nav.recognize", "识别")}</div>
      <LinkList place="recognize" label={t("nav.pipeline", "识别入口")} view={view} collapsed={collapsed} onNavigate={onNavigate} />
      <div className={collapsed ? "nav-section-label nav-section-spaced sr-only" : "nav-section-label nav-section-spaced"}>{workspace}</div>
      {collapsed && <hr className="sidebar-rule" aria-hidden="true" />}
      <LinkList place="workspace" label={workspace} view={view} collapsed={collapsed} onNavigate={onNavigate} />
      <div className="sidebar-footer">
        {!collapsed && (
          <p className="local-note">
            <Sparkles size={15} strokeWidth={1.8} aria-hidden="true" />
            <span>{t("brand.local", "本机 tesseract 藏文识别 · 文件留在本地")}</span>
          </p>
        )}
        {updateHint && (
          <button
            type="button"
            className={collapsed ? "update-hint is-icon" : "update-hint"}
            title={collapsed ? updateHint : undefined}
            onClick={() => onNavigate("settings")}
          >
            {collapsed ? <ArrowUpCircle size={17} strokeWidth={1.8} aria-hidden="true" /> : null}
            <span className={collapsed ? "sr-only" : undefined}>{updateHint}</span>
          </button>
        )}
        {viewsIn("footer").map((definition) => (
          <SidebarLink key={definition.id} definition={definition} current={definition.id === view} collapsed={collapsed} onNavigate={onNavigate} />
        ))}
      </div>
    </nav>
  );
}
