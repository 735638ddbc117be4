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
  /**
   * Files the program was asked to open, for the entry shown to submit as if they had been dropped on
   * it, until it has taken them. A new request is a new object.
   */
  openFiles: { paths: string[] } | null;
}

export const initialShellState: ShellState = {
  view: START_VIEW,
  openJobId: null,
  openPage: null,
  lastJobByEntry: {},
  dirty: false,
  openFiles: null,
};

/** The entry files given to the program go to when no entry is shown. */
export const FILES_ENTRY: EntryId = "tibetan";

export type ShellAction =
  | { type: "show"; view: ViewId }
  | { type: "open"; jobId: string; mode: EntryId; page: number | null }
  | { type: "consume" }
  | { type: "jobId"; jobId: string | null }
  | { type: "dirty"; dirty: boolean }
  | { type: "files"; paths: string[] }
  | { type: "filesTaken" };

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
    case "files":
      return {
        ...state,
        dirty: false,
        openJobId: null,
        openPage: null,
        view: filesEntry(state),
        openFiles: { paths: action.paths },
      };
    case "filesTaken":
      return state.openFiles ? { ...state, openFiles: null } : state;
  }
}

/** The job an entry should show: an open request first, then the entry's last job. */
export function entryJobId(state: ShellState, entry: EntryId): string | null {
  return state.openJobId ?? state.lastJobByEntry[entry] ?? null;
}

/** The entry that takes files given to the program: the entry shown, else the woodblock entry. */
export function filesEntry(state: ShellState): EntryId {
  return isEntry(state.view) ? state.view : FILES_ENTRY;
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

/**
 * Files the program was asked to open, added as jobs by the entry that fits, after the unsaved-edits
 * guard (the entry shows the first new job in place of the one with the edits).
 */
export async function filesRequest(state: ShellState, paths: readonly string[], confirm: Confirm): Promise<ShellAction | null> {
  if (paths.length === 0) return null;
  if (!(await confirm(state.dirty))) return null;
  return { type: "files", paths: [...paths] };
}
