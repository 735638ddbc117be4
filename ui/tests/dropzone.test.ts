import { afterEach, describe, expect, test, vi } from "vitest";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { dialogPaths, dropPathsInside, dropZoneDialogOptions } from "../src/components/dropPaths";
import { LEAVE_MESSAGE, confirmLeave } from "../src/lib/confirmLeave";
import { recordingAdapter } from "./fakeAdapter";

afterEach(() => setBridgeAdapter(undefined));

const box = { left: 100, top: 50, right: 500, bottom: 250 };

describe("dropped files", () => {
  test.each<[string, unknown, string[] | null]>([
    ["three files inside, in their order", { paths: ["/c.pdf", "/a.png", "/b.tif"], x: 300, y: 100 }, ["/c.pdf", "/a.png", "/b.tif"]],
    ["on the edge counts as inside", { paths: ["/a.pdf"], x: 100, y: 250 }, ["/a.pdf"]],
    ["entries without a path are dropped", { paths: ["", null, "/a.pdf", 7], x: 300, y: 100 }, ["/a.pdf"]],
    ["only entries without a path", { paths: ["", null], x: 300, y: 100 }, []],
    ["left of the box", { paths: ["/a.pdf"], x: 99, y: 100 }, null],
    ["below the box", { paths: ["/a.pdf"], x: 300, y: 251 }, null],
    ["no drop point", { paths: ["/a.pdf"] }, null],
    ["paths not a list", { paths: "/a.pdf", x: 300, y: 100 }, null],
    ["no payload", null, null],
  ])("%s", (_label, payload, expected) => {
    expect(dropPathsInside(payload, box)).toEqual(expected);
  });

  test.each<[string | string[] | null, string[]]>([
    [null, []],
    ["/a.pdf", ["/a.pdf"]],
    [["/a.pdf", "/b.pdf"], ["/a.pdf", "/b.pdf"]],
    [[], []],
  ])("the dialog answer %j gives %j", (answer, expected) => {
    expect(dialogPaths(answer)).toEqual(expected);
  });

  test("the drop zone's dialog never chooses folders", () => {
    const filters = [{ name: "PDF", extensions: ["pdf"] }];
    expect(dropZoneDialogOptions(false, filters)).toEqual({ multiple: false, directory: false, filters });
  });
});

describe("confirmLeave", () => {
  test("a clean flag answers yes without a box", async () => {
    const host = recordingAdapter();
    setBridgeAdapter(host.adapter);
    await expect(confirmLeave(false)).resolves.toBe(true);
    expect(host.requests).toEqual([]);
  });

  test.each([
    [true, true],
    [false, false],
  ])("unsaved edits ask the native box; the answer %j means %j", async (answer, expected) => {
    const host = recordingAdapter(() => answer);
    setBridgeAdapter(host.adapter);
    await expect(confirmLeave(true)).resolves.toBe(expected);
    expect(host.requests).toEqual([{ kind: "dialog.confirm", message: LEAVE_MESSAGE }]);
  });

  test("a box that cannot be shown keeps the edits", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    setBridgeAdapter(
      recordingAdapter(() => {
        throw new Error("no window");
      }).adapter,
    );
    await expect(confirmLeave(true)).resolves.toBe(false);
    quiet.mockRestore();
  });
});
