import type { Plugin } from "vite";

/**
 * The development server injects an inline script (React's refresh preamble) and talks to the page
 * over a WebSocket; the policy of index.html forbids both. In development only, this widens the
 * policy by exactly those two; the built page keeps the policy as written.
 */
export function developmentPolicy(): Plugin {
  return {
    name: "kelpa-development-policy",
    apply: "serve",
    transformIndexHtml(html) {
      return html
        .replace("script-src 'self'", "script-src 'self' 'unsafe-inline'")
        .replace("style-src 'self'", "style-src 'self' 'unsafe-inline'")
        .replace("connect-src 'self'", "connect-src 'self' ws: http://localhost:1420");
    },
  };
}
