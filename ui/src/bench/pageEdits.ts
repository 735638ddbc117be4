/** The user's work on the shown page that the job record does not hold yet. */
export interface PageEdits {
  /** The whole-page text as typed and not saved yet; null while the page's own text stands. */
  typed: string | null;
  /** A block editor is open (the block proofreader keeps its text itself). */
  blocksUnsaved: boolean;
  /** A save of typed text is on its way. */
  saving: boolean;
}

export const NO_EDITS: PageEdits = { typed: null, blocksUnsaved: false, saving: false };

export type PageEditsAction =
  | { type: "typed"; text: string }
  | { type: "saveStarted" }
  /** The answer to a save of `text`: `stored` when the back end kept it. */
  | { type: "saveAnswered"; text: string; stored: boolean }
  | { type: "blocksUnsaved"; unsaved: boolean }
  /** The user chose to leave the page without its unsaved edits. */
  | { type: "discarded" };

export function pageEditsReducer(edits: PageEdits, action: PageEditsAction): PageEdits {
  switch (action.type) {
    case "typed":
      return { ...edits, typed: action.text };
    case "saveStarted":
      return { ...edits, saving: true };
    case "saveAnswered":
      // Text typed while the save was on its way stays unsaved; its own timer saves it.
      return { ...edits, saving: false, typed: action.stored && edits.typed === action.text ? null : edits.typed };
    case "blocksUnsaved":
      return edits.blocksUnsaved === action.unsaved ? edits : { ...edits, blocksUnsaved: action.unsaved };
    case "discarded":
      return { ...edits, typed: null, blocksUnsaved: false };
  }
}

export function hasUnsavedEdits(edits: PageEdits): boolean {
  return edits.typed !== null || edits.blocksUnsaved;
}

/** The text the page-text field shows: what was typed, else the page's own text as the job has it. */
export function shownPageText(edits: PageEdits, pageText: string): string {
  return edits.typed ?? pageText;
}
