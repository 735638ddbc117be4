import { START_VIEW, isEntry, type EntryId, type ViewId } from "./views";

/** What the shell keeps across views. */
export interface ShellState {
  view: ViewId;
  /** A job another view asked to open in an entry, until the entry has acted on it. */
  openJobId: string | null;
  /** The page to open that job at. */
  openPage: number | null;
  /** The job each entry last showed. */
  lastJobByEntry: Partial<Record<EntryId, string>>;
  /** The bench of the entry shown holds unsaved edits. */
  dirty: boolean;
}

export const initialShellState: ShellState = {
  view: START_VIEW,
  openJobId: null,
  openPage: null,
  lastJobByEntry: {},
  dirty: false,
};

export type ShellAction =
  | { type: "show"; view: ViewId }
  | { type: "open"; jobId: string; mode: EntryId; page: number | null }
  | { type: "consume" }
  | { type: "jobId"; jobId: string | null }
  | { type: "dirty"; dirty: boolean };

export function shellReducer(state: ShellState, action: ShellAction): ShellState {
  switch (action.type) {
    case "show":
      return { ...state, dirty: false, openJobId: null, view: action.view };
    case "open":
      return { ...state, dirty: false, openJobId: action.jobId, openPage: action.page, view: action.mode };
    case "consume":
      return { ...state, openJobId: null, openPage: null };
    case "jobId": {
      if (!isEntry(state.view)) return state;
      const lastJobByEntry = { ...state.lastJobByEntry };
      if (action.jobId) lastJobByEntry[state.view] = action.jobId;
      else delete lastJobByEntry[state.view];
      return { ...state, lastJobByEntry };
    }
    case "dirty":
      return state.dirty === action.dirty ? state : { ...state, dirty: action.dirty };
  }
}

/** The job an entry should show: an open request first, then the entry's last job. */
export function entryJobId(state: ShellState, entry: EntryId): string | null {
  return state.openJobId ?? state.lastJobByEntry[entry] ?? null;
}

type Confirm = (dirty: boolean) => Promise<boolean>;

/**
 * Navigation to `target`: nothing for the view already shown; leaving an entry asks `confirm` with the
 * unsaved-edits flag first. Answers the action to apply, or null to stay.
 */
export async function navigation(state: ShellState, target: ViewId, confirm: Confirm): Promise<ShellAction | null> {
  if (target === state.view) return null;
  if (isEntry(state.view) && !(await confirm(state.dirty))) return null;
  return { type: "show", view: target };
}

/** Opening a job chosen in another view, in the entry of its mode, after the unsaved-edits guard. */
export async function openRequest(
  state: ShellState,
  jobId: string,
  mode: string,
  page: number | null,
  confirm: Confirm,
): Promise<ShellAction | null> {
  if (!(await confirm(state.dirty))) return null;
  return { type: "open", jobId, mode: mode === "books" ? "books" : "tibetan", page };
}
