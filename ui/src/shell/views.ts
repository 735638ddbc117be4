import { BookOpen, Clock, Compass, Files, Settings2, type LucideIcon } from "lucide-react";
import type { LabelKey } from "../i18n/tibetanLabels";

export type EntryId = "tibetan" | "books";
export type ViewId = EntryId | "ebook" | "history" | "guide" | "settings";

export interface ViewDefinition {
  id: ViewId;
  /** Where the sidebar shows the link. */
  place: "recognize" | "workspace" | "footer";
  labelKey: LabelKey;
  label: string;
  icon: LucideIcon;
  /** The tooltip of the link; only the two recognition entries have one. */
  hint?: { key: LabelKey; text: string };
}

export const START_VIEW: ViewId = "tibetan";

/** The views of the page, in sidebar order. */
export const VIEWS: readonly ViewDefinition[] = [
  {
    id: "tibetan",
    place: "recognize",
    labelKey: "nav.tibetan",
    label: "木刻版（经版）",
    icon: Files,
    hint: { key: "nav.hint.tibetan", text: "藏文长条经页，逐框识别" },
  },
  {
    id: "books",
    place: "recognize",
    labelKey: "nav.books",
    label: "藏文书籍（混合排版）",
    icon: BookOpen,
    hint: { key: "nav.hint.books", text: "现代排版书籍，整页解析版面" },
  },
  { id: "ebook", place: "workspace", labelKey: "nav.ebook", label: "电子书", icon: BookOpen },
  { id: "history", place: "workspace", labelKey: "nav.history", label: "历史", icon: Clock },
  { id: "guide", place: "workspace", labelKey: "nav.guide", label: "指南", icon: Compass },
  { id: "settings", place: "footer", labelKey: "nav.settings", label: "设置", icon: Settings2 },
];

export function isEntry(view: ViewId): view is EntryId {
  return view === "tibetan" || view === "books";
}

export function viewsIn(place: ViewDefinition["place"]): ViewDefinition[] {
  return VIEWS.filter((view) => view.place === place);
}
