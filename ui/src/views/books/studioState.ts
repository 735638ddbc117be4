import type { Dispatch, SetStateAction } from "react";
import type { TocNode } from "../../api/types";
import type { BookPreview, BookReview, CatalogForm } from "./bookModel";

/** What the studio draws of the chosen book, held by the library so that it outlives a re-render of the studio. */
export interface BookStudioState {
  /** The title field, refilled from the book whenever the book or its record changes. */
  titleField: string;
  catalog: CatalogForm;
  /** The cover as an image data URL. */
  cover: string | null;
  preview: BookPreview | null;
  review: BookReview | null;
  /** The table of contents being edited; none while no review is at hand. */
  tocDraft: TocNode[] | null;
  draftVersion: number;
  exportFormat: string;
  partial: boolean;
  newEntryTitle: string;
  newEntryPage: string;
  newEntryLevel: number;
}

type Setter<T> = Dispatch<SetStateAction<T>>;

export interface BookStudioSetters {
  titleField: Setter<string>;
  catalog: Setter<CatalogForm>;
  /** Called when a preview is asked for; the answer given to its result is dropped when the book changed since. */
  preview: () => (preview: BookPreview) => void;
  /** An edit inside the draft: the rows keep their fields. */
  tocDraft: Setter<TocNode[] | null>;
  /** A new draft as a whole (rows added, removed or replaced): the rows start again from their entries. */
  replaceDraft: (next: TocNode[] | null) => void;
  exportFormat: Setter<string>;
  partial: Setter<boolean>;
  newEntryTitle: Setter<string>;
  newEntryPage: Setter<string>;
  newEntryLevel: Setter<number>;
}

/** Runs one action on the book; `reads` for one that changes nothing stored (preview, export). See BookLibrary. */
export type RunBookAction = (action: () => Promise<unknown>, success?: string, reads?: boolean) => Promise<void>;
