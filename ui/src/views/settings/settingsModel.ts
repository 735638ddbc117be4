import type { AppInfo, EngineStatus, UpdateCheck } from "../../api/types";

export const PAGE_LIMIT_REFUSED = "请输入正整数页数，或留空表示不限页数";

/** The largest page limit the page sends: the largest whole number a JSON number keeps exactly. */
const MAX_PAGE_LIMIT = 9_007_199_254_740_991n;

/** The page-limit field's text for a stored limit: empty for no limit. */
export function pageLimitTextOf(info: Pick<AppInfo, "maxPages"> | null): string {
  return info && info.maxPages !== null && info.maxPages !== undefined ? String(info.maxPages) : "";
}

/**
 * Reads the page-limit field: a blank field is no limit (null); otherwise only the digits 0 to 9, with
 * a whole value from 1 to 2^53 − 1, compared exactly whatever its length. Anything else is refused.
 */
export function parsePageLimit(text: string): { ok: true; value: number | null } | { ok: false } {
  const trimmed = text.trim();
  if (trimmed === "") return { ok: true, value: null };
  if (!/^[0-9]+$/.test(trimmed)) return { ok: false };
  const value = BigInt(trimmed);
  if (value < 1n || value > MAX_PAGE_LIMIT) return { ok: false };
  return { ok: true, value: Number(value) };
}

/** The entry of one engine in the `engine_status` map, when it is an object. */
function engineEntry(status: EngineStatus | null, name: string): Record<string, unknown> | null {
  if (!status || typeof status !== "object") return null;
  const entry = (status as Record<string, unknown>)[name];
  return entry && typeof entry === "object" && !Array.isArray(entry) ? (entry as Record<string, unknown>) : null;
}

/**
 * A model file the engine reads, as its status names it: `modelPath` for book pages, `woodblockModelPath`
 * for woodblock pages; null while unknown or unavailable.
 */
export function localModelPath(
  status: EngineStatus | null,
  key: "modelPath" | "woodblockModelPath" = "modelPath",
): string | null {
  const entry = engineEntry(status, "local");
  if (entry?.available !== true) return null;
  const path = entry[key];
  return typeof path === "string" && path !== "" ? path : null;
}

export interface OfflineLabels {
  ready: string;
  checking: string;
}

/** The status line of the offline engine: ready with its model, else the reason, else still checking. */
export function offlineStatusLine(status: EngineStatus | null, labels: OfflineLabels): string {
  const entry = engineEntry(status, "local");
  if (entry?.available === true) {
    const model = typeof entry.model === "string" && entry.model !== "" ? entry.model : "tesseract";
    return `${labels.ready} · ${model}`;
  }
  if (typeof entry?.reason === "string" && entry.reason !== "") return entry.reason;
  return labels.checking;
}

/** The version shown on the update card: the update check's, else the application's. */
export function currentVersion(update: UpdateCheck | null, info: AppInfo | null): string {
  return update?.current || info?.version || "正在读取…";
}

/** Whether this build can check for updates at all; true until a check says otherwise. */
export function updatesConfigured(update: UpdateCheck | null): boolean {
  return update?.configured !== false;
}

/** The line under the version once a check has answered; null before. */
export function updateLine(update: UpdateCheck | null): string | null {
  if (!update) return null;
  if (!updatesConfigured(update)) return "这个版本没有配置更新服务器，不会检查更新。";
  if (update.available) {
    const notes = update.notes?.trim() ? update.notes : "下载完成后替换当前应用并重新打开。";
    return `发现新版本 ${update.latest}。${notes}`;
  }
  if (update.newer) return `有新版本 ${update.latest}，但没有适用于这个系统的安装包。`;
  return "已是最新版本。";
}
