/**
 * The message protocol between the page and the program that hosts it.
 *
 * The page never talks to the back end or to the desktop in any other way: every view goes through
 * `bridge.ts`, which sends the requests below over one of two transports (adapters) and hands the
 * answers back. The same requests and events travel over both transports; only the framing differs.
 *
 * ## Requests (page -> host)
 *
 * A request is one JSON object whose `kind` names what is asked. Each request gets exactly one answer:
 * either a result (any JSON value, `null` when there is nothing to say) or a failure carrying one error
 * text. The host never answers a request twice and never leaves one unanswered; an unknown `kind`, a
 * missing field or a field of the wrong JSON type is answered with a failure whose text says so.
 *
 * | kind                  | fields                                           | result                                    |
 * |-----------------------|--------------------------------------------------|-------------------------------------------|
 * | "invoke"              | cmd: string, args: object                        | the command's JSON answer                 |
 * | "dialog.open"         | options: OpenDialogOptions                       | null (cancelled), string, or string[]     |
 * | "dialog.save"         | options: SaveDialogOptions                       | null (cancelled) or string                |
 * | "dialog.message"      | message: string, title?: string, level?: Level   | null, once the user closed the box        |
 * | "dialog.confirm"      | message: string, title?: string                  | true when the user chose OK, else false   |
 * | "clipboard.writeText" | text: string                                     | null                                      |
 * | "opener.open"         | target: string                                   | null                                      |
 * | "files.takeOpened"    | (none)                                           | string[]                                  |
 *
 * "invoke": `cmd` is a back-end command name, matched byte for byte by the dispatcher; `args` is always
 * a JSON object (empty for commands without arguments) whose keys are the command's argument keys. The
 * result is the command's answer exactly as the dispatcher produced it; a failure's text is the
 * command's error text unchanged (a complete Chinese sentence for every back-end error), or the host's
 * own text when the command name is unknown or an argument is missing or malformed.
 *
 * "dialog.open": a native file chooser. With `directory` true it chooses folders. The result is null
 * when the user cancelled, a list of paths when `multiple` is true (possibly of one path), otherwise one
 * path. `filters` restrict the selectable files; extensions are given without the dot, matched without
 * regard to letter case.
 *
 * "dialog.save": a native save chooser; the result is null when cancelled, otherwise the chosen path.
 * The host asks before overwriting an existing file as the platform's chooser usually does.
 *
 * "dialog.message": a native message box with one OK button. `level` is "info" (default), "warning" or
 * "error" and only picks the box's icon.
 *
 * "dialog.confirm": a native message box with OK and Cancel. Closing the box any other way is Cancel.
 *
 * "clipboard.writeText": puts `text` on the system clipboard as plain text.
 *
 * "opener.open": hands `target` to the system's default handler. `target` is either an absolute local
 * path of a file or folder, or an address whose scheme is http, https, mailto or tel. The host refuses
 * every other target (other schemes, relative paths) with a failure and opens nothing.
 *
 * "files.takeOpened": the files the program was asked to open (named on its command line, or handed
 * over by a second start of the program on the same data folder) that the page has not taken yet, in
 * the order they came; taking them empties the list. The page adds them as jobs as if they had been
 * dropped on it.
 *
 * Paths are plain file-system paths as text (never file: URLs), in the platform's own form.
 *
 * ## Events (host -> page)
 *
 * An event is a name and one JSON payload. The host sends every event to the page; the page keeps its
 * own listeners and ignores names nobody listens to. Events with a name the page does not know are
 * harmless. The events the host sends:
 *
 * | name              | payload                                              | when                                 |
 * |-------------------|------------------------------------------------------|--------------------------------------|
 * | "update-progress" | { hint: string, percent: number }                    | while an installer downloads         |
 * | "drag-drop"       | { paths: string[], x: number, y: number }            | files were dropped on the window     |
 * | "files-opened"    | { count: number }                                    | files wait to be taken               |
 *
 * "drag-drop": the host takes file drops on the window itself (the page cannot learn a dropped file's
 * path). `paths` lists the dropped files in their order; `x` and `y` are the drop point in CSS pixels
 * from the top-left corner of the page's viewport. The page finds the drop area under that point. The
 * host still lets the web view see the drag as usual, so the page can highlight its drop area while
 * files hover over it.
 *
 * "files-opened": files the program was asked to open wait for the page ("files.takeOpened"); `count`
 * is how many. The page also takes them once when it starts, since files named on the command line
 * may come before it listens.
 *
 * ## Transport 1: the native web view
 *
 * The host registers a script message handler named `kelpa` that replies (WebKitGTK's
 * `webkit_user_content_manager_register_script_message_handler_with_reply`).
 *
 * - Request: the page calls `window.webkit.messageHandlers.kelpa.postMessage(text)`, where `text` is
 *   the request serialised as a JSON string (a JS string, not an object). The call returns a Promise.
 * - Result: the host answers with `webkit_script_message_reply_return_value` holding a JS *string*
 *   with the JSON text of the result (for example the four characters `null`, or `{"version":"0.1.9"}`).
 *   The page parses it.
 * - Failure: the host answers with `webkit_script_message_reply_return_error_message(reply, text)`;
 *   the page's Promise rejects and the page shows `text`.
 * - Events: the host evaluates `window.__kelpaEvent(name, payload)` in the page, with `name` written
 *   as a JSON string literal and `payload` as a JSON value (every value placed in the script is
 *   JSON-encoded, never pasted as raw text). The page defines `window.__kelpaEvent` before it draws
 *   anything; events sent before the page has loaded are lost, so the host sends none before then.
 *
 * ## Transport 2: loopback HTTP (test host)
 *
 * The page is served over http://127.0.0.1:<port>/ by a host that was started with a random token. The
 * token reaches the page in its address, as the query parameter `token` (`/?token=<t>`) or in the
 * fragment (`/#token=<t>`). The page reads it once when it starts.
 *
 * - Request: `POST <origin>/__bridge` with the header `Content-Type: application/json`, the header
 *   `X-Kelpa-Token: <token>` and the request object as the JSON body.
 * - Result: status 200 and the JSON text of the result as the body (`null` when there is nothing to
 *   say; an empty body with 200 or 204 also means null).
 * - Failure: a status of 400 or above and the body `{"error": "<text>"}`. The host uses 403 for a
 *   missing or wrong token, 400 for a body that is not a request, and 422 for a request that was read
 *   but failed (a command's error, a refused opener target). The page does not tell these apart; it
 *   shows the `error` text.
 * - Events: `GET <origin>/__events?token=<token>` as a Server-Sent Events stream
 *   (`Content-Type: text/event-stream`). Each event is one SSE message of the default type whose `data`
 *   field is the JSON text `{"name": "<event name>", "payload": <JSON value>}` on one line, followed by
 *   a blank line. A request without the right token gets 403 and no stream. The page opens the stream
 *   when it first listens to an event and keeps it open; the browser reconnects on its own.
 *
 * ## No transport
 *
 * A page opened any other way (no message handler, no token in its address) has no host: every
 * request fails with `NO_HOST_MESSAGE` and no event ever arrives. Nothing is answered on the page's
 * own behalf.
 */

