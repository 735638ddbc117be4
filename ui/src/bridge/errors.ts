/** A failed request. Its message is the host's text, shown to the user unchanged. */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BridgeError";
  }
}

/**
 * The text of a failure as the user should read it. The host's texts arrive as `BridgeError`s; a
 * rejection from elsewhere may be a bare string or any other value.
 */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(error);
}
