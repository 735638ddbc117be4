import { useEffect, useState } from "react";
import { pechaFont } from "../api/commands";
import { errorText } from "../bridge/errors";
import { PECHA_FONT_FAMILY } from "./pechaSide";
import { isBase64 } from "./pechaPrint";

export interface PechaFontState {
  /** The font file in Base64, once it arrived. */
  font: string | null;
  /** Why the font could not be had. */
  error: string | null;
}

/**
 * Asks the back end for the Tibetan font once per mount, registers it in the page under the pecha's
 * family name and answers its Base64 text. The face leaves the page again with the component; an
 * answer that arrives after that is dropped.
 */
export function usePechaFont(): PechaFontState {
  const [state, setState] = useState<PechaFontState>({ font: null, error: null });

  useEffect(() => {
    let live = true;
    let face: FontFace | undefined;
    pechaFont().then(
      async (font) => {
        if (!live) return;
        if (typeof font !== "string" || !isBase64(font)) {
          setState({ font: null, error: "藏文字体数据无效" });
          return;
        }
        if (typeof FontFace !== "undefined" && typeof document !== "undefined" && document.fonts) {
          face = new FontFace(PECHA_FONT_FAMILY, `url(data:font/ttf;base64,${font})`);
          document.fonts.add(face);
          // A face that fails to load leaves the serif fallback; the text still draws.
          await face.load().catch(() => undefined);
        }
        if (live) setState({ font, error: null });
      },
      (error: unknown) => {
        if (live) setState({ font: null, error: errorText(error) });
      },
    );
    return () => {
      live = false;
      if (face) document.fonts.delete(face);
    };
  }, []);

  return state;
}
