import { useEffect, useRef } from "react";
import { actionForKey, type BenchActionContext } from "./actions";
import { isTypingTarget } from "./benchModel";

/** Runs the bench action of a key pressed outside text fields, with the context of the latest drawing. */
export function useBenchKeys(ctx: BenchActionContext) {
  const latest = useRef(ctx);
  useEffect(() => {
    latest.current = ctx;
  });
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
  }, []);
}
