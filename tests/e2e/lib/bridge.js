// The bridge between page and back end as the tests see it: commands sent straight to the host, and
// the commands the page sends.
import assert from "node:assert/strict";

/** Runs a command on the host, which must answer 200; answers its JSON. */
export async function invokeOk(host, cmd, args = {}) {
  const answer = await host.invoke(cmd, args);
  assert.equal(answer.status, 200, answer.text);
  return answer.json;
}

/** The stored job of that id. */
export function getJob(host, id) {
  return invokeOk(host, "get_job", { id });
}

/** Records the page's invoke requests with their arguments and times; `named` answers those of one command. */
export function recordInvokes(page) {
  const invokes = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/__bridge") || request.method() !== "POST") return;
    try {
      const body = JSON.parse(request.postData() ?? "");
      if (body.kind === "invoke") invokes.push({ cmd: body.cmd, args: body.args, at: Date.now() });
    } catch {
      // Not a bridge request body.
    }
  });
  return { named: (cmd) => invokes.filter((entry) => entry.cmd === cmd) };
}
