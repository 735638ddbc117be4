import { useEffect, useRef } from "react";
import { listen, takeOpenedFiles } from "../bridge/bridge";

/**
 * Hands `onFiles` the files the program was asked to open: those named on its command line, taken when
 * the page starts, and those a later start of the program hands over, taken when the host says they
 * wait. The latest `onFiles` is called.
 */
export function useOpenedFiles(onFiles: (paths: string[]) => void): void {
  const latest = useRef(onFiles);
  latest.current = onFiles;

  useEffect(() => {
    // Taken files are the page's alone: an answer is delivered even when it comes after a clean-up.
    const take = async () => {
      try {
        const paths = await takeOpenedFiles();
        if (paths.length > 0) latest.current(paths);
      } catch {
        // A host that keeps no opened files (a page without a host): nothing to add.
      }
    };
    const stop = listen("files-opened", () => void take());
    void take();
    return stop;
  }, []);
}
