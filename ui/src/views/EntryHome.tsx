import { FileUp } from "lucide-react";
import { DropZone } from "../components/DropZone";
import type { EntryId } from "../shell/views";

const ENTRY_TEXTS: Record<EntryId, { title: string; lead: string; drop: string; note: string }> = {
  tibetan: {
    title: "木刻版（经版）",
    lead: "藏文长条经页，按版式切框后逐框识别。图片与 PDF 均可。",
    drop: "拖入经页图片或 PDF，可一次多个",
    note: "按 300 DPI 渲染，保留细小藏文字形",
  },
  books: {
    title: "藏文书籍（混合排版）",
    lead: "现代排版书籍，藏文优先，同时保留汉字与拉丁文。图片与 PDF 均可。",
    drop: "拖入书页图片或 PDF，可一次多个",
    note: "整页解析后按块校对，可对照原图高亮",
  },
};

const FILE_FILTERS = [{ name: "文档与图片", extensions: ["pdf", "jpg", "jpeg", "png", "tif", "tiff", "webp", "bmp"] }];

/**
 * The home of a recognition entry: its title and the drop zone. Submitting the files and the
 * proofreading bench belong to the entry workspace, which takes this place when it lands; until then
 * the entry says so when it is given files.
 */
export function EntryHome({ mode, onToast }: { mode: EntryId; onToast: (text: string) => void }) {
  const texts = ENTRY_TEXTS[mode];
  return (
    <div className="workspace-home">
      <header className="page-head">
        <div className="page-head-copy">
          <h1>{texts.title}</h1>
          <p className="muted">{texts.lead}</p>
        </div>
      </header>
      <DropZone
        multiple
        filters={FILE_FILTERS}
        onError={onToast}
        onFiles={(paths) => onToast(`已选择 ${paths.length} 个文件；识别入口尚未接入`)}
      >
        <span className="drop-icon" aria-hidden="true">
          <FileUp size={22} strokeWidth={1.7} />
        </span>
        <strong className="drop-title">{texts.drop}</strong>
        <span className="drop-note">{texts.note}</span>
      </DropZone>
    </div>
  );
}
