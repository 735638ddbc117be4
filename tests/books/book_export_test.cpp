/*
 * Exports a stored book through export_book and checks the answer, the file on disk and, for the
 * PDF and EPUB formats, the request that reached an engine process. BookExport stores one book
 * with two finished jobs. A test changes the stored record or the engine's behaviour, calls run,
 * and reads the output back. Markdown, JSON and Word are written without the engine. The last test
 * uses no stores and covers only how the arguments are read.
 */
#include "book_fixture.h"
#include "support/file_size_limit.h"
#include "support/stand_in_engine.h"
#include "support/tool_run.h"

#include "export/export.h"
#include "sidecar/sidecar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace kelpa::testing {
namespace {

PageResult page(uint32_t index, std::string text, Json lines = Json())
{
    PageResult p;
    p.index = index;
    p.state = JobState::Done;
    p.text = std::move(text);
    p.lines = std::move(lines);
    return p;
}

// Book "T" has job_a with two pages and job_b with no pages and no text, so exports also cover an
// empty member. The member book stays as first stored: change_book edits the store's copy, and a
// test can restore from this one.
class BookExport : public BookLibraryTest {
protected:
    BookExport()
    {
        fs::create_directories(engine_dir());
        fs::copy_file(stand_in_engine_script(), engine_dir() / "worker.py");
        engine = new_sidecar(engine_dir(), "/usr/bin/python3");

        auto a = make_job("job_a", OcrMode::Tibetan, JobState::Done, 2, 2);
        a.name = "A";
        // The blanks around x tell the formats apart: Markdown and Word trim them, JSON keeps
        // them.
        a.text = " x ";
        Json heading = Json::array({ { { "kind", "heading" }, { "text", "ལེའུ།" }, { "level", 1 } } });
        a.pages = { page(1, "x", heading), page(2, "") };
        auto b = make_job("job_b", OcrMode::Tibetan, JobState::Done, 0, 0);
        b.name = "B";
        add_job(a);
        add_job(b);
        book = make_book(book_id('a'), "T");
        book.job_ids = { "job_a", "job_b" };
        add_book(book);
    }
    // Runs before the base class destroys dir, so the engine is stopped while its folder is still
    // in use.
    ~BookExport() override { stop_engine(*engine); }

    fs::path engine_dir() const { return dir.path() / "engine"; }
    fs::path out(std::string_view name) const { return dir.path() / "out" / std::string(name); }

    BookExportArgs args(std::string format, fs::path path, bool partial = false) const
    {
        return { book.id, std::move(format), path.native(), partial };
    }
    Result<std::string> run(const BookExportArgs& a, Sidecar* bridge)
    {
        return export_book(*books, *jobs, bridge, profile, a);
    }
    Result<std::string> run(const BookExportArgs& a) { return run(a, engine.get()); }

    // Edits the record in memory only and leaves book.json alone. The operator[] lookup would
    // insert an empty record for an unknown id, so the fixture's book must still be stored.
    void change_book(const std::function<void(BookRecord&)>& change)
    {
        books->with_records([&](BookMap& map) { change(map[book.id]); });
    }
    void behave(const Json& behaviour) { write_engine_behaviour(engine_dir(), behaviour); }
    // The params of every request the stand-in engine got, in order.
    std::vector<Json> engine_calls() const
    {
        std::vector<Json> params;
        for (auto const& call : read_engine_calls(engine_dir()))
            params.push_back(call.params);
        return params;
    }

