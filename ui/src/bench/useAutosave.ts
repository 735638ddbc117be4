import { useEffect, useState } from "react";
import { useLatestRef } from "../hooks/useLatestRef";
import { createAutosave, type Autosave } from "./autosave";

/** The page-text autosave of a bench: `save` as of the latest drawing runs; the pending save dies with the bench. */
export function useAutosave(save: (text: string) => void): Autosave {
  const latestSave = useLatestRef(save);
  const [autosave] = useState(() => createAutosave((text) => latestSave.current(text)));
  useEffect(() => () => void autosave.cancel(), [autosave]);
  return autosave;
}
