export interface ProgressBarProps {
  /** The value announced, 0 to 100. */
  value: number;
  /** The filled part's width, as CSS. */
  width: string;
  label?: string;
  /** A class beside `progress`, for a bar of another size. */
  className?: string;
}

/** A thin progress bar; its look is the `progress` control of the shared sheet. */
export function ProgressBar({ value, width, label, className }: ProgressBarProps) {
  return (
    <div
      className={className ? `progress ${className}` : "progress"}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
    >
      <div style={{ width }} />
    </div>
  );
}
