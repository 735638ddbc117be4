import { useEffect, useRef, useState } from "react";
import { createAutosave, type Autosave } from "./autosave";

/** The page-text autosave of a bench: `save` as of the latest drawing runs; the pending save dies with the bench. */
export function useAutosave(save: (text: string) => void): Autosave {
  const latestSave = useRef(save);
  useEffect(() => {
    latestSave.current = save;
  });
  const [autosave] = useState(() => createAutosave((text) => latestSave.current(text)));
  useEffect(() => () => void autosave.cancel(), [autosave]);
  return autosave;
}
