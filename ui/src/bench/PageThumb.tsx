import { useEffect, useState } from "react";
import { pageImage } from "../api/commands";
import { jobStateLabel } from "../api/jobState";
import "./PageThumb.css";

export interface PageThumbProps {
  jobId: string;
  index: number;
  /** The index of the page shown. */
  current: number;
  state: string;
  error?: string | null;
  onClick: () => void;
}

/** One page in the thumbnail column; only the page shown and its neighbours hold an image. */
export function PageThumb({ jobId, index, current, state, error, onClick }: PageThumbProps) {
  const near = Math.abs(index - current) <= 1;
  const [image, setImage] = useState<string | null>(null);

  // The page's image may be written only while the page is recognised, so a change of the page's
  // state asks again; an image already shown stays until the answer replaces it.
  useEffect(() => {
    if (!near) {
      setImage(null);
      return;
    }
    let cancelled = false;
    pageImage(jobId, index).then(
      (url) => {
        if (!cancelled) setImage(url);
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, [jobId, index, near, state]);

  const classes = ["bench-thumb", state];
  if (index === current) classes.push("is-current");
  return (
    <button
      type="button"
      className={classes.join(" ")}
      title={error || jobStateLabel(state)}
      aria-label={`第 ${index} 页`}
      aria-current={index === current ? "page" : undefined}
      onClick={onClick}
    >
      {image ? <img src={image} alt="" /> : <span>{index}</span>}
      {image && <span className="bench-thumb-number">{index}</span>}
      {state === "failed" && <span className="bench-thumb-mark" aria-hidden="true" />}
    </button>
  );
}
