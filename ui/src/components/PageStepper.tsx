import type { ReactNode } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";

export interface PageStepperProps {
  /** The page the buttons step from, 1-based. */
  page: number;
  count: number;
  onPage: (page: number) => void;
  /** What stands between the buttons: "page / count". */
  position: ReactNode;
  positionClassName: string;
}

/** "上一页", the position and "下一页" as small buttons; neither steps past an end. */
export function PageStepper({ page, count, onPage, position, positionClassName }: PageStepperProps) {
  return (
    <>
      <button type="button" className="btn btn-small" disabled={page <= 1} onClick={() => onPage(Math.max(1, page - 1))}>
        <ChevronLeft size={13} strokeWidth={2} aria-hidden="true" />
        上一页
      </button>
      <span className={positionClassName}>{position}</span>
      <button type="button" className="btn btn-small" disabled={page >= count} onClick={() => onPage(Math.min(count, page + 1))}>
        下一页
        <ChevronRight size={13} strokeWidth={2} aria-hidden="true" />
      </button>
    </>
  );
}
