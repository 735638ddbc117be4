import { BridgeError, errorText } from "./errors";
import {
  NATIVE_EVENT_ENTRY,
  NATIVE_HANDLER_NAME,
  type BridgeAdapter,
  type BridgeEvent,
} from "./protocol";

/** The part of WebKit's script message handler with reply that the page uses. */
export interface NativeMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

/** The globals the native transport reads and writes. */
export interface NativeHost {
  webkit?: { messageHandlers?: Record<string, NativeMessageHandler | undefined> };
  [NATIVE_EVENT_ENTRY]?: (name: unknown, payload: unknown) => void;
}

/** The host's message handler, when the page runs inside the native web view. */
export function findNativeHandler(host: NativeHost): NativeMessageHandler | undefined {
  const handler = host.webkit?.messageHandlers?.[NATIVE_HANDLER_NAME];
  return handler && typeof handler.postMessage === "function" ? handler : undefined;
}

/** Reads a result that the host sent as JSON text. */
export function parseNativeReply(reply: unknown): unknown {
  if (typeof reply !== "string") {
    throw new BridgeError(`程序后端的应答格式不对：应为 JSON 文本，收到 ${typeof reply}`);
  }
  try {
    return JSON.parse(reply);
  } catch {
    throw new BridgeError(`程序后端的应答不是 JSON：${reply.slice(0, 120)}`);
  }
}

export function createNativeAdapter(host: NativeHost, handler: NativeMessageHandler): BridgeAdapter {
  let deliver: ((event: BridgeEvent) => void) | undefined;

  // The entry point exists from the start so that an event the host sends before anyone listens is
  // dropped quietly instead of raising a ReferenceError inside the host's script evaluation.
  host[NATIVE_EVENT_ENTRY] = (name: unknown, payload: unknown) => {
    if (typeof name !== "string") return;
    deliver?.({ name, payload });
  };

  return {
    name: "native",
    async request(request) {
      let reply: unknown;
      try {
        reply = await handler.postMessage(JSON.stringify(request));
      } catch (error) {
        throw new BridgeError(errorText(error));
      }
      return parseNativeReply(reply);
    },
    subscribe(next) {
      deliver = next;
      return () => {
        if (deliver === next) deliver = undefined;
      };
    },
  };
}
