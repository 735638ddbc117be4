import { useEffect } from "react";
import { useLatestRef } from "../hooks/useLatestRef";
import { actionForKey, type BenchActionContext } from "./actions";
import { isTypingTarget } from "./benchModel";

/** Runs the bench action of a key pressed outside text fields, with the context of the latest drawing. */
export function useBenchKeys(ctx: BenchActionContext) {
  const latest = useLatestRef(ctx);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || isTypingTarget(event.target)) return;
      const action = actionForKey(event);
      if (!action) return;
      event.preventDefault();
      action.perform(latest.current);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [latest]);
}
