import { useMemo, useState } from "react";
import { Printer } from "lucide-react";
import { PRINT_PECHA_ACTION, type PechaPrintContext } from "./printAction";
import {
  LINES_PER_SIDE_CHOICES,
  PREFIX_MAX_LENGTH,
  START_FOLIO_MAX,
  defaultPechaOptions,
  layoutPechaLines,
  measurePechaWidth,
  preparePechaText,
  readStartFolio,
  sideCaption,
  type PechaOptions,
} from "./pechaLayout";
import { pechaFaceMeasure } from "./pechaMeasure";
import { pechaSideDrawing } from "./pechaSide";
import { PechaSide } from "./PechaSide";
import { usePechaFont } from "./usePechaFont";
import "./PechaPreview.css";

export interface PechaPreviewProps {
  /** The text to set: the job's pages without the source sheets' margin marks (`pechaSourceText`). */
  text: string;
  /** The job's name: the title of the print file and the base of its name. */
  title: string;
  onToast: (text: string) => void;
  compact?: boolean;
}

/**
 * The job's text set as pecha sides, with the options of the layout and the printable file. The
 * options start afresh every time the preview is shown.
 */
export function PechaPreview({ text, title, onToast, compact = false }: PechaPreviewProps) {
  const [options, setOptions] = useState<PechaOptions>(defaultPechaOptions);
  const [folioText, setFolioText] = useState(String(options.startFolio));
  const [printing, setPrinting] = useState(false);
  const { font, error: fontError } = usePechaFont();
  const set = (change: Partial<PechaOptions>) => setOptions((current) => ({ ...current, ...change }));

  // Lines are broken by the real face once it has loaded (the unit measure leaves much of every line
  // empty); until then, and where text cannot be measured, by the unit measure.
  const measure = useMemo(() => (font ? pechaFaceMeasure() : null) ?? measurePechaWidth, [font]);
  const sides = useMemo(
    () => layoutPechaLines(preparePechaText(text), options.linesPerPage, measure),
    [text, options.linesPerPage, measure],
  );

  const print: PechaPrintContext = { sides, title, options, font, printing, toast: onToast };
  const runPrint = async () => {
    if (!PRINT_PECHA_ACTION.enabled(print)) return;
    setPrinting(true);
    try {
      await PRINT_PECHA_ACTION.perform(print);
    } finally {
      setPrinting(false);
    }
  };

  const status = fontError
    ? `藏文字体加载失败：${fontError}`
    : font
      ? `${sides.length} 叶面 · Unicode 藏文排版`
      : "正在加载藏文字体…";

  return (
    <div className={`pecha-embed${compact ? " is-compact" : ""}`}>
      <header className="pecha-head">
        <h3>Pecha 经页</h3>
        <p className="muted">藏文长条经页 · 黑白双框 · 叶码与正反面</p>
      </header>
      <div className="pecha-controls">
        <label className="pecha-field">
          <span>每面行数</span>
          <select
            className="pecha-input"
            value={options.linesPerPage}
            onChange={(event) => set({ linesPerPage: Number(event.target.value) })}
          >
            {LINES_PER_SIDE_CHOICES.map((count) => (
              <option key={count} value={count}>
                {count} 行
              </option>
            ))}
          </select>
        </label>
        <label className="pecha-field">
          <span>起始叶码</span>
          <input
            className="pecha-input pecha-folio"
            type="number"
            min={1}
            max={START_FOLIO_MAX}
            value={folioText}
            onChange={(event) => {
              setFolioText(event.target.value);
              set({ startFolio: readStartFolio(event.target.value) });
            }}
          />
        </label>
        <label className="pecha-field">
          <span>字母前缀</span>
          <input
            className="pecha-input pecha-prefix"
            lang="bo"
            maxLength={PREFIX_MAX_LENGTH}
            placeholder="不填仅数字"
            title="填写藏文字母则加在叶码前，留空则只有数字"
            value={options.prefix}
            onChange={(event) => set({ prefix: event.target.value })}
          />
        </label>
        <label className="pecha-field pecha-check" title="镜像仅用于制版，普通阅读和打印请关闭">
          <input type="checkbox" checked={options.mirror} onChange={(event) => set({ mirror: event.target.checked })} />
          <span>镜像制版</span>
        </label>
        <button
          type="button"
          className="btn btn-primary pecha-print"
          disabled={!PRINT_PECHA_ACTION.enabled(print)}
          onClick={() => void runPrint()}
        >
          <Printer size={14} aria-hidden="true" />
          {PRINT_PECHA_ACTION.label(print)}
        </button>
      </div>
      <p className="muted pecha-status" role="status">
        {status}
      </p>
      {sides.length === 0 ? (
        <p className="muted pecha-empty">识别完成后，在这里预览并排版经页</p>
      ) : (
        <div className="pecha-sides" lang="bo">
          {sides.map((lines, i) => (
            <figure key={i} className="pecha-figure">
              <div className="pecha-sheet">
                <PechaSide side={pechaSideDrawing(lines, i, options)} />
              </div>
              <figcaption className="muted">{sideCaption(i, options.startFolio)}</figcaption>
            </figure>
          ))}
        </div>
      )}
    </div>
  );
}
