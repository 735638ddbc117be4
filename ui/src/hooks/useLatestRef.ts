import { useEffect, useRef, type RefObject } from "react";

/**
 * `value` as of the latest drawing, for handlers that outlive the drawing that set them up (timers,
 * answers, window listeners): they read `.current` when they run.
 */
export function useLatestRef<T>(value: T): RefObject<T> {
  const latest = useRef(value);
  useEffect(() => {
    latest.current = value;
  });
  return latest;
}
