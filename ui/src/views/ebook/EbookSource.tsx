import { FileText } from "lucide-react";
import type { OcrMode } from "../../api/types";
import { DropZone } from "../../components/DropZone";
import { EBOOK_MODES, PDF_FILTERS } from "./ebookModel";

export interface EbookSourceProps {
  recognitionMode: OcrMode;
  onModeChange: (mode: OcrMode) => void;
  disabled: boolean;
  onFiles: (paths: string[]) => void;
  onError: (text: string) => void;
}

/** Step 1: how the PDF is to be recognised, and the drop zone that takes it. */
export function EbookSource({ recognitionMode, onModeChange, disabled, onFiles, onError }: EbookSourceProps) {
  return (
    <section className="card ebook-source">
      <h2>1. 放入 PDF</h2>
      <div className="ebook-modes" role="radiogroup" aria-label="识别方式">
        {EBOOK_MODES.map((mode) => (
          <label key={mode.id} className={recognitionMode === mode.id ? "is-on" : undefined}>
            <input
              type="radio"
              name="ebook-mode"
              value={mode.id}
              checked={recognitionMode === mode.id}
              onChange={() => onModeChange(mode.id)}
            />
            <strong>{mode.word}</strong>
            <span className="muted">{mode.hint}</span>
          </label>
        ))}
      </div>
      <DropZone onFiles={onFiles} filters={PDF_FILTERS} disabled={disabled} onError={onError}>
        <span className="round-icon" aria-hidden="true">
          <FileText size={20} strokeWidth={1.8} />
        </span>
        <span className="drop-title">把 PDF 拖到这里，或点选文件</span>
        <span className="muted drop-note">一次一份。识别在本机完成。</span>
      </DropZone>
    </section>
  );
}
