import { BridgeError, errorText } from "./errors";
import {
  HTTP_BRIDGE_PATH,
  HTTP_EVENTS_PATH,
  HTTP_TOKEN_HEADER,
  HTTP_TOKEN_PARAM,
  type BridgeAdapter,
  type BridgeEvent,
} from "./protocol";

/** The subset of `fetch` the transport uses, so tests can hand in their own. */
export type FetchLike = (
  url: string,
  init: { method: string; headers: Record<string, string>; body: string },
) => Promise<{ status: number; ok: boolean; text(): Promise<string> }>;

/** The subset of `EventSource` the transport uses. */
export interface EventSourceLike {
  onmessage: ((event: { data: unknown }) => void) | null;
  close(): void;
}
export type EventSourceFactory = (url: string) => EventSourceLike;

export interface HttpAdapterOptions {
  origin: string;
  token: string;
  fetch: FetchLike;
  openEvents?: EventSourceFactory;
}

/**
 * The token the test host put into the page's address: `?token=` in the query, else `#token=` in the
 * fragment. Empty values count as none.
 */
export function tokenFromLocation(location: { search: string; hash: string }): string | undefined {
  const fromQuery = new URLSearchParams(location.search).get(HTTP_TOKEN_PARAM);
  if (fromQuery) return fromQuery;
  const fragment = location.hash.startsWith("#") ? location.hash.slice(1) : location.hash;
  const fromFragment = new URLSearchParams(fragment).get(HTTP_TOKEN_PARAM);
  return fromFragment || undefined;
}

/** Turns one SSE message's data into an event; anything malformed is dropped. */
export function parseEventData(data: unknown): BridgeEvent | undefined {
  if (typeof data !== "string") return undefined;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return undefined;
  }
  if (!value || typeof value !== "object") return undefined;
  const { name, payload } = value as { name?: unknown; payload?: unknown };
  if (typeof name !== "string") return undefined;
  return { name, payload: payload ?? null };
}

function failureText(status: number, body: string): string {
  try {
    const value: unknown = JSON.parse(body);
    if (value && typeof value === "object" && typeof (value as { error?: unknown }).error === "string") {
      return (value as { error: string }).error;
    }
  } catch {
    // Not JSON: fall through to the status line below.
  }
  return `程序后端拒绝了请求（HTTP ${status}）`;
}

export function createHttpAdapter({ origin, token, fetch, openEvents }: HttpAdapterOptions): BridgeAdapter {
  const base = origin.replace(/\/+$/, "");

  return {
    name: "http",
    async request(request) {
      let response: Awaited<ReturnType<FetchLike>>;
      let body: string;
      try {
        response = await fetch(base + HTTP_BRIDGE_PATH, {
          method: "POST",
          headers: { "Content-Type": "application/json", [HTTP_TOKEN_HEADER]: token },
          body: JSON.stringify(request),
        });
        body = await response.text();
      } catch (error) {
        throw new BridgeError(`无法连接程序后端：${errorText(error)}`);
      }
      if (!response.ok) throw new BridgeError(failureText(response.status, body));
      if (body.trim() === "") return null;
      try {
        return JSON.parse(body);
      } catch {
        throw new BridgeError(`程序后端的应答不是 JSON：${body.slice(0, 120)}`);
      }
    },
    subscribe(deliver) {
      if (!openEvents) return () => {};
      const url = `${base}${HTTP_EVENTS_PATH}?${HTTP_TOKEN_PARAM}=${encodeURIComponent(token)}`;
      const source = openEvents(url);
      source.onmessage = (message) => {
        const event = parseEventData(message.data);
        if (event) deliver(event);
      };
      return () => source.close();
    },
  };
}
