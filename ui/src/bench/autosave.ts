/** Whole-page text is saved this long after the last keystroke. */
export const AUTOSAVE_DELAY_MS = 800;

export interface Autosave {
  /** A keystroke: forget the pending save and save `text` once typing pauses. */
  change(text: string): void;
  /** Drop a save that has not fired yet. Answers whether one was pending. */
  cancel(): boolean;
}

/**
 * The autosave timer of the page-text editor: at most one save per pause in typing, of the text the
 * timer was set for.
 */
export function createAutosave(save: (text: string) => void, delay = AUTOSAVE_DELAY_MS): Autosave {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer === null) return false;
    clearTimeout(timer);
    timer = null;
    return true;
  };
  return {
    change(text) {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        save(text);
      }, delay);
    },
    cancel,
  };
}