    BookRecord book;
    std::shared_ptr<Sidecar> engine;
};

// Some cases carry two faults to pin which one is reported: an archived book without members is
// answered as archived, and job_run ahead of job_gone as unfinished. Asking for a partial export
// does not help when a member is lost. The record is put back after each case.
TEST_F(BookExport, RefusalsInTheOrderOfTheChecks)
{
    add_job(make_job("job_run", OcrMode::Tibetan, JobState::Running, 1, 0));
    // This job exists but has another owner, so the local profile gets the same answer as for a
    // deleted job.
    add_job(make_job("job_theirs", OcrMode::Tibetan, JobState::Done, 1, 1, "someone-else"));
    struct Case {
        const char* name;
        std::function<void(BookRecord&)> change;
        bool partial;
        const char* error;
    };
    std::vector<Case> cases = {
        { "archived before empty", [](BookRecord& r) { r.archived_at = "2024-05-02T00:00:00Z"; r.job_ids.clear(); },
            false, "书籍已归档，暂不可导出" },
        { "no members", [](BookRecord& r) { r.job_ids.clear(); }, false, "书中没有文件" },
        { "deleted member", [](BookRecord& r) { r.job_ids.push_back("job_gone"); }, false, "书中有文件已丢失，无法导出" },
        { "deleted member, partial", [](BookRecord& r) { r.job_ids.push_back("job_gone"); }, true,
            "书中有文件已丢失，无法导出" },
        { "another profile's member", [](BookRecord& r) { r.job_ids.push_back("job_theirs"); }, true,
            "书中有文件已丢失，无法导出" },
        { "unfinished member", [](BookRecord& r) { r.job_ids = { "job_a", "job_run" }; }, false,
            "全书文件尚未全部完成，无法导出" },
        { "unfinished before a lost one", [](BookRecord& r) { r.job_ids = { "job_run", "job_gone" }; }, false,
            "全书文件尚未全部完成，无法导出" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = book;
        change_book(c.change);
        EXPECT_EQ(error_of(run(args("md", out("book.md"), c.partial))), c.error);
        change_book([&](BookRecord& r) { r = saved; });
    }
    EXPECT_EQ(error_of(run({ book_id('9'), "md", out("x.md").native(), false })), "书籍不存在");
    // Nothing was created for a refused book.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(BookExport, MarkdownAndJsonDocuments)
{
    auto md = parse_answer(run(args("md", out("sub/book.md"))));
    // Each file gives its heading, a blank line, the trimmed text and a newline, with one more
    // newline between files. job_b has no text, so its part is the heading followed by three
    // newlines. That makes 5 + 6 + 3 + 7 = 21 bytes, the number the answer must report.
    std::string expected_md = "# T\n\n## A\n\nx\n\n## B\n\n\n";
    EXPECT_EQ(read_text(out("sub/book.md")), expected_md);
    EXPECT_EQ(md.dump(), Json({ { "path", out("sub/book.md").native() }, { "filename", "book.md" },
                             { "bytes", expected_md.size() } }).dump());
    // The answer keeps the record's field order.
    EXPECT_EQ(run(args("md", out("book.md"))).value().substr(0, 9), R"({"path":")");

    parse_answer(run(args("json", out("book.json"))));
    EXPECT_EQ(read_text(out("book.json")),
        "{\n"
        "  \"files\": [\n"
        "    {\n"
        "      \"id\": \"job_a\",\n"
        "      \"name\": \"A\",\n"
        "      \"pageCount\": 2,\n"
        "      \"text\": \" x \"\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"job_b\",\n"
        "      \"name\": \"B\",\n"
        "      \"pageCount\": 0,\n"
        "      \"text\": \"\"\n"
        "    }\n"
        "  ],\n"
        "  \"mode\": \"tibetan\",\n"
        "  \"title\": \"T\"\n"
        "}");

    // An existing longer file is replaced whole.
    write_text(out("long.md"), std::string(1000, 'z'));
    // The new document has 21 bytes against 1000 on disk, so a leftover tail would fail the
    // comparison.
    parse_answer(run(args("md", out("long.md"))));
    EXPECT_EQ(read_text(out("long.md")), expected_md);
}

// job_run has one of its three pages done. The full export refuses the book, while the partial one
// adds the text so far, trimmed like the rest, so it ends in one newline and not two.
TEST_F(BookExport, PartialExportTakesUnfinishedJobsAsTheyStand)
{
    auto running = make_job("job_run", OcrMode::Tibetan, JobState::Running, 3, 1);
    running.name = "R";
    running.text = "ཀ\n";
    add_job(running);
    change_book([](BookRecord& r) { r.job_ids.push_back("job_run"); });

    EXPECT_EQ(error_of(run(args("md", out("p.md")))), "全书文件尚未全部完成，无法导出");
    parse_answer(run(args("md", out("p.md"), true)));
    EXPECT_EQ(read_text(out("p.md")), "# T\n\n## A\n\nx\n\n## B\n\n\n\n## R\n\nཀ\n");
}

TEST_F(BookExport, WordDocumentReadsBackAsParagraphs)
{
    auto answer = parse_answer(run(args("docx", out("book.docx"))));
    EXPECT_EQ(answer["bytes"], fs::file_size(out("book.docx")));
    // Python's zipfile and XML parser read the package; one paragraph per line.
    auto paragraphs = run_python(dir.path(),
        "import sys, zipfile, json, xml.etree.ElementTree as ET\n"
        "z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
        "w = \"{http://schemas.openxmlformats.org/wordprocessingml/2006/main}\"\n"
        "doc = ET.fromstring(z.read(\"word/document.xml\"))\n"
        "print(json.dumps([\"\".join(t.text or \"\" for t in p.iter(w + \"t\")) for p in doc.iter(w + \"p\")]))\n",
        { out("book.docx") });
    // The book title does not appear. An empty paragraph separates name from text and file from
    // file. job_b has no text, so the list ends with its name and no empty paragraph follows.
    EXPECT_EQ(paragraphs.output, "[\"A\", \"\", \"x\", \"\", \"B\"]\n");

    std::vector<JobRecord> jobs_in_book = { make_job("j1"), make_job("j2"), make_job("j3") };
    // The outer blanks and newlines go, but the newline between the letters stays. j2 has no text,
    // so only its name is written and no wider gap opens before j3.
    jobs_in_book[0].text = "\n ཀ\nཁ \n";
    jobs_in_book[2].text = "ག";
    EXPECT_EQ(book_docx_text(jobs_in_book), "j1.pdf\n\nཀ\nཁ\n\nj2.pdf\n\nj3.pdf\n\nག");
}

// Format words match exactly, with no allowance for case or surrounding blanks, and the message
// repeats the refused word as it was given.
TEST_F(BookExport, FormatWordsAndFileNames)
{
    for (auto word : { "txt", "MD", " md", "md ", "pdf", "" }) {
        SCOPED_TRACE(word);
        fs::remove_all(dir.path() / "out");
        EXPECT_EQ(error_of(run(args(word, out("made/x")))), std::string("暂不支持导出格式：") + word);
        // The parent folder is made before the word is judged.
        EXPECT_TRUE(fs::is_directory(out("made")));
        EXPECT_FALSE(fs::exists(out("made/x")));
    }

    struct Case {
        std::string format;
        std::string path;
        std::string filename;
    };
    // The answered filename is the last named part of the path. A path ending in ".." has none, so
    // title and format word are used: T.pdf-layered. A trailing slash is ignored, giving "folder",
    // and an extension that does not fit the format is kept.
    std::vector<Case> cases = {
        { "pdf-layered", (dir.path() / "out" / "sub" / "..").native(), "T.pdf-layered" },
        { "pdf-layered", (dir.path() / "out" / "folder/").native(), "folder" },
        { "epub", (dir.path() / "out" / "book.pdf").native(), "book.pdf" },
        { "pdfReflow", (dir.path() / "out" / "ཀ.pdf").native(), "ཀ.pdf" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = parse_answer(run({ book.id, c.format, c.path, false }));
        EXPECT_EQ(answer["filename"], c.filename);
        EXPECT_EQ(answer["path"], c.path);
    }
}

TEST_F(BookExport, OutputFailures)
{
    write_text(dir.path() / "blocker", "a file");
    auto error = error_of(run(args("md", dir.path() / "blocker" / "sub" / "x.md")));
    EXPECT_TRUE(error.starts_with("无法创建导出目录：")) << error;
    EXPECT_GT(error.size(), std::string("无法创建导出目录：").size());

    fs::create_directories(out("a-folder"));
    for (auto format : { "md", "json", "docx" }) {
        SCOPED_TRACE(format);
        error = error_of(run(args(format, out("a-folder"))));
        EXPECT_TRUE(error.starts_with("无法写入文件：")) << error;
    }

    // A write that fails (at a file size limit, as on a full disk) leaves the earlier file whole.
    write_text(out("earlier"), "the earlier export");
    {
        // The limit starts only after the earlier file is written, as its 18 bytes would already
        // exceed it. The 21 bytes of Markdown exceed it too. The block ends the limit before the
        // earlier file is read back.
        FileSizeLimit limit(16);
        for (auto format : { "md", "json", "docx" }) {
            SCOPED_TRACE(format);
            EXPECT_EQ(error_of(run(args(format, out("earlier")))), "无法写入文件：" + os_error_text(EFBIG));
        }
    }
    EXPECT_EQ(read_text(out("earlier")), "the earlier export");
}

// The explicit length 4 in the path is needed, because a plain literal would end at its first NUL
// and lose ".md".
TEST_F(BookExport, APathWithANulIsRefusedBeforeAnythingIsWritten)
{
    // Cut at the NUL, the path would name the file "a".
    std::string path = out("a").native() + std::string("\0.md", 4);
    for (auto format : { "md", "json", "docx", "epub" }) {
        SCOPED_TRACE(format);
        EXPECT_EQ(error_of(run({ book.id, format, path, false })), "无法写入文件：路径含有空字符");
    }
    EXPECT_FALSE(fs::exists(out("a")));
    EXPECT_FALSE(fs::exists(engine_dir() / "calls.jsonl"));
}

TEST_F(BookExport, EngineFormatsSendTheBookToTheEngine)
{
    // The engine will write these nine bytes to the output, which is where the 9 in the answer
    // comes from.
    behave({ { "write", { { "export.book", "%PDF-fake" } } } });
    change_book([](BookRecord& r) {
        r.author = "ཨ";
        r.language = "bo";
        r.cover = "cover.png";
    });
    // The record only names the cover. The file must exist as well, or the engine is sent null, as
    // the later exports show.
    write_text(books->book_folder(book.id) / "cover.png", "png");

    auto answer = parse_answer(run(args("pdf-layered", out("book.pdf"))));
    EXPECT_EQ(answer["bytes"], 9);
    EXPECT_EQ(answer["filename"], "book.pdf");
    auto calls = engine_calls();
    ASSERT_EQ(calls.size(), 1u);
    auto const& params = calls[0];
    // The whole key list is compared, so unset fields such as publisher must be sent as null and
    // not left out.
    std::vector<std::string> keys;
    for (auto const& [key, value] : params.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "author", "cover", "files", "format", "language", "output",
                        "publishedAt", "publisher", "title", "toc" }));
    EXPECT_EQ(params["format"], "pdf-layered");
    EXPECT_EQ(params["title"], "T");
    EXPECT_EQ(params["author"], "ཨ");
    EXPECT_TRUE(params["publisher"].is_null());
    EXPECT_TRUE(params["publishedAt"].is_null());
    EXPECT_EQ(params["language"], "bo");
    // Headings on the pages do not make a table of contents for the engine.
    EXPECT_TRUE(params["toc"].is_null());
    EXPECT_EQ(params["cover"], path_text(books->book_folder(book.id) / "cover.png"));
    EXPECT_EQ(params["output"], out("book.pdf").native());
    std::vector<JobRecord> members = { load_job(*jobs, "job_a", profile).value(),
        load_job(*jobs, "job_b", profile).value() };
    EXPECT_EQ(params["files"], book_engine_files(members, jobs->root()));
    EXPECT_EQ(params["files"][0]["pages"][0]["blocks"][0]["kind"], "heading");

    // An edited (even empty) table of contents goes out; a removed cover file does not.
    fs::remove(books->book_folder(book.id) / "cover.png");
    for (auto const& edited : { std::vector<TocNode> {}, std::vector<TocNode> { { "ཀ", 2, 7 } } }) {
        change_book([&](BookRecord& r) { r.toc = edited; });
        parse_answer(run(args("epub", out("book.epub"))));
        auto last = engine_calls().back();
        EXPECT_EQ(last["toc"], toc_list_value(edited));
        EXPECT_TRUE(last["cover"].is_null());
        EXPECT_EQ(last["format"], "epub");
    }
}

TEST_F(BookExport, EngineOutcomes)
{
    // An engine that answers without writing: a successful answer with 0 bytes.
    auto answer = parse_answer(run(args("pdfReflow", out("none.pdf"))));
    // No behaviour has been set yet, so the engine replies without making a file, and the missing
    // file counts as 0 bytes, not as an error.
    EXPECT_EQ(answer["bytes"], 0);
    EXPECT_FALSE(fs::exists(out("none.pdf")));

    // The engine's message is answered as it is, whatever its code.
    for (auto code : { "EXPORT_FONT_MISSING", "EXPORT_FAILED" }) {
        behave({ { "fail", { { "export.book", { { "code", code }, { "message", "无法生成电子书" } } } } } });
        EXPECT_EQ(error_of(run(args("epub", out("x.epub")))), "无法生成电子书");
    }

    EXPECT_EQ(error_of(run(args("epub", out("x.epub")), nullptr)), "电子书导出需要 OCR 引擎");
    // The formats written here need no engine.
    parse_answer(run(args("md", out("x.md")), nullptr));
}

// Arguments come as an object or as an array in the order id, format, path, partial. In an object,
// partial may be missing or null and then reads as false, and unknown keys are ignored. An array
// must have three or four entries.
TEST(BookExportArgsReading, ObjectsAndArrays)
{
    struct Case {
        const char* name;
        Json value;
        std::optional<bool> partial; // none: refused
    };
    std::vector<Case> cases = {
        { "object", { { "id", "b" }, { "format", "md" }, { "path", "/p" } }, false },
        { "object with partial and other keys",
            { { "id", "b" }, { "format", "md" }, { "path", "/p" }, { "partial", true }, { "x", 1 } }, true },
        { "partial null", { { "id", "b" }, { "format", "md" }, { "path", "/p" }, { "partial", nullptr } }, false },
        { "array of three", Json::array({ "b", "md", "/p" }), false },
        { "array of four", Json::array({ "b", "md", "/p", true }), true },
        { "array of two", Json::array({ "b", "md" }), std::nullopt },
        { "array of five", Json::array({ "b", "md", "/p", true, 1 }), std::nullopt },
        { "missing path", { { "id", "b" }, { "format", "md" } }, std::nullopt },
        { "format not a string", { { "id", "b" }, { "format", 1 }, { "path", "/p" } }, std::nullopt },
        { "partial not a boolean", { { "id", "b" }, { "format", "md" }, { "path", "/p" }, { "partial", "yes" } },
            std::nullopt },
        { "a string", "b", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_book_export_args(c.value);
        // The optional is also the expected outcome: a value means accepted, nullopt refused. A
        // mismatch ends the test before read is used.
        ASSERT_EQ(read.ok(), c.partial.has_value()) << (read.ok() ? "" : read.error());
        if (!read.ok())
            continue;
        EXPECT_EQ(read->id, "b");
        EXPECT_EQ(read->format, "md");
        EXPECT_EQ(read->path, "/p");
        EXPECT_EQ(read->partial, *c.partial);
    }
}

} // namespace
} // namespace kelpa::testing
