import { isActiveState } from "../api/jobState";
import type { PageResult } from "../api/types";
import "./PageTextEditor.css";

export interface PageTextEditorProps {
  page: PageResult;
  /** The job is queued or running: its unfinished pages are still to be recognised. */
  jobActive: boolean;
  draft: string;
  /** The text may be read but not changed (the job is being recognised). */
  readOnly?: boolean;
  onChange: (text: string) => void;
  onBlur: () => void;
}

/** The whole-page text of a page without blocks. */
export function PageTextEditor({ page, jobActive, draft, readOnly = false, onChange, onBlur }: PageTextEditorProps) {
  if (isActiveState(page.state)) {
    // A cancelled or failed job leaves its unfinished pages as they were; nothing recognises them now.
    return <p className="muted bench-empty centered">{jobActive ? "本页识别中…" : "本页未识别"}</p>;
  }
  if (page.state === "failed") return <p className="fail-text bench-empty">{page.error || "本页识别失败"}</p>;
  return (
    <textarea
      className="textarea bench-page-text"
      lang="bo"
      spellCheck={false}
      aria-label={`第 ${page.index} 页识别文本`}
      value={draft}
      readOnly={readOnly}
      onChange={(event) => onChange(event.target.value)}
      onBlur={onBlur}
    />
  );
}
