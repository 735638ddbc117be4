/** Two digits, zero-padded. */
const two = (n: number) => String(n).padStart(2, "0");

/**
 * A stored record time ("2024-05-01T08:30:00Z", UTC) as the local time of this computer:
 * "2024-05-01 16:30:00" in Beijing. A text that is no such time is shown as it came, made readable.
 */
export function localTimeText(stored: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z$/.exec(stored);
  if (!match) return stored.replace("T", " ").replace("Z", "");
  const [, year, month, day, hour, minute, second] = match.map(Number);
  const at = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  if (Number.isNaN(at.getTime())) return stored.replace("T", " ").replace("Z", "");
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}
