/**
 * The one way the page reaches the back end and the desktop. Every view calls these functions; none
 * of them touches a transport directly. The request kinds and events are described in `protocol.ts`.
 */
import { BridgeError } from "./errors";
import { createHttpAdapter, tokenFromLocation, type EventSourceLike, type FetchLike } from "./httpAdapter";
import { createNativeAdapter, findNativeHandler, type NativeHost } from "./nativeAdapter";
import {
  NO_HOST_MESSAGE,
  type BridgeAdapter,
  type BridgeEvent,
  type BridgeEventMap,
  type BridgeEventName,
  type BridgeRequest,
  type MessageLevel,
  type OpenDialogOptions,
  type SaveDialogOptions,
} from "./protocol";

/** What adapter selection looks at: the page's globals, or a stand-in in tests. */
export interface BridgeEnvironment extends NativeHost {
  location?: { origin: string; search: string; hash: string };
  fetch?: FetchLike;
  EventSource?: new (url: string) => EventSourceLike;
}

/** The adapter of a page without a host: every request fails, no event ever comes. */
export function createMissingAdapter(): BridgeAdapter {
  return {
    name: "none",
    request: () => Promise.reject(new BridgeError(NO_HOST_MESSAGE)),
    subscribe: () => () => {},
  };
}

/**
 * Picks the transport: the native web view's message handler when present, else the loopback HTTP
 * transport when the page's address carries a token, else none.
 */
export function selectAdapter(env: BridgeEnvironment): BridgeAdapter {
  const handler = findNativeHandler(env);
  if (handler) return createNativeAdapter(env, handler);

  const token = env.location ? tokenFromLocation(env.location) : undefined;
  if (env.location && token && env.fetch) {
    const EventSourceClass = env.EventSource;
    return createHttpAdapter({
      origin: env.location.origin,
      token,
      fetch: env.fetch.bind(env),
      openEvents: EventSourceClass ? (url) => new EventSourceClass(url) : undefined,
    });
  }
  return createMissingAdapter();
}

type Listener = (payload: unknown) => void;

let currentAdapter: BridgeAdapter | undefined;
let stopEvents: (() => void) | undefined;
const listeners = new Map<string, Set<Listener>>();

function adapter(): BridgeAdapter {
  currentAdapter ??= selectAdapter(globalThis as unknown as BridgeEnvironment);
  return currentAdapter;
}

/** Replaces the adapter chosen at start. Used by tests; the page itself never calls it. */
export function setBridgeAdapter(next: BridgeAdapter | undefined): void {
  stopEvents?.();
  stopEvents = undefined;
  currentAdapter = next;
  if (next && listeners.size > 0) stopEvents = next.subscribe(deliverEvent);
}

/** Which transport the page uses: "native", "http" or "none". */
export function bridgeName(): BridgeAdapter["name"] {
  return adapter().name;
}

function deliverEvent(event: BridgeEvent): void {
  const handlers = listeners.get(event.name);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler(event.payload);
    } catch (error) {
      // One faulty listener must not keep the event from the others.
      console.error("bridge_event_listener", event.name, error);
    }
  }
}

/**
 * Calls `handler` with the payload of every event `name` the host sends, until the answered function
 * (or `unlisten`) is called.
 */
export function listen<N extends BridgeEventName>(
  name: N,
  handler: (payload: BridgeEventMap[N]) => void,
): () => void {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  handlers.add(handler as Listener);
  stopEvents ??= adapter().subscribe(deliverEvent);
  return () => unlisten(name, handler);
}

export function unlisten<N extends BridgeEventName>(name: N, handler: (payload: BridgeEventMap[N]) => void): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  handlers.delete(handler as Listener);
  if (handlers.size === 0) listeners.delete(name);
}

function send(request: BridgeRequest): Promise<unknown> {
  return adapter().request(request);
}

/**
 * Calls a back-end command with its argument object and completes with its JSON answer. A failure
 * carries the back end's text unchanged; nothing is retried, cached or checked here.
 */
export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: "invoke", cmd, args }) as Promise<T>;
}

function isStringList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === "string");
}

/** The native open dialog: null when cancelled, one path, or a list when `multiple` is set. */
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const result = await send({ kind: "dialog.open", options });
  if (result === null || typeof result === "string" || isStringList(result)) return result;
  throw new BridgeError("程序后端的应答格式不对：打开对话框应答的不是路径");
}

/** The native save dialog: null when cancelled, else the chosen path. */
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const result = await send({ kind: "dialog.save", options });
  if (result === null || typeof result === "string") return result;
  throw new BridgeError("程序后端的应答格式不对：保存对话框应答的不是路径");
}

/** The native message box with one OK button; completes when the user closed it. */
export async function messageDialog(
  message: string,
  { title, level }: { title?: string; level?: MessageLevel } = {},
): Promise<void> {
  await send({ kind: "dialog.message", message, title, level });
}

/** The native OK/Cancel box; true only when the user chose OK. */
export async function confirmDialog(message: string, { title }: { title?: string } = {}): Promise<boolean> {
  return (await send({ kind: "dialog.confirm", message, title })) === true;
}

/** Puts text on the system clipboard as plain text. */
export async function writeClipboardText(text: string): Promise<void> {
  await send({ kind: "clipboard.writeText", text });
}

/** Opens a local file or folder with the system's default handler. */
export async function openPath(path: string): Promise<void> {
  await send({ kind: "opener.open", target: path });
}

const OPENABLE_URL = /^(https?:\/\/|mailto:|tel:)/i;

/** Opens an http, https, mailto or tel address in the system's handler; other addresses are refused. */
export async function openUrl(url: string): Promise<void> {
  if (!OPENABLE_URL.test(url)) throw new BridgeError(`不能打开这个地址：${url}`);
  await send({ kind: "opener.open", target: url });
}

/**
 * The files the program was asked to open that the page has not taken yet (they are the page's from
 * now on); an empty list when there are none.
 */
export async function takeOpenedFiles(): Promise<string[]> {
  const result = await send({ kind: "files.takeOpened" });
  if (isStringList(result)) return result;
  throw new BridgeError("程序后端的应答格式不对：要打开的文件应为路径列表");
}
