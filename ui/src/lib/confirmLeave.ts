import { confirmDialog } from "../bridge/bridge";
import { savesSettled } from "./pendingSaves";

export const LEAVE_MESSAGE = "有未保存的校对内容，离开将丢失未保存修改。确定离开？";

/**
 * Asks before unsaved proofreading edits would be dropped. Clean: true at once, no box. Dirty:
 * `confirmAsked` with the leave question, so edits are never lost because the question failed.
 */
export async function confirmLeave(dirty: boolean): Promise<boolean> {
  return dirty ? confirmAsked(LEAVE_MESSAGE) : true;
}

/**
 * The native OK/Cancel box with `question`: true only when the user chose OK. A box that cannot be
 * shown counts as Cancel, so nothing the question guards happens because it failed.
 */
export async function confirmAsked(question: string): Promise<boolean> {
  try {
    return await confirmDialog(question);
  } catch (error) {
    console.error("confirm_failed", error);
    return false;
  }
}

/**
 * `confirmLeave` asked once the saves in flight have settled: `dirty` is read only then, so that text a
 * save has just stored no longer counts as unsaved.
 */
export async function confirmLeaveAfterSaves(dirty: () => boolean): Promise<boolean> {
  await savesSettled();
  return confirmLeave(dirty());
}
