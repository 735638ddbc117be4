import { useCallback, useRef, useState, type ReactNode } from "react";
import { ChoiceDialog, type Choice } from "../components/ChoiceDialog";

export interface ChoiceQuestion<Id extends string> {
  title: string;
  message: string;
  choices: readonly Choice<Id>[];
}

/**
 * Asks questions with several answers in the page. `ask` shows the question and resolves with the
 * chosen id, or null when it was dismissed; `dialog` is the element to draw while one is open. A
 * question asked while another is open answers the first with null.
 */
export function useChoice(): { ask: <Id extends string>(question: ChoiceQuestion<Id>) => Promise<Id | null>; dialog: ReactNode } {
  const [open, setOpen] = useState<{ question: ChoiceQuestion<string>; answer: (id: string | null) => void } | null>(null);
  const pending = useRef<((id: string | null) => void) | null>(null);

  const ask = useCallback(<Id extends string>(question: ChoiceQuestion<Id>) => {
    pending.current?.(null);
    return new Promise<Id | null>((resolve) => {
      const answer = (id: string | null) => {
        if (pending.current !== answer) return;
        pending.current = null;
        setOpen(null);
        resolve(id as Id | null);
      };
      pending.current = answer;
      setOpen({ question, answer });
    });
  }, []);

  const dialog = open ? (
    <ChoiceDialog title={open.question.title} message={open.question.message} choices={open.question.choices} onAnswer={open.answer} />
  ) : null;
  return { ask, dialog };
}
