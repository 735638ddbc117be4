import { useEffect, useRef, useState } from "react";
import { enginePing, engineStatus } from "../api/commands";
import { createEngineProbe, type EngineConnection } from "./engineProbe";

/** The engine is asked again this long after its last answer, so that the frame follows it. */
export const ENGINE_CHECK_MS = 3000;

/**
 * The engine connection of the shell: probed when the shell appears and on `reconnect`, then checked
 * again a few seconds after each answer (one question at a time), so that an engine that died or came
 * back shows in the top bar and the banner without a reconnect.
 */
export function useEngineConnection() {
  const [connection, setConnection] = useState<EngineConnection>({ state: "loading" });
  const [status, setStatus] = useState<unknown>(null);
  const shown = useRef<EngineConnection>(connection);
  shown.current = connection;
  const probe = useRef<ReturnType<typeof createEngineProbe> | null>(null);
  probe.current ??= createEngineProbe(
    { ping: enginePing, status: engineStatus },
    {
      onConnection: (next) => {
        shown.current = next;
        setConnection(next);
      },
      onStatus: setStatus,
    },
  );

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const again = () => {
      if (live) timer = setTimeout(check, ENGINE_CHECK_MS);
    };
    const check = () => void probe.current?.check(shown.current).finally(again);
    void probe.current?.connect().finally(again);
    return () => {
      live = false;
      clearTimeout(timer);
      probe.current?.cancel();
    };
  }, []);

  const reconnect = () => void probe.current?.connect();
  return { connection, status, reconnect };
}
