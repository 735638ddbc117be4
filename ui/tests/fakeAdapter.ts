import type { BridgeAdapter, BridgeEvent, BridgeRequest } from "../src/bridge/protocol";

/** An adapter that records requests and answers them from a handler the test gives. */
export function recordingAdapter(answer: (request: BridgeRequest) => unknown = () => null) {
  const requests: BridgeRequest[] = [];
  let deliver: ((event: BridgeEvent) => void) | undefined;
  let subscriptions = 0;
  const adapter: BridgeAdapter = {
    name: "http",
    async request(request) {
      requests.push(request);
      return answer(request);
    },
    subscribe(next) {
      subscriptions++;
      deliver = next;
      return () => {
        deliver = undefined;
      };
    },
  };
  return {
    adapter,
    requests,
    subscriptions: () => subscriptions,
    emit: (name: string, payload: unknown) => deliver?.({ name, payload }),
  };
}
