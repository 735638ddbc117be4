// Starts kelpa-ocr-testhost for one test: a fresh data folder, its own port and token, and a log
// file under artifacts/ that stays after the test for whoever reads a failure.
import { spawn } from "node:child_process";
import { createWriteStream, existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const E2E_DIR = resolve(here, "..");
export const ARTIFACTS_DIR = join(E2E_DIR, "artifacts");
const REPO_DIR = resolve(E2E_DIR, "..", "..");

const START_TIMEOUT_MS = 30_000;
const STOP_TIMEOUT_MS = 5_000;

/** The host program and the front-end bundle: from CTest's environment, else the default build folder. */
export function hostPaths() {
  const testhost = process.env.KELPA_TESTHOST ?? join(REPO_DIR, "build", "tools", "testhost", "kelpa-ocr-testhost");
  const uiDist = process.env.KELPA_UI_DIST ?? join(REPO_DIR, "ui", "dist");
  if (!existsSync(testhost)) throw new Error(`no test host at ${testhost}: build the kelpa-ocr-testhost target`);
  if (!existsSync(join(uiDist, "index.html"))) throw new Error(`no front-end bundle in ${uiDist}: build kelpa_ui_bundle`);
  return { testhost, uiDist };
}

/** The environment of a host run: the caller's, without any KELPA_OCR_ value of its own. */
function hostEnvironment(dataHome, env) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith("KELPA_OCR_")));
  // Port 0: the back end's own HTTP API takes any free port, so parallel runs never collide.
  return { ...clean, XDG_DATA_HOME: dataHome, KELPA_OCR_API_PORT: "0", ...env };
}

/**
 * Starts the host; resolves once it printed its LISTENING line.
 * @param {string} name names the log file artifacts/<name>.host.log
 * @param {{ env?: Record<string, string> }} options extra environment (KELPA_OCR_PYTHON, ...)
 */
export async function startHost(name, { env = {} } = {}) {
  const { testhost, uiDist } = hostPaths();
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  const dataHome = await mkdtemp(join(tmpdir(), "kelpa-e2e-data-"));
  const log = createWriteStream(join(ARTIFACTS_DIR, `${name}.host.log`));
  const child = spawn(testhost, [uiDist], {
    env: hostEnvironment(dataHome, env),
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr.pipe(log, { end: false });
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));

  const lines = createInterface({ input: child.stdout });
  const listening = [];
  const waiters = [];
  lines.on("line", (line) => {
    log.write(line + "\n");
    const match = /^LISTENING (\S+)$/.exec(line);
    if (!match) return;
    listening.push(match[1]);
    for (const waiter of waiters.splice(0)) waiter(match[1]);
  });

  /** Resolves with the address of the next LISTENING line (counting from `seen`). */
  function nextListening(seen) {
    if (listening.length > seen) return Promise.resolve(listening[seen]);
    return new Promise((done, failed) => {
      const timer = setTimeout(() => failed(new Error(`test host ${name}: no LISTENING line within ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
      waiters.push((url) => {
        clearTimeout(timer);
        done(url);
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        failed(new Error(`test host ${name} ended (code ${code}, signal ${signal}) before listening`));
      });
    });
  }

  let url;
  try {
    url = await nextListening(0);
  } catch (error) {
    child.kill("SIGKILL");
    await rm(dataHome, { recursive: true, force: true });
    throw error;
  }
  const address = new URL(url);
  const token = address.searchParams.get("token");

  const host = {
    url,
    pid: child.pid,
    origin: address.origin,
    token,
    dataHome,
    /** Waits for the LISTENING line after `count` earlier ones (a restart prints a new one). */
    listeningAgain: (count) => nextListening(count),
    listeningCount: () => listening.length,

    /** A request to the host with the token header (pass `token: null` to leave it out). */
    async fetch(path, { method = "GET", body, token: given = token, headers = {} } = {}) {
      const all = { ...headers };
      if (given !== null) all["X-Kelpa-Token"] = given;
      if (body !== undefined) all["Content-Type"] = "application/json";
      const response = await fetch(host.origin + path, {
        method,
        headers: all,
        body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
      });
      const text = await response.text();
      return { status: response.status, text, json: text ? JSON.parse(text) : null };
    },
    /** Sends one bridge request, as the page's loopback transport does. */
    bridge: (request) => host.fetch("/__bridge", { method: "POST", body: request }),
    invoke: (cmd, args = {}) => host.bridge({ kind: "invoke", cmd, args }),
    queueAnswers: (answers) => host.fetch("/__test/answers", { method: "POST", body: answers }),
    calls: async () => (await host.fetch("/__test/calls")).json,
    pushEvent: (name, payload) => host.fetch("/__test/event", { method: "POST", body: { name, payload } }),

    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), STOP_TIMEOUT_MS);
        await exited;
        clearTimeout(timer);
      }
      lines.close();
      await new Promise((done) => log.end(done));
      await rm(dataHome, { recursive: true, force: true });
    },
  };
  return host;
}
