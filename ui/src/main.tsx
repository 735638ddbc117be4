// The shared sheets come first, so that the sheet of each component, imported by it, comes after them.
import "./styles/index.css";
import "./styles/controls.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { bridgeName } from "./bridge/bridge";
import { blockStrayDrops, routeExternalLinks } from "./bridge/links";
import { I18nProvider } from "./i18n/I18nProvider";
import { LocaleRoot } from "./i18n/LocaleRoot";
import { AppShell } from "./shell/AppShell";

// Choosing the transport now puts the native event entry point in place before anything is drawn.
console.info("bridge", bridgeName());
routeExternalLinks(document);
blockStrayDrops(window);

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");

createRoot(root).render(
  <StrictMode>
    <I18nProvider>
      <LocaleRoot>
        <AppShell />
      </LocaleRoot>
    </I18nProvider>
  </StrictMode>,
);
