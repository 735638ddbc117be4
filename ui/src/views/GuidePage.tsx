const STEPS = [
  {
    title: "1. 上传",
    text: "顶栏左侧两个入口：木刻版走经页切框，藏文书籍走整页版面。图片和 PDF 都可以，可一次多个。",
  },
  {
    title: "2. 对照校对",
    text: "中间是原图，右侧是本页文本。点块会在原图上高亮。木刻版可切到 Pecha 经页预览，书籍可切到结构化阅读视图。",
  },
  {
    title: "3. 编辑",
    text: "木刻版按页改字；书籍按块改字。有未保存修改时，切页、切任务或切入口会先确认。",
  },
  {
    title: "4. 导出",
    text: "任务全部完成后才能导出 Word / 文本 / Markdown。经版可另存印刷 HTML。多个文件可在书库里合成一本书再整书导出。",
  },
] as const;

/** How the workspace is used, in four steps, and where the user's data stays. Fixed Chinese texts. */
export function GuidePage() {
  return (
    <div className="history-page">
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
          <p className="muted">本机识别的文件和结果留在本机，不进云端历史。失败时先保留任务编号并重试。</p>
        </section>
      </div>
    </div>
  );
}
