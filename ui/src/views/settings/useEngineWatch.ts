import { useEffect, useState } from "react";
import { engineStatus as fetchEngineStatus } from "../../api/commands";
import type { EngineStatus } from "../../api/types";
import { errorText } from "../../bridge/errors";

/** The engine is asked again this long after its last answer, while the settings page is shown. */
export const ENGINE_WATCH_MS = 1500;

/**
 * The engine's state as the settings page shows it: the last `engine_status` answer, or the text of
 * the last failure (an engine that cannot start, one that died). It is asked again shortly after
 * each answer, one question at a time, so that the card follows the engine within a second or two.
 */
export function useEngineWatch(): { status: EngineStatus | null; error: string | null; answered: boolean } {
  const [state, setState] = useState<{ status: EngineStatus | null; error: string | null; answered: boolean }>({
    status: null,
    error: null,
    answered: false,
  });
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      fetchEngineStatus().then(
        (status) => {
          if (live) setState({ status, error: null, answered: true });
        },
        (failure) => {
          if (live) setState({ status: null, error: errorText(failure), answered: true });
        },
      ).finally(() => {
        if (live) timer = setTimeout(ask, ENGINE_WATCH_MS);
      });
    };
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);
  return state;
}
