import type { DialogFilter } from "../bridge/protocol";

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * The paths of a "drag-drop" event that landed in `box`, in their order, without entries that carry no
 * path. Answers null when the event is malformed or the drop point lies outside the box.
 */
export function dropPathsInside(payload: unknown, box: Box): string[] | null {
  if (!payload || typeof payload !== "object") return null;
  const { paths, x, y } = payload as { paths?: unknown; x?: unknown; y?: unknown };
  if (!Array.isArray(paths) || typeof x !== "number" || typeof y !== "number") return null;
  if (x < box.left || x > box.right || y < box.top || y > box.bottom) return null;
  return paths.filter((path): path is string => typeof path === "string" && path !== "");
}

/** The paths an open dialog answered, as a list; empty when the user cancelled. */
export function dialogPaths(answer: string | string[] | null): string[] {
  if (answer === null) return [];
  return (typeof answer === "string" ? [answer] : answer).filter((path) => path !== "");
}

/** The open-dialog options a drop zone asks for. */
export function dropZoneDialogOptions(multiple: boolean, filters: DialogFilter[] | undefined) {
  return { multiple, directory: false, filters };
}
