import type { LucideIcon } from "lucide-react";

/** The keys a shortcut test reads of a key press. */
export type ActionKeyEvent = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">;

/**
 * One operation of the user, as data and one function: what its button shows, whether it is drawn and
 * enabled, an optional shortcut, and what it does. `Ctx` is what the action reads of the view (the
 * bench's page and job, the studio's book); `Ops` is what it may do besides calling the back end,
 * handed in by the view that draws it (nothing, for actions that find all they need in `Ctx`).
 * The bench's toolbar, its page keys, the pecha print button and the book studio's buttons are all
 * drawn from actions of this one type.
 */
export interface Action<Name extends string, Ctx, Ops = void> {
  name: Name;
  label: (ctx: Ctx) => string;
  icon?: (ctx: Ctx) => LucideIcon;
  /** Drawn at all. */
  shown: (ctx: Ctx) => boolean;
  enabled: (ctx: Ctx) => boolean;
  /** A key press outside text fields that runs the action. */
  keyTest?: (event: ActionKeyEvent) => boolean;
  perform: (ctx: Ctx, ops: Ops) => void | Promise<void>;
}

/**
 * The action of `actions` that a key press runs, or null. A key that two actions claim runs neither
 * and is reported, so that a clash shows while the table is written.
 */
export function actionForKey<A extends { keyTest?: (event: ActionKeyEvent) => boolean }>(
  actions: Iterable<A>,
  event: ActionKeyEvent,
): A | null {
  const found = [...actions].filter((action) => action.keyTest?.(event));
  if (found.length > 1) console.warn("action_key_claimed_twice", event.key);
  return found.length === 1 ? found[0] : null;
}

export const always = () => true;
