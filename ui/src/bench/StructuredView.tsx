import { blockKind, parseHtmlTable, type ProofBlock } from "./blocks";
import { DocTable } from "./DocTable";

export interface StructuredViewProps {
  blocks: ProofBlock[];
  activeBlock: string | null;
  onActiveBlock: (id: string | null) => void;
}

/** The page read as titles, paragraphs, tables and figures; nothing here is editable. */
export function StructuredView({ blocks, activeBlock, onActiveBlock }: StructuredViewProps) {
  if (blocks.length === 0) return <p className="muted bench-empty">本页没有结构化块</p>;
  return (
    <div className="md-view" lang="bo">
      {blocks.map((block) => {
        const kind = blockKind(block.type);
        return (
          <article
            key={block.id}
            data-block={block.id}
            className={`md-block md-${kind}${block.id === activeBlock ? " is-active" : ""}`}
            onPointerEnter={() => onActiveBlock(block.id)}
            onPointerLeave={() => onActiveBlock(null)}
            onClick={() => onActiveBlock(block.id)}
          >
            <BlockContent block={block} />
          </article>
        );
      })}
    </div>
  );
}

function BlockContent({ block }: { block: ProofBlock }) {
  const table = parseHtmlTable(block.text);
  if (table) return <DocTable rows={table} className="ocr-doc-table tibetan" />;
  const text = block.text.trim();
  switch (blockKind(block.type)) {
    case "title":
      return <h3 className="tibetan">{text || "（空标题）"}</h3>;
    case "table":
      return <pre className="tibetan">{text || "（空表）"}</pre>;
    case "figure":
      return <div className="md-figure">{text || "图"}</div>;
    case "text":
      return <p className="tibetan">{text || "（空段）"}</p>;
  }
}
