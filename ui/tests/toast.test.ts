import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { createToastTimer } from "../src/hooks/toastTimer";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function recorded() {
  const messages: string[] = [];
  return { messages, timer: createToastTimer((message) => messages.push(message)) };
}

test("a message stays 2.6 seconds and then clears", () => {
  const { messages, timer } = recorded();
  timer.show("已保存");
  vi.advanceTimersByTime(2599);
  expect(messages).toEqual(["已保存"]);
  vi.advanceTimersByTime(1);
  expect(messages).toEqual(["已保存", ""]);
});

test("a second message replaces the first at once and stays its full time; the first never comes back", () => {
  const { messages, timer } = recorded();
  timer.show("第一条");
  vi.advanceTimersByTime(2000);
  timer.show("第二条");
  vi.advanceTimersByTime(2599);
  expect(messages).toEqual(["第一条", "第二条"]);
  vi.advanceTimersByTime(1);
  expect(messages).toEqual(["第一条", "第二条", ""]);
  vi.advanceTimersByTime(10_000);
  expect(messages).toEqual(["第一条", "第二条", ""]);
});

test("a given duration is used; dispose cancels the pending clear", () => {
  const { messages, timer } = recorded();
  timer.show("短", 500);
  vi.advanceTimersByTime(500);
  expect(messages).toEqual(["短", ""]);
  timer.show("留");
  timer.dispose();
  vi.advanceTimersByTime(5000);
  expect(messages).toEqual(["短", "", "留"]);
});
