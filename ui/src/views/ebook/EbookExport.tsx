import { BookMarked, FolderOpen } from "lucide-react";
import { EBOOK_FORMATS, exportButtonText, type EbookFormat } from "./ebookModel";

export interface EbookExportProps {
  title: string;
  onTitleChange: (title: string) => void;
  format: EbookFormat;
  onFormatChange: (id: EbookFormat["id"]) => void;
  done: boolean;
  exporting: boolean;
  lastExportPath: string | null;
  onExport: () => void;
  onOpenExport: () => void;
}

/** Step 4: the ebook's title and format, and the export of the finished job. */
export function EbookExport(props: EbookExportProps) {
  const { title, onTitleChange, format, onFormatChange, done, exporting, lastExportPath, onExport, onOpenExport } = props;
  return (
    <section className="card ebook-export">
      <h2>4. 导出电子书</h2>
      <label className="ebook-title">
        <span>书名</span>
        <input
          type="text"
          placeholder="阅读器里显示的书名"
          value={title}
          onChange={(event) => onTitleChange(event.target.value)}
        />
      </label>
      <div className="ebook-formats" role="radiogroup" aria-label="导出格式">
        {EBOOK_FORMATS.map((entry) => (
          <label key={entry.id} className={format.id === entry.id ? "is-on" : undefined}>
            <input
              type="radio"
              name="ebook-format"
              value={entry.id}
              checked={format.id === entry.id}
              onChange={() => onFormatChange(entry.id)}
            />
            <strong>{entry.label}</strong>
            <span className="muted">{entry.hint}</span>
          </label>
        ))}
      </div>
      <div className="ebook-actions">
        <button
          type="button"
          className="btn btn-primary"
          disabled={!done || exporting}
          onClick={onExport}
        >
          <BookMarked size={14} strokeWidth={1.9} aria-hidden="true" />
          {exportButtonText(done, exporting, format)}
        </button>
        {lastExportPath && (
          <button type="button" className="btn" onClick={onOpenExport}>
            <FolderOpen size={14} strokeWidth={1.9} aria-hidden="true" />
            打开所在文件夹
          </button>
        )}
      </div>
      <p className="muted ebook-note">EPUB 内嵌藏文字体。双层 PDF 保留原页图并加上可检索文字。未完成的任务不能导出。</p>
    </section>
  );
}
