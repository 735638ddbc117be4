import { Component, type ErrorInfo, type ReactNode } from "react";
import "./ErrorBoundary.css";

interface State {
  error: Error | null;
}

/**
 * Catches a failure while drawing anything inside it and shows a card in its place. "重试" draws the
 * children again; whatever state lives outside the boundary is untouched.
 */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("ui_crash", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="crash-screen">
        <section className="card crash-card" role="alert">
          <h1>界面出错</h1>
          <p className="muted">识别任务还在。下面是出错位置，点重试会重新绘制界面。</p>
          <pre className="fail-text crash-message">{error.message}</pre>
          <div>
            <button type="button" className="btn btn-primary" onClick={() => this.setState({ error: null })}>
              重试
            </button>
          </div>
        </section>
      </div>
    );
  }
}
