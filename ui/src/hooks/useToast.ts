import { useEffect, useRef, useState } from "react";
import { createToastTimer, type ToastTimer } from "./toastTimer";

/**
 * The page's single toast: the current message (empty when none) and `show`. `show` keeps its
 * identity for the life of the component, so views may hold on to it.
 */
export function useToast(): { message: string; show: (text: string, duration?: number) => void } {
  const [message, setMessage] = useState("");
  const timer = useRef<ToastTimer | null>(null);
  timer.current ??= createToastTimer(setMessage);

  useEffect(() => () => timer.current?.dispose(), []);

  const show = useRef((text: string, duration?: number) => timer.current?.show(text, duration)).current;
  return { message, show };
}
