import type { BookAction, BookActionContext, BookOperations } from "./bookActions";

export interface BookActionButtonProps {
  action: BookAction;
  ctx: BookActionContext;
  ops: BookOperations;
  /** Extra classes after "btn". */
  variant?: string;
  /** A submit button runs the action through its form's submit instead of its own click. */
  type?: "button" | "submit";
}

/** A button of the studio drawn from its action: label, icon, enabled state, and what a click does. */
export function BookActionButton({ action, ctx, ops, variant = "", type = "button" }: BookActionButtonProps) {
  if (!action.shown(ctx)) return null;
  const Icon = action.icon?.(ctx);
  return (
    <button
      type={type}
      className={variant ? `btn ${variant}` : "btn"}
      disabled={!action.enabled(ctx)}
      onClick={type === "submit" ? undefined : () => void action.perform(ctx, ops)}
    >
      {Icon && <Icon size={13} strokeWidth={1.9} aria-hidden="true" />}
      {action.label(ctx)}
    </button>
  );
}
