import { openUrl } from "./bridge";

/**
 * Links that would open a new window (target "_blank", or Ctrl or Shift held) go to the system's
 * handler instead, for http, https, mailto and tel addresses. The web view never opens windows.
 */
export function routeExternalLinks(target: Document): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!(anchor instanceof HTMLAnchorElement)) return;
    const newWindow = anchor.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow || !/^(https?:|mailto:|tel:)/i.test(anchor.href)) return;
    event.preventDefault();
    openUrl(anchor.href).catch((error: unknown) => console.error("open_url_failed", error));
  };
  target.addEventListener("click", onClick);
  return () => target.removeEventListener("click", onClick);
}

/** Files dropped anywhere outside a drop zone must not make the web view navigate to them. */
export function blockStrayDrops(target: Window): () => void {
  const stop = (event: DragEvent) => event.preventDefault();
  target.addEventListener("dragover", stop);
  target.addEventListener("drop", stop);
  return () => {
    target.removeEventListener("dragover", stop);
    target.removeEventListener("drop", stop);
  };
}
