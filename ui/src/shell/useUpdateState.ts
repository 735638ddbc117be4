import { useEffect, useRef, useState } from "react";
import { cancelUpdate, checkUpdate, installUpdate } from "../api/commands";
import { listen } from "../bridge/bridge";
import { createUpdateController, initialUpdateState, type UpdateState } from "./updateState";

/** The update state the shell owns, so a download keeps going and showing whatever view is open. */
export function useUpdateState(toast: (text: string) => void) {
  const [state, setState] = useState<UpdateState>(initialUpdateState);
  const controller = useRef<ReturnType<typeof createUpdateController> | null>(null);
  controller.current ??= createUpdateController(
    { checkUpdate, installUpdate, cancelUpdate, listenProgress: (handler) => listen("update-progress", handler) },
    (change) => setState((previous) => ({ ...previous, ...change })),
    (text) => toast(text),
  );

  useEffect(() => {
    void controller.current?.checkSilently();
  }, []);

  const actions = controller.current;
  return {
    ...state,
    onStartUpdate: () => void actions.start(),
    onStopUpdate: () => void actions.stop(),
    onCheckUpdate: () => void actions.check(),
  };
}
