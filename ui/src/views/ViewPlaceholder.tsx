import type { LucideIcon } from "lucide-react";

/** The stand-in of a view that is not part of this build yet. */
export function ViewPlaceholder({ title, lead, icon: Icon }: { title: string; lead: string; icon: LucideIcon }) {
  return (
    <div className="history-page">
      <header className="page-head">
        <h1>{title}</h1>
      </header>
      <section className="empty-state placeholder-card">
        <Icon size={28} strokeWidth={1.6} aria-hidden="true" />
        <p className="placeholder-lead">{lead}</p>
        <p className="muted">这一部分尚未接入。</p>
      </section>
    </div>
  );
}
