import { errorText } from "../bridge/errors";

export type EngineConnection = { state: "loading" } | { state: "ok" } | { state: "error"; message: string };

export interface EngineProbeCalls {
  ping: () => Promise<unknown>;
  status: () => Promise<unknown>;
}

export interface EngineProbeSinks {
  onConnection: (connection: EngineConnection) => void;
  /** Called only with successful `engine_status` answers; a failure keeps the previous map. */
  onStatus: (status: unknown) => void;
}

/**
 * Connecting to the engine: "loading" at once, then "ok" or "error" from the ping, with the status map
 * asked for alongside. Only the latest attempt's answers count, so a slow answer of an earlier attempt
 * cannot overwrite a newer one.
 */
export function createEngineProbe(calls: EngineProbeCalls, sinks: EngineProbeSinks) {
  let attempt = 0;
  /** A new attempt: the returned test tells whether it is still the latest. */
  const begin = () => {
    const mine = ++attempt;
    return () => mine === attempt;
  };
  /** The status map, handed on while `current` holds; a failure keeps the previous map. */
  const askStatus = (current: () => boolean) =>
    calls.status().then(
      (answer) => {
        if (current()) sinks.onStatus(answer);
      },
      () => {},
    );
  return {
    connect(): Promise<void> {
      const current = begin();
      sinks.onConnection({ state: "loading" });
      const ping = calls.ping().then(
        () => {
          if (current()) sinks.onConnection({ state: "ok" });
        },
        (error: unknown) => {
          if (current()) sinks.onConnection({ state: "error", message: errorText(error) });
        },
      );
      return Promise.all([ping, askStatus(current)]).then(() => {});
    },
    /**
     * Asks the engine again without going back to "loading": the connection changes only when the
     * answer differs from what is shown. When the engine answers again after a failure, the status map
     * is asked for too. An attempt made meanwhile (`connect`, another check) wins over this one.
     */
    check(shown: EngineConnection): Promise<void> {
      const current = begin();
      return calls.ping().then(
        () => {
          if (!current() || shown.state === "ok") return;
          sinks.onConnection({ state: "ok" });
          return askStatus(current);
        },
        (error: unknown) => {
          if (!current()) return;
          const message = errorText(error);
          if (shown.state !== "error" || shown.message !== message) sinks.onConnection({ state: "error", message });
        },
      );
    },
    /** Drops the answers of every attempt made so far (the shell went away). */
    cancel() {
      attempt++;
    },
  };
}
