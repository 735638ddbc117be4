import "./GuidePage.css";

const STEPS = [
  {
    title: "1. 上传",
    text: "左侧边栏「识别」下有两个入口：木刻版（经版）把长条经页切成行逐行识别，藏文书籍（混合排版）整页解析版面。图片和 PDF 都可以，可一次选多个文件，按提交顺序排队识别；读不了的文件会当场列出原因。",
  },
  {
    title: "2. 对照校对",
    text: "校对台左列是页面缩略图，原图和本页文本并排；长条经页的原图铺满宽度放在文本上方。两者之间的分界可以拖动。指向或点击一行，原图上对应的框会高亮；滚动任一边，另一边跟到同一行，放大后也会左右跟随。木刻版可切到 Pecha 经页预览，书籍可切到结构化阅读视图。",
  },
  {
    title: "3. 编辑",
    text: "识别出文字行的页面（木刻版和书籍都一样）逐行改字：点一行打开编辑框，Ctrl+Enter 保存，Esc 放弃。没有文字行的页面直接改整页文本，停笔片刻或离开输入框即自动保存。任务还在识别时页面只读，结束后即可修改。有未保存修改时，切页、切任务或切入口会先确认。",
  },
  {
    title: "4. 导出",
    text: "任务全部完成后才能导出 Word、纯文本、Markdown、JSONL、CSV 和可搜索 PDF。经版可在 Pecha 预览里另存印刷 HTML。多个文件可在「电子书 → 多册书库」里合成一本书再整书导出。",
  },
] as const;

/** How the workspace is used, in four steps, and where the user's data stays. Fixed Chinese texts. */
export function GuidePage() {
  return (
    <div className="view-page">
      <div className="guide-page">
        <header>
          <h1 className="guide-title">使用指南</h1>
          <p className="muted guide-lead">识别在本机完成。</p>
        </header>
        <ol className="guide-steps">
          {STEPS.map((step) => (
            <li key={step.title} className="card">
              <strong>{step.title}</strong>
              <p className="muted">{step.text}</p>
            </li>
          ))}
        </ol>
        <section className="card guide-data">
          <strong>数据与支持</strong>
          <p className="muted">
            文件和识别结果都保存在本机的数据目录里，不会上传；目录在「设置」里查看和更换。识别失败时，在「历史」里按文件名找到该任务点「重试」；只有个别页失败时，在校对台点「重试本页」。
          </p>
        </section>
      </div>
    </div>
  );
}
