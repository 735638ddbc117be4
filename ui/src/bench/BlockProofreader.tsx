import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { saveBlock } from "../api/commands";
import type { JobRecord, PageResult } from "../api/types";
import { errorText } from "../bridge/errors";
import { pageBlocks, parseHtmlTable, type ProofBlock } from "./blocks";
import { DocTable } from "./DocTable";

export interface BlockProofreaderProps {
  job: JobRecord;
  page: PageResult;
  onSaved: (job: JobRecord) => void;
  onToast: (text: string) => void;
  activeBlock: string | null;
  onActiveBlock: (id: string | null) => void;
  /** True while an editor is open, whether or not its draft differs. */
  onDirtyChange: (dirty: boolean) => void;
}

/** The page's blocks, each corrected on its own and saved with `save_block`. */
export function BlockProofreader({ job, page, onSaved, onToast, activeBlock, onActiveBlock, onDirtyChange }: BlockProofreaderProps) {
  const blocks = pageBlocks(page);
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const savingNow = useRef(false);

  const open = editing !== null;
  useEffect(() => {
    onDirtyChange(open);
  }, [open, onDirtyChange]);
  // Leaving for another tab drops an open editor without asking; it no longer holds anything.
  useEffect(() => () => onDirtyChange(false), [onDirtyChange]);
  // The bench has asked before it changes the page; the editor of the old page goes with it.
  useEffect(() => {
    setEditing(null);
    setDraft("");
  }, [page.index]);

  const edit = (block: ProofBlock) => {
    setEditing(block.id);
    setDraft(block.text);
    onActiveBlock(block.id);
  };
  const cancel = () => {
    setEditing(null);
    setDraft("");
    onActiveBlock(null);
  };
  const save = async (block: ProofBlock) => {
    if (savingNow.current) return;
    if (draft === block.text) {
      cancel();
      return;
    }
    savingNow.current = true;
    setSaving(true);
    try {
      onSaved(await saveBlock(job.id, page.index, block.id, draft));
      onToast("已保存");
      cancel();
    } catch (error) {
      onToast(`保存失败：${errorText(error)}`);
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>, block: ProofBlock) => {
    // An input method uses Enter and Escape to finish or drop its composition.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    if (event.key === "Escape") {
      event.preventDefault();
      cancel();
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void save(block);
    }
  };

  return (
    <div className="block-list">
      {blocks.map((block) =>
        block.id === editing ? (
          <div key={block.id} className="block-editor">
            <textarea
              className="textarea"
              lang="bo"
              spellCheck={false}
              autoFocus
              aria-label={`第 ${page.index} 页第 ${block.order + 1} 块`}
              value={draft}
              onChange={(event) => setDraft(event.target.value)}
              onKeyDown={(event) => onKeyDown(event, block)}
            />
            <div className="block-editor-actions">
              <button type="button" className="btn" disabled={saving} onClick={cancel}>
                取消
              </button>
              <button
                type="button"
                className="btn btn-primary"
                title="Ctrl+Enter"
                disabled={saving}
                onClick={() => void save(block)}
              >
                {saving ? "保存中…" : "保存"}
              </button>
            </div>
          </div>
        ) : (
          <button
            key={block.id}
            type="button"
            data-block={block.id}
            className={`block-item tibetan${block.id === activeBlock ? " is-active" : ""}`}
            title={`${block.type} · 点击修改`}
            onPointerEnter={() => onActiveBlock(block.id)}
            onPointerLeave={() => onActiveBlock(null)}
            onClick={() => edit(block)}
          >
            <BlockFace block={block} />
          </button>
        ),
      )}
    </div>
  );
}

function BlockFace({ block }: { block: ProofBlock }) {
  const table = parseHtmlTable(block.text);
  if (table) return <DocTable rows={table} />;
  const text = block.text.trim();
  return text ? <>{text}</> : <span className="muted">（空块，点击输入）</span>;
}
