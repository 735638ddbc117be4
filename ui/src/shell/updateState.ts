import { errorText } from "../bridge/errors";
import type { UpdateProgressPayload } from "../bridge/protocol";
import type { UpdateCheck } from "../api/types";

export interface UpdateState {
  update: UpdateCheck | null;
  updating: boolean;
  updateHint: string;
  updatePercent: number;
  checking: boolean;
}

export const initialUpdateState: UpdateState = {
  update: null,
  updating: false,
  updateHint: "正在准备更新…",
  updatePercent: 0,
  checking: false,
};

/** The text the back end gives when the user stopped the download; that failure is not shown. */
export const STOPPED_TEXT = "已停止下载";

/** What a manual check tells the user about its answer. */
export function checkToast(update: UpdateCheck): string {
  if (update.configured === false) return "这个版本没有配置更新服务器";
  if (update.available) return `发现新版本 ${update.latest}`;
  if (update.newer) return `新版本 ${update.latest} 没有适用于这个系统的安装包`;
  return "已是最新版本";
}

export interface UpdateCalls {
  checkUpdate: () => Promise<UpdateCheck>;
  installUpdate: () => Promise<unknown>;
  cancelUpdate: () => Promise<unknown>;
  listenProgress: (handler: (payload: UpdateProgressPayload) => void) => () => void;
}

type Patch = (change: Partial<UpdateState>) => void;

/**
 * The shell's update logic apart from React. `patch` changes the drawn state; `toast` shows a message.
 * The install latch and the running check are also kept here, outside the drawn state, and read and
 * set synchronously, so two quick presses start one installation or one check.
 */
export function createUpdateController(calls: UpdateCalls, patch: Patch, toast: (text: string) => void) {
  let installLatch = false;
  let checking = false;

  return {
    /** The silent check when the shell first appears: no toast, failures leave no trace. */
    async checkSilently() {
      try {
        patch({ update: await calls.checkUpdate() });
      } catch {
        // Silent by design.
      }
    },

    async check() {
      if (checking || installLatch) return;
      checking = true;
      patch({ checking: true });
      try {
        const update = await calls.checkUpdate();
        patch({ update });
        toast(checkToast(update));
      } catch (error) {
        toast(errorText(error));
      } finally {
        checking = false;
        patch({ checking: false });
      }
    },

    async start() {
      if (installLatch) return;
      installLatch = true;
      patch({ updating: true, updateHint: "正在下载…", updatePercent: 0 });
      let stopListening: () => void = () => {};
      try {
        stopListening = calls.listenProgress((payload) => {
          if (!payload || typeof payload !== "object") return;
          const change: Partial<UpdateState> = {};
          if (typeof payload.hint === "string") change.updateHint = payload.hint;
          if (typeof payload.percent === "number" && Number.isFinite(payload.percent)) {
            change.updatePercent = Math.min(100, Math.max(0, payload.percent));
          }
          patch(change);
        });
      } catch {
        // Without progress events the installation still runs.
      }
      try {
        await calls.installUpdate();
        // The back end ends the application shortly to let the installer run; the latch stays set.
        patch({ updateHint: "正在安装，完成后会重新打开。", updatePercent: 100 });
      } catch (error) {
        installLatch = false;
        patch({ updating: false });
        const text = errorText(error);
        if (!text.includes(STOPPED_TEXT)) toast(text);
      } finally {
        stopListening();
      }
    },

    async stop() {
      try {
        await calls.cancelUpdate();
      } catch {
        // The running installation reports the outcome.
      }
    },
  };
}
