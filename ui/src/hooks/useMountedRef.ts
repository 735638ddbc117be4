import { useEffect, useRef, type RefObject } from "react";

/**
 * True while the component is mounted: answers that arrive after the view went away read false here
 * and are dropped instead of setting state on a view that is gone.
 */
export function useMountedRef(): RefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
