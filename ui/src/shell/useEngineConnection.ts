import { useEffect, useRef, useState } from "react";
import { enginePing, engineStatus } from "../api/commands";
import { createEngineProbe, type EngineConnection } from "./engineProbe";

/** The engine connection of the shell: probed once when the shell appears, again only on `reconnect`. */
export function useEngineConnection() {
  const [connection, setConnection] = useState<EngineConnection>({ state: "loading" });
  const [status, setStatus] = useState<unknown>(null);
  const probe = useRef<ReturnType<typeof createEngineProbe> | null>(null);
  probe.current ??= createEngineProbe(
    { ping: enginePing, status: engineStatus },
    { onConnection: setConnection, onStatus: setStatus },
  );

  useEffect(() => {
    void probe.current?.connect();
    return () => probe.current?.cancel();
  }, []);

  const reconnect = () => void probe.current?.connect();
  return { connection, status, reconnect };
}
