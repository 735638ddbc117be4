import { Fragment } from "react";
import { blockGroups, parseHtmlTable, type BlockGroup, type ProofBlock } from "./blocks";
import { DocTable } from "./DocTable";
import "./StructuredView.css";

export interface StructuredViewProps {
  blocks: ProofBlock[];
  activeBlock: string | null;
  onActiveBlock: (id: string | null) => void;
}

/**
 * The page read as titles, paragraphs, tables and figures, one article per layout block as recognition
 * found it; nothing here is editable. Every line inside keeps its own `data-block` marker, so the image
 * pane's boxes and the scrolling follow it line by line.
 */
export function StructuredView({ blocks, activeBlock, onActiveBlock }: StructuredViewProps) {
  if (blocks.length === 0) return <p className="muted bench-empty">本页没有结构化块</p>;
  return (
    <div className="md-view" lang="bo">
      {blockGroups(blocks).map((group) => {
        const active = group.blocks.some((block) => block.id === activeBlock);
        return (
          <article
            key={group.key}
            className={`md-block md-${group.kind}${active ? " is-active" : ""}`}
            onPointerLeave={() => onActiveBlock(null)}
          >
            <GroupContent group={group} activeBlock={activeBlock} onActiveBlock={onActiveBlock} />
          </article>
        );
      })}
    </div>
  );
}

interface GroupContentProps {
  group: BlockGroup;
  activeBlock: string | null;
  onActiveBlock: (id: string | null) => void;
}

const PLACEHOLDERS = { title: "（空标题）", table: "（空表）", figure: "图", text: "（空段）" } as const;

function GroupContent({ group, activeBlock, onActiveBlock }: GroupContentProps) {
  const marker = (block: ProofBlock) => ({
    "data-block": block.id,
    onPointerEnter: () => onActiveBlock(block.id),
    onClick: () => onActiveBlock(block.id),
  });
  const first = group.blocks[0];
  const table = group.blocks.length === 1 ? parseHtmlTable(first.text) : null;
  if (table) {
    return (
      <div {...marker(first)}>
        <DocTable rows={table} className="ocr-doc-table tibetan" />
      </div>
    );
  }
  // Blank lines are left out, as they are of the page text; the group's first line still carries a
  // marker, so an empty block keeps its place in the scrolling.
  const shown = group.blocks.filter((block) => block.text.trim() !== "");
  const lines =
    shown.length === 0 ? (
      <span {...marker(first)}>{PLACEHOLDERS[group.kind]}</span>
    ) : (
      shown.map((block, k) => (
        <Fragment key={block.id}>
          {k > 0 && <br />}
          <span {...marker(block)} className={shown.length > 1 && block.id === activeBlock ? "md-line is-active" : "md-line"}>
            {block.text.trim()}
          </span>
        </Fragment>
      ))
    );
  switch (group.kind) {
    case "title":
      return <h3 className="tibetan">{lines}</h3>;
    case "table":
      return <pre className="tibetan">{lines}</pre>;
    case "figure":
      return <div className="md-figure">{lines}</div>;
    case "text":
      return <p className="tibetan">{lines}</p>;
  }
}
