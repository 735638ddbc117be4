import { BridgeError } from "../src/bridge/errors";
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

/** Answers of a fake host: an invoke command's by its name, any other request's by its kind. */
export type HostAnswers = Partial<Record<string, (request: BridgeRequest) => unknown>>;

/** A recording adapter that answers from `answers`; anything else fails as an unknown command does. */
export function answeringAdapter(answers: HostAnswers) {
  return recordingAdapter(async (request: BridgeRequest) => {
    const key = request.kind === "invoke" ? request.cmd : request.kind;
    const answer = answers[key];
    if (!answer) throw new BridgeError(`命令未实现：${key}`);
    return answer(request);
  });
}
