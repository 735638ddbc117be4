import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { developmentPolicy } from "./build/contentSecurityPolicy.ts";
import { systemFonts } from "./build/systemFonts.ts";

const fontFolder = fileURLToPath(new URL("./src/styles/fonts", import.meta.url));

export default defineConfig({
  plugins: [react(), systemFonts(fontFolder), developmentPolicy()],
  // The program serves the built files from its own origin at "/".
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every asset is a file of its own under /assets/ (only tiny ones become data URLs), named with a
    // content hash.
    assetsDir: "assets",
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ["tests/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
