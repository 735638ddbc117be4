/**
 * The lines of the banner that lists unavailable engines: every entry of the `engine_status` map whose
 * `available` is not exactly true, except "local", in the map's order, as name, "：", and the reason or
 * the given "unavailable" label. An entry of another shape counts as unavailable without a reason.
 */
export function engineStatusLines(status: unknown, unavailableLabel: string): string[] {
  if (!status || typeof status !== "object" || Array.isArray(status)) return [];
  const lines: string[] = [];
  for (const [name, entry] of Object.entries(status as Record<string, unknown>)) {
    if (name === "local") continue;
    const fields = entry && typeof entry === "object" ? (entry as { available?: unknown; reason?: unknown }) : {};
    if (fields.available === true) continue;
    const reason = typeof fields.reason === "string" && fields.reason.trim() !== "" ? fields.reason : unavailableLabel;
    lines.push(`${name}：${reason}`);
  }
  return lines;
}
