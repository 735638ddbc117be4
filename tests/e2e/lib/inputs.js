// Test inputs made by the Python scripts in fixtures/, in a fresh folder per test.
import { execFileSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { E2E_DIR } from "./host.js";

/**
 * Runs fixtures/`script` (python3 with fitz and Pillow) into a new folder named after `prefix`, which
 * is removed when the test `t` ends; answers the folder.
 * @param {import("node:test").TestContext} t
 */
export async function generatedInputs(t, script, prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  t.after(() => rm(dir, { recursive: true, force: true }));
  execFileSync("/usr/bin/python3", [join(E2E_DIR, "fixtures", script), dir], { stdio: "inherit" });
  return dir;
}
