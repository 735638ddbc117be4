import { useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import { FolderOpen } from "lucide-react";
import { listen, openDialog } from "../bridge/bridge";
import { errorText } from "../bridge/errors";
import type { DialogFilter } from "../bridge/protocol";
import { dialogPaths, dropPathsInside, dropZoneDialogOptions } from "./dropPaths";
import "./DropZone.css";

export interface DropZoneProps {
  /** Called with a non-empty list of file paths, in the order chosen or dropped. */
  onFiles: (paths: string[]) => void;
  filters?: DialogFilter[];
  multiple?: boolean;
  disabled?: boolean;
  /** Where a failed open dialog is reported; the console when not given. */
  onError?: (text: string) => void;
  children?: ReactNode;
}

/**
 * A box that takes files dropped on it or chosen with its button. The web view cannot tell the page a
 * dropped file's path, so the host reports drops as "drag-drop" events with the paths and the drop
 * point; the DOM drag events only drive the highlight.
 */
export function DropZone({ onFiles, filters, multiple = false, disabled = false, onError, children }: DropZoneProps) {
  const [over, setOver] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const latest = useRef({ onFiles, disabled });
  latest.current = { onFiles, disabled };

  useEffect(
    () =>
      listen("drag-drop", (payload) => {
        const element = box.current;
        if (!element) return;
        const paths = dropPathsInside(payload, element.getBoundingClientRect());
        if (paths === null) return;
        setOver(false);
        if (latest.current.disabled || paths.length === 0) return;
        latest.current.onFiles(paths);
      }),
    [],
  );

  const choose = async () => {
    if (disabled) return;
    try {
      const paths = dialogPaths(await openDialog(dropZoneDialogOptions(multiple, filters)));
      if (paths.length > 0) latest.current.onFiles(paths);
    } catch (error) {
      if (onError) onError(errorText(error));
      else console.error("open_dialog_failed", error);
    }
  };

  const onDragEnter = (event: DragEvent) => {
    event.preventDefault();
    setOver(true);
  };
  const onDragOver = (event: DragEvent) => {
    event.preventDefault();
  };
  const onDragLeave = (event: DragEvent) => {
    // Moving onto a child element is not leaving the box.
    if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
    setOver(false);
  };
  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setOver(false);
  };

  return (
    <div
      ref={box}
      className={over ? "dropzone over" : "dropzone"}
      onDragEnter={onDragEnter}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      {children}
      <button type="button" className="btn btn-primary" disabled={disabled} onClick={choose}>
        <FolderOpen size={15} strokeWidth={1.9} aria-hidden="true" />
        选择文件
      </button>
    </div>
  );
}