/** The name of the script message handler the native host registers. */
export const NATIVE_HANDLER_NAME = "kelpa";

/** The global function the native host calls to deliver an event. */
export const NATIVE_EVENT_ENTRY = "__kelpaEvent";

/** Paths of the loopback HTTP transport. */
export const HTTP_BRIDGE_PATH = "/__bridge";
export const HTTP_EVENTS_PATH = "/__events";
export const HTTP_TOKEN_HEADER = "X-Kelpa-Token";
export const HTTP_TOKEN_PARAM = "token";

/** The failure text of every request made by a page that has no host. */
export const NO_HOST_MESSAGE = "无法连接程序后端：页面没有在 Kelpa OCR 中打开";

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

export type MessageLevel = "info" | "warning" | "error";

export type BridgeRequest =
  | { kind: "invoke"; cmd: string; args: Record<string, unknown> }
  | { kind: "dialog.open"; options: OpenDialogOptions }
  | { kind: "dialog.save"; options: SaveDialogOptions }
  | { kind: "dialog.message"; message: string; title?: string; level?: MessageLevel }
  | { kind: "dialog.confirm"; message: string; title?: string }
  | { kind: "clipboard.writeText"; text: string }
  | { kind: "opener.open"; target: string }
  | { kind: "files.takeOpened" };

export type BridgeRequestKind = BridgeRequest["kind"];

/** One event as it travels over either transport. */
export interface BridgeEvent {
  name: string;
  payload: unknown;
}

/** Payload of the "drag-drop" event. */
export interface DragDropPayload {
  paths: string[];
  x: number;
  y: number;
}

/** Payload of the "files-opened" event. */
export interface FilesOpenedPayload {
  count: number;
}

/** Payload of the "update-progress" event. */
export interface UpdateProgressPayload {
  hint: string;
  percent: number;
}

/** Names of the events the host sends, with their payloads. */
export interface BridgeEventMap {
  "update-progress": UpdateProgressPayload;
  "drag-drop": DragDropPayload;
  "files-opened": FilesOpenedPayload;
}

export type BridgeEventName = keyof BridgeEventMap;

/** What the rest of the page needs of a transport. */
export interface BridgeAdapter {
  /** Which transport this is, for diagnostics. */
  readonly name: "native" | "http" | "none";
  /** Sends one request; resolves with its result or rejects with an `Error` holding the host's text. */
  request(request: BridgeRequest): Promise<unknown>;
  /**
   * Starts delivering host events to `deliver`; answers a function that stops the delivery.
   * Called once per bridge, when the first listener appears.
   */
  subscribe(deliver: (event: BridgeEvent) => void): () => void;
}
