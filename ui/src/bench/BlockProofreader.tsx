import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { saveBlock } from "../api/commands";
import type { JobRecord, PageResult } from "../api/types";
import { errorText } from "../bridge/errors";
import { blockGroups, pageBlocks, parseHtmlTable, type ProofBlock } from "./blocks";
import { READ_ONLY_HINT } from "./benchModel";
import { DocTable } from "./DocTable";
import "./BlockProofreader.css";

export interface BlockProofreaderProps {
  job: JobRecord;
  page: PageResult;
  onSaved: (job: JobRecord) => void;
  onToast: (text: string) => void;
  activeBlock: string | null;
  onActiveBlock: (id: string | null) => void;
  /** True while an editor is open, whether or not its draft differs. */
  onDirtyChange: (dirty: boolean) => void;
  /** The blocks may be read but not opened for editing (the job is being recognised). */
  readOnly?: boolean;
  /** A block was opened for editing: the bench brings its box into view on the image. */
  onOpenBlock?: (id: string) => void;
}

/** The page's blocks, each corrected on its own and saved with `save_block`. */
export function BlockProofreader(props: BlockProofreaderProps) {
  const { job, page, onSaved, onToast, activeBlock, onActiveBlock, onDirtyChange, readOnly = false } = props;
  const blocks = pageBlocks(page);
  // The first line of each layout block after the first stands a little apart, as the blocks do in the page text.
  const groupStarts = new Set(blockGroups(blocks).slice(1).map((group) => group.key));
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const savingNow = useRef(false);
  const editor = useRef<HTMLDivElement>(null);

  const open = editing !== null;
  useEffect(() => {
    onDirtyChange(open);
  }, [open, onDirtyChange]);
  // Leaving for another tab drops an open editor without asking; it no longer holds anything.
  useEffect(() => () => onDirtyChange(false), [onDirtyChange]);
  // An editor opened low in the pane is brought up, so that its buttons are in view with it.
  useEffect(() => {
    if (editing !== null) editor.current?.scrollIntoView?.({ block: "nearest" });
  }, [editing]);
  // The bench has asked before it changes the page; the editor of the old page goes with it.
  useEffect(() => {
    setEditing(null);
    setDraft("");
  }, [page.index]);

  const edit = (block: ProofBlock) => {
    if (readOnly) return;
    setEditing(block.id);
    setDraft(block.text);
    onActiveBlock(block.id);
    props.onOpenBlock?.(block.id);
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
          <div key={block.id} className="block-editor" ref={editor}>
            <textarea
              className="textarea block-editor-text"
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
                title={readOnly ? READ_ONLY_HINT : "Ctrl+Enter"}
                disabled={saving || readOnly}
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
            className={`block-item tibetan${block.id === activeBlock ? " is-active" : ""}${groupStarts.has(block.id) ? " starts-group" : ""}${readOnly ? " is-read-only" : ""}`}
            // No tooltip while the line can be opened: it would stand over the line the user is about to
            // correct, and the pane's head already says that a click opens it.
            title={readOnly ? READ_ONLY_HINT : undefined}
            aria-disabled={readOnly || undefined}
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
