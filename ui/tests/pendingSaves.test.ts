import { describe, expect, test, vi } from "vitest";
import { confirmDialog } from "../src/bridge/bridge";
import { confirmLeaveAfterSaves } from "../src/lib/confirmLeave";
import { savesInFlight, savesSettled, trackSave } from "../src/lib/pendingSaves";
import { deferred } from "./deferred";

vi.mock("../src/bridge/bridge", () => ({ confirmDialog: vi.fn(async () => false) }));

describe("saves in flight", () => {
  test("settle only once every save has answered or failed, also those started meanwhile", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    trackSave(first.promise);
    let settled = false;
    const waiting = savesSettled().then(() => void (settled = true));
    trackSave(second.promise).catch(() => {});
    first.resolve("saved");
    await new Promise((done) => setTimeout(done, 0));
    expect(settled).toBe(false);
    expect(savesInFlight()).toBe(true);
    second.reject(new Error("存储错误：磁盘已满"));
    await waiting;
    expect(savesInFlight()).toBe(false);
  });

  test("the question about leaving reads the unsaved mark only after the save has settled", async () => {
    let unsaved = true;
    const save = deferred<void>();
    trackSave(save.promise.then(() => void (unsaved = false)));
    const answer = confirmLeaveAfterSaves(() => unsaved);
    save.resolve();
    expect(await answer).toBe(true);
    expect(confirmDialog).not.toHaveBeenCalled();

    // Still unsaved after the save failed: the box is asked.
    unsaved = true;
    const failing = deferred<void>();
    trackSave(failing.promise).catch(() => {});
    const asked = confirmLeaveAfterSaves(() => unsaved);
    failing.reject(new Error("no"));
    expect(await asked).toBe(false);
    expect(confirmDialog).toHaveBeenCalledTimes(1);
  });
});
