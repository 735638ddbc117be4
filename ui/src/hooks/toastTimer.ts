/** How long a toast stays, in milliseconds. */
export const TOAST_DURATION_MS = 2600;

export interface ToastTimer {
  /** Shows `text` at once, replacing any message, and clears it after `duration` ms. */
  show(text: string, duration?: number): void;
  /** Cancels the pending timer; the message stays as it is. */
  dispose(): void;
}

/**
 * The toast's one-message logic, apart from React: a new message replaces the old one at once and
 * restarts the full duration; there is no queue.
 */
export function createToastTimer(onMessage: (message: string) => void): ToastTimer {
  let pending: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    if (pending !== undefined) clearTimeout(pending);
    pending = undefined;
  };
  return {
    show(text, duration = TOAST_DURATION_MS) {
      cancel();
      onMessage(text);
      pending = setTimeout(() => {
        pending = undefined;
        onMessage("");
      }, duration);
    },
    dispose: cancel,
  };
}
