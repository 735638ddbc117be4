import { useCallback, useEffect, useRef, useState } from "react";
import { NO_EDITS, hasUnsavedEdits, pageEditsReducer, type PageEdits, type PageEditsAction } from "./pageEdits";

/**
 * The page's unsaved edits, readable as they are this moment as well (`now`), also between an answer
 * and the drawing it causes: a question about leaving, asked once a save has settled, reads them
 * there. `onUnsavedChange` hears of every change at once, so that the shell's own question after a
 * save finds the text saved.
 */
export function usePageEdits(onUnsavedChange: (unsaved: boolean) => void) {
  const [edits, setEdits] = useState<PageEdits>(NO_EDITS);
  const current = useRef<PageEdits>(NO_EDITS);
  const report = useRef(onUnsavedChange);
  const unsaved = hasUnsavedEdits(edits);
  useEffect(() => {
    report.current = onUnsavedChange;
    onUnsavedChange(unsaved);
  }, [unsaved, onUnsavedChange]);

  const dispatch = useCallback((action: PageEditsAction) => {
    const before = current.current;
    const next = pageEditsReducer(before, action);
    if (next === before) return;
    current.current = next;
    setEdits(next);
    if (hasUnsavedEdits(next) !== hasUnsavedEdits(before)) report.current(hasUnsavedEdits(next));
  }, []);
  const now = useCallback(() => current.current, []);
  return { edits, dispatch, now };
}
