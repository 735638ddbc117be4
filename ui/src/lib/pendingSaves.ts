/**
 * Saves of proofreading text that are on their way to the back end. A question about unsaved edits
 * waits for them first: text that was saved when its field lost the focus (the click that leaves the
 * page is what took the focus) is no unsaved edit, and must not bring up the box.
 */
const inFlight = new Set<Promise<unknown>>();

/** Keeps `save` as in flight until it settles; answers it unchanged. */
export function trackSave<T>(save: Promise<T>): Promise<T> {
  inFlight.add(save);
  const settled = () => void inFlight.delete(save);
  save.then(settled, settled);
  return save;
}

/** Whether some save is still on its way. */
export function savesInFlight(): boolean {
  return inFlight.size > 0;
}

/** Resolves once every save in flight, including those started meanwhile, has answered or failed. */
export async function savesSettled(): Promise<void> {
  while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
}
