import { useEffect, useId, useRef } from "react";
import "./ChoiceDialog.css";

export interface Choice<Id extends string> {
  id: Id;
  label: string;
  /** "primary" for the suggested answer, "danger" for the one that throws work away. */
  tone?: "primary" | "danger";
}

export interface ChoiceDialogProps<Id extends string> {
  title: string;
  /** The question's text; line breaks are kept. */
  message: string;
  choices: readonly Choice<Id>[];
  /** The chosen id, or null when the dialog was dismissed (Escape or the backdrop). */
  onAnswer: (choice: Id | null) => void;
}

/**
 * A question with more answers than OK and Cancel, drawn in the page: a modal card over the view.
 * The first choice takes the focus, Tab goes round the choices; Escape dismisses it, which answers
 * null. The focus goes back to where it was when the question is answered.
 */
export function ChoiceDialog<Id extends string>({ title, message, choices, onAnswer }: ChoiceDialogProps<Id>) {
  const titleId = useId();
  const messageId = useId();
  const first = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    first.current?.focus();
    return () => before?.focus?.();
  }, []);

  return (
    <div
      className="choice-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onAnswer(null);
      }}
    >
      <div
        className="card choice-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={messageId}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            onAnswer(null);
          } else if (event.key === "Tab") {
            // The focus goes round the answers and does not leave for the view behind.
            const buttons = [...event.currentTarget.querySelectorAll("button")];
            const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
            const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : at === buttons.length - 1 ? 0 : at + 1;
            event.preventDefault();
            buttons[next]?.focus();
          }
        }}
      >
        <h2 id={titleId}>{title}</h2>
        <p id={messageId} className="choice-message">
          {message}
        </p>
        <div className="choice-actions">
          {choices.map((choice, index) => (
            <button
              key={choice.id}
              ref={index === 0 ? first : undefined}
              type="button"
              className={choice.tone === "primary" ? "btn btn-primary" : choice.tone === "danger" ? "btn btn-danger" : "btn"}
              onClick={() => onAnswer(choice.id)}
            >
              {choice.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
