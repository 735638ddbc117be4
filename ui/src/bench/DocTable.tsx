import type { TableForm } from "./blocks";
import "./DocTable.css";

/** A recognised table, every cell drawn as text. */
export function DocTable({ rows, className = "ocr-doc-table" }: { rows: TableForm; className?: string }) {
  return (
    <div className="doc-table-scroll">
      <table className={className}>
        <tbody>
          {rows.map((cells, r) => (
            <tr key={r}>
              {cells.map((cell, c) => (
                <td key={c}>{cell}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
