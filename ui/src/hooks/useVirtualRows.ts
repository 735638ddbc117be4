import { useLayoutEffect, useState } from "react";

/** The rows to draw of a list of fixed-height rows, and the room above and below them. */
export interface VirtualRange {
  /** First row drawn, counted from 0. */
  start: number;
  /** One past the last row drawn. */
  end: number;
  /** Pixels of rows not drawn above and below. */
  before: number;
  after: number;
}

/** A viewport nobody has measured yet (a page not laid out) is taken to be this tall. */
export const UNMEASURED_HEIGHT = 2400;

/**
 * The rows of `count` rows `rowHeight` pixels high that show in a viewport `height` pixels high
 * scrolled `top` pixels down the rows, plus `overscan` rows on either side, so that a quick scroll
 * finds rows drawn already. A height of 0 counts as unmeasured.
 */
export function virtualRange(count: number, rowHeight: number, top: number, height: number, overscan: number): VirtualRange {
  const shown = height > 0 ? height : UNMEASURED_HEIGHT;
  // A list that became shorter than the scroll position (a search) is seen from its end until the
  // scroller has caught up.
  const from = Math.max(0, Math.min(top, count * rowHeight - shown));
  const first = Math.floor(from / rowHeight);
  const start = Math.max(0, Math.min(count, first - overscan));
  const end = Math.max(start, Math.min(count, Math.ceil((from + shown) / rowHeight) + overscan));
  return { start, end, before: start * rowHeight, after: (count - end) * rowHeight };
}

/**
 * Follows the scroll position and height of `scroller` (the element itself, so that the hook follows
 * it when it appears: pass the state set by a callback ref), whose content holds `count` rows of
 * `rowHeight` pixels starting `offset` pixels below its top (a header above them), and answers the
 * rows to draw: only those in view and a few around them are ever in the page.
 */
export function useVirtualRows(scroller: HTMLElement | null, count: number, rowHeight: number, offset = 0, overscan = 8): VirtualRange {
  const [view, setView] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const element = scroller;
    if (!element) return;
    const read = () => {
      const next = { top: element.scrollTop, height: element.clientHeight };
      setView((now) => (now.top === next.top && now.height === next.height ? now : next));
    };
    read();
    element.addEventListener("scroll", read, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(read);
    resized?.observe(element);
    return () => {
      element.removeEventListener("scroll", read);
      resized?.disconnect();
    };
  }, [scroller]);
  return virtualRange(count, rowHeight, view.top - offset, view.height, overscan);
}
