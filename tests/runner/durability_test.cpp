// What a crash at any file-changing call, and a write the disk refuses, leave
// behind: the program killed just before each call of an operation, then
// started again on the files as they are; and writes failing with ENOSPC.

#include "runner_test_support.h"

#include "base/log.h"
#include "books/books_internal.h"
#include "jobs/jobs_internal.h"
#include "support/file_calls.h"
#include "support/folder_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace kelpa::testing {
namespace {

using ::testing::StartsWith;

// Padding to 32 hex digits makes text order follow number order: job_id(1) is "job_", 31 zeros and
// a 1, and sorts before job_id(2).
std::string job_id(unsigned n) { return fmt::format("job_{:032x}", n); }
std::string book_id(unsigned n) { return fmt::format("book_{:032x}", n); }

// A data folder whose stores are opened as the application opens them at start.
class DataFolder {
public:
    fs::path data() const { return m_temp.path() / "data"; }
    fs::path jobs_root() const { return data() / "jobs"; }
    fs::path books_root() const { return data() / "books"; }
    fs::path job_dir(std::string_view id) const { return jobs_root() / std::string(id); }
    fs::path book_dir(std::string_view id) const { return books_root() / std::string(id); }
    // Lies beside the data folder, not in it, so clear() leaves it alone and it stays out of the
    // folder listings the tests compare.
    fs::path outside(std::string_view name) const { return m_temp.path() / std::string(name); }

    // Only the files are reset. Stores already held in `jobs` and `books` keep the records they
    // loaded earlier, so start() has to follow before either is used again.
    void clear()
    {
        fs::remove_all(data());
        fs::create_directories(jobs_root());
        fs::create_directories(books_root());
    }

    // The start-up's part in these files: both stores opened, then the
    // deletions a crash interrupted finished.
    void start()
    {
        // New stores replace the old pointers, so later checks see what the files gave and not
        // what was in memory before. A failed assertion returns from start() alone; the calling
        // test goes on.
        auto opened = open_job_store(jobs_root(), "local");
        ASSERT_TRUE(opened) << opened.error().text();
        jobs = *opened;
        auto library = load_book_library(books_root());
        ASSERT_TRUE(library.ok());
        books = *library;
        // Needs both stores loaded, since a deletion cut short may have taken the job away while a
        // book still lists it.
        finish_interrupted_deletions(*jobs, *books);
    }

    // A finished job with its copy and a page image, on disk.
    void add_job(std::string_view id)
    {
        // Saved through a store of its own, so `jobs` knows nothing of this job until start()
        // reads the folder.
        JobStore writer(jobs_root());
        auto record = make_job(std::string(id), JobState::Done);
        record.pages.push_back(make_page(1, JobState::Done, "ཀ"));
        record.total_pages = record.done_pages = 1;
        fs::create_directories(job_dir(id) / "pages");
        ASSERT_TRUE(write_file(job_dir(id) / "original", "%PDF-1.4 original"));
        ASSERT_TRUE(write_file(job_dir(id) / "pages" / "page-001.jpg", "jpeg"));
        ASSERT_TRUE(save_job(writer, record));
    }

    // Like add_job(), writes files only; the book appears in `books` after the next start().
    // Without a cover the folder holds just the record.
    void add_book(std::string_view id, std::vector<std::string> members, std::optional<std::string> cover = {})
    {
        BookStore writer(books_root());
        BookRecord record;
        record.id = std::string(id);
        record.title = "དཔེ་ཆ";
        record.created_at = record.updated_at = "2024-05-01T08:30:00Z";
        record.version = 1;
        record.job_ids = std::move(members);
        record.cover = cover;
        fs::create_directories(book_dir(id));
        if (cover) {
            // The bytes carry the file's name, "old cover.png" for instance, so a check can tell
            // the old image from a new one even when both are stored under the same name.
            ASSERT_TRUE(write_file(book_dir(id) / *cover, "old " + *cover));
        }
        ASSERT_TRUE(save_book(writer, record).ok());
    }

    // Returns a copy, which stays valid after with_records() has returned and after the stores are
    // replaced; nullopt when the loaded library has no such id.
    std::optional<BookRecord> book(std::string_view id)
    {
        auto found = books->with_records([&](BookMap& map) -> std::optional<BookRecord> {
            auto it = map.find(std::string(id));
            return it == map.end() ? std::nullopt : std::optional<BookRecord>(it->second);
        });
        return found;
    }

    // Both are null until the first start().
    std::shared_ptr<JobStore> jobs;
    std::shared_ptr<BookStore> books;

private:
    TempDir m_temp;
};

// A negative point means the operation ran to its end; the checks use the same sign test to demand
// the full result there and to allow either outcome elsewhere.
std::string describe(long point)
{
    return point < 0 ? std::string("finished") : fmt::format("crash at call {}", point);
}

// ---- Crashes ----------------------------------------------------------------

TEST(CrashPoints, DeletingAJobLeavesItWholeOrGoneEverywhere)
{
    DataFolder f;
    const std::string doomed = job_id(1), kept = job_id(2), holder = book_id(1);
    // Rebuilds everything from nothing, because the crash before this one may have left the
    // folders half changed.
    auto prepare = [&] {
        f.clear();
        f.add_job(doomed);
        f.add_job(kept);
        f.add_book(holder, { doomed, kept });
        f.start();
    };
    // The answer is dropped on purpose: the check judges by the files and the reopened stores,
    // which are what a crash leaves.
    auto step = [&] { (void)delete_job(*f.jobs, *f.books, "local", doomed); };
    auto check = [&](long point) {
        SCOPED_TRACE(describe(point));
        // Plays the restart after the crash, including the completion of a deletion that had
        // already begun, so `present` is what a user would find.
        f.start();
        bool present = load_job(*f.jobs, doomed, "local").ok();
        auto holding = f.book(holder);
        ASSERT_TRUE(holding);
        ASSERT_TRUE(load_job(*f.jobs, kept, "local").ok());
        if (present) {
            // A deletion that ran to its end may not leave the job, so finding it is acceptable
            // only after a crash.
            EXPECT_GE(point, 0);
            EXPECT_EQ(folder_names(f.jobs_root()), (std::vector<std::string> { doomed, kept }));
            EXPECT_EQ(folder_names(f.job_dir(doomed)), (std::vector<std::string> { "job.json", "original", "pages" }));
            EXPECT_EQ(holding->job_ids, (std::vector<std::string> { doomed, kept }));
            // The user can try again, and it works.
            EXPECT_EQ(delete_job(*f.jobs, *f.books, "local", doomed).value(), "null");
        } else {
            // The whole root is compared, so a folder set aside under another name and never
            // removed would fail here too.
            EXPECT_EQ(folder_names(f.jobs_root()), (std::vector<std::string> { kept }));
            // No member is missing, so the book can still be exported.
            EXPECT_EQ(holding->job_ids, (std::vector<std::string> { kept }));
        }
    };
    // The floor on the number of points keeps the test from passing on the finished run alone,
    // which would happen if no crash had been provoked.
    long points = crash_at_every_point(prepare, step, check);
    // The rename aside, the book's write and the removal at the least.
    EXPECT_GE(points, 5);
}

TEST(CrashPoints, ChangingACoverNeverLeavesARecordNamingAMissingFile)
{
    DataFolder f;
    const std::string id = book_id(7);
    // The cases differ in what happens to the old file: replaced by one of another name,
    // overwritten under the same name, absent from the start, or removed with nothing in its
    // place.
    struct Case {
        std::string name;
        std::optional<std::string> old_cover;
        std::string source; // empty: clear the cover
    } cases[] = {
        { "png to jpg", "cover.png", "new.jpg" },
        { "jpg to jpg", "cover.jpg", "new.jpeg" },
        { "none to png", std::nullopt, "new.png" },
        { "cleared", "cover.png", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The clearing case has no source, yet prepare() writes one regardless; it then gets the
        // name "unused" and the step does not pass it on.
        fs::path source = f.outside(c.source.empty() ? "unused" : c.source);
        auto prepare = [&] {
            f.clear();
            f.add_book(id, {}, c.old_cover);
            ASSERT_TRUE(write_file(source, "new image"));
            f.start();
        };
        auto step = [&] {
            if (c.source.empty())
                (void)clear_book_cover(*f.books, *f.jobs, "local", id);
            else
                (void)set_book_cover(*f.books, *f.jobs, "local", id, source.native());
        };
        std::optional<std::string> new_cover;
        // The stored name follows the kind of image and not the source's own name: new.jpg and
        // new.jpeg both become cover.jpg, new.png becomes cover.png.
        if (!c.source.empty())
            new_cover = c.source.ends_with(".png") ? "cover.png" : "cover.jpg";
        auto check = [&](long point) {
            SCOPED_TRACE(describe(point));
            f.start();
            auto book = f.book(id);
            ASSERT_TRUE(book);
            // Exactly the file the record names, whole, and nothing else.
            std::vector<std::string> expected { "book.json" };
            // Comparing the full listing catches both an old cover left behind and a temporary
            // file that the restart did not remove.
            if (book->cover)
                expected.push_back(*book->cover);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(folder_names(f.book_dir(id)), expected);
            // After a crash the old or the new cover will do; only the finished change must show
            // the new one, or none when it was cleared.
            if (point < 0) {
                EXPECT_EQ(book->cover, new_cover);
            }
            if (book->cover) {
                auto read = read_file(f.book_dir(id) / *book->cover);
                ASSERT_TRUE(read.ok()) << "the record names the missing file " << *book->cover;
                auto const& bytes = read.value();
                // Name and bytes must belong together. In "jpg to jpg" both names are cover.jpg,
                // so only "old cover.jpg" against "new image" decides, and a partly written image
                // matches neither. The old name is dereferenced only once it has equalled a cover
                // that is set, so it cannot be empty there.
                bool is_old = book->cover == c.old_cover && bytes == "old " + *c.old_cover;
                bool is_new = book->cover == new_cover && bytes == "new image";
                EXPECT_TRUE(is_old || is_new) << *book->cover << ": " << bytes;
                if (point < 0) {
                    EXPECT_TRUE(is_new);
                }
            }
        };
        EXPECT_GE(crash_at_every_point(prepare, step, check), 3);
    }
}

TEST(CrashPoints, CreationsLeaveAWholeRecordOrNothing)
{
    DataFolder f;
    fs::path input = f.outside("input.pdf");
    // No engine: the page count falls back to one page without a process.
    auto engine = new_sidecar(f.outside("no-engine"), f.outside("no-python").native());
    struct Case {
        std::string name;
        std::function<void()> step;
        std::function<void(long)> check;
    } cases[] = {
        { "job",
            [&] {
                // Built inside the step because start() puts a new store into f.jobs before each
                // attempt; a context made once outside would go on using an earlier store.
                JobContext context { "local", f.jobs, engine };
                (void)create_job(context, "input.pdf", input, SourceKind::Pdf, OcrMode::Tibetan);
            },
            [&](long point) {
                auto folders = folder_names(f.jobs_root());
                auto listed = list_job_summaries(*f.jobs, "local");
                // A folder whose record is missing or unreadable would be counted among the
                // folders but not among the listed jobs.
                EXPECT_EQ(folders.size(), listed.size());
                // After a crash this compares the count with itself, so zero and one both pass;
                // the finished run alone is held to exactly one job.
                EXPECT_EQ(listed.size(), point < 0 ? 1u : listed.size());
                for (auto const& job : listed) {
                    // A listed job must have its copy already, and the next check reads that copy
                    // to its last byte: a record that appeared before its copy was complete would
                    // fail.
                    EXPECT_EQ(folder_names(f.job_dir(job.id)), (std::vector<std::string> { "job.json", "original" }));
                    EXPECT_EQ(read_file(f.job_dir(job.id) / "original").value(), "%PDF-1.4 input");
                }
            } },
        { "book",
            [&] { (void)create_book(*f.books, "新书", "tibetan"); },
            [&](long point) {
                auto folders = folder_names(f.books_root());
                size_t loaded = f.books->with_records([](BookMap& map) { return map.size(); });
                EXPECT_EQ(folders.size(), loaded);
                // As for jobs, the exact count is demanded of the finished run only.
                EXPECT_EQ(loaded, point < 0 ? 1u : loaded);
                for (auto const& folder : folders)
                    EXPECT_EQ(folder_names(f.books_root() / folder), (std::vector<std::string> { "book.json" }));
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepare = [&] {
            // Emptying the stores for each attempt makes the expected count of one mean this
            // creation and no earlier one.
            f.clear();
            ASSERT_TRUE(write_file(input, "%PDF-1.4 input"));
            f.start();
        };
        auto check = [&](long point) {
            SCOPED_TRACE(describe(point));
            f.start();
            c.check(point);
        };
        EXPECT_GE(crash_at_every_point(prepare, c.step, check), 3);
    }
}

TEST(CrashPoints, DeletingABookLeavesItWholeOrGone)
{
    DataFolder f;
    const std::string id = book_id(3);
    auto prepare = [&] {
        f.clear();
        // The cover gives the folder a second file, so a deletion that removed the files one by
        // one in place would be caught with only one of them gone.
        f.add_book(id, {}, "cover.png");
        f.start();
    };
    auto step = [&] { (void)delete_book(*f.books, id); };
    auto check = [&](long point) {
        SCOPED_TRACE(describe(point));
        f.start();
        if (f.book(id)) {
            // Surviving is allowed only after a crash, and then with both files still there.
            EXPECT_GE(point, 0);
            EXPECT_EQ(folder_names(f.book_dir(id)), (std::vector<std::string> { "book.json", "cover.png" }));
        } else {
            // The root itself must be empty: a folder that was renamed for removal has to be gone
            // after the restart as well.
            EXPECT_TRUE(folder_names(f.books_root()).empty());
        }
    };
    EXPECT_GE(crash_at_every_point(prepare, step, check), 2);
}

// Every write of a job record that was acknowledged (its operation answered
// success) is on disk after a crash at any later call, and the record is never
// broken: the commands' writes, a run's page writes and the end of the run.
TEST(CrashPoints, AJobRecordLosesNoAcknowledgedWrite)
{
    DataFolder f;
    const std::string id = job_id(5);
    // The child tells the parent of each acknowledged write through a pipe
    // (writes to it are no crash points).
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    // The parent keeps its own write end open, so the pipe never reports its end; without this
    // flag the read loop below would block once the pipe is empty.
    ASSERT_EQ(::fcntl(acks[0], F_SETFL, O_NONBLOCK), 0);
    // One byte for each success. It stays in the pipe when the child is killed, so the parent can
    // still count it.
    auto acknowledge = [&] { (void)!::write(acks[1], "a", 1); };
    // Empties the pipe and returns the number of bytes, stopping at the failed read of an empty
    // pipe. A second call straight after gives 0, so a check has to keep the first result.
    auto acknowledged = [&] {
        char buffer[64];
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(acks[0], buffer, sizeof buffer)) > 0;)
            total += n;
        return total;
    };
    // Pages are numbered from 1 and stored from 0, so page 1 is pages.at(0). The recount keeps
    // done_pages in step with the states, which the check compares.
    auto page_done = [](uint32_t index) {
        return [index](JobRecord& record) {
            record.pages.at(index - 1).state = JobState::Done;
            record.pages.at(index - 1).text = "ཀ";
            recount_job_progress(record);
        };
    };
    auto prepare = [&] {
        f.clear();
        JobStore writer(f.jobs_root());
        auto record = make_job(id, JobState::Queued);
        for (uint32_t index = 1; index <= 2; ++index)
            record.pages.push_back(make_page(index, JobState::Queued, ""));
        record.total_pages = 2;
        ASSERT_TRUE(save_job(writer, record));
        f.start();
        acknowledged(); // nothing of an earlier run
    };
    auto step = [&] {
        // The worker takes the job, the runner writes every page at once, the
        // worker ends the run, the user corrects a page.
        if (!update_job(*f.jobs, id, [](JobRecord& r) { r.state = JobState::Running; }))
            return;
        acknowledge();
        DeferredJobWrites writes(*f.jobs, id, std::chrono::milliseconds(0), 0);
        for (uint32_t index = 1; index <= 2; ++index) {
            // Leaving without an acknowledgement when a change is refused keeps the pipe's count
            // equal to the writes that answered success.
            if (!writes.change(page_done(index)))
                return;
            acknowledge();
        }
        if (!finish_job_run(*f.jobs, id, JobState::Done, std::nullopt))
            return;
        acknowledge();
        if (!save_page_text(*f.jobs, "local", id, 1, "改正"))
            return;
        acknowledge();
    };
    auto check = [&](long point) {
        SCOPED_TRACE(describe(point));
        // Read first and once, since reading uses the count up: 0 when nothing was acknowledged, 5
        // when the step ran through.
        ssize_t done = acknowledged();
        // In place before start(), because a broken record is reported while the store is being
        // opened.
        LogCapture logs;
        f.start();
        EXPECT_TRUE(logs.with_message("跳过损坏的任务记录").empty());
        // A crash between opening and renaming the temporary file leaves it in the folder, so
        // finding job.json alone shows that the restart cleared it away.
        EXPECT_EQ(folder_names(f.job_dir(id)), std::vector<std::string> { "job.json" });
        auto on_disk = parse_job_record(read_file(f.job_dir(id) / "job.json").value());
        ASSERT_TRUE(on_disk.ok()) << on_disk.error();
        // Each line ties one write to its place in the step, in both directions. With done at 2
        // the file must say running, page 1 done and page 2 not. Equality can be asked because a
        // write's last crash point is its rename: killed before it, the old record stands; once
        // past it, the acknowledgement is sent before the next crash point comes.
        EXPECT_EQ(on_disk->state != JobState::Queued, done >= 1);
        EXPECT_EQ(on_disk->pages.at(0).state == JobState::Done, done >= 2);
        EXPECT_EQ(on_disk->pages.at(1).state == JobState::Done, done >= 3);
        EXPECT_EQ(on_disk->state == JobState::Done, done >= 4);
        EXPECT_EQ(on_disk->pages.at(0).text == "改正", done >= 5);
        EXPECT_EQ(on_disk->done_pages, count_done_pages(on_disk->pages));
        // Interrupted while running: queued again at the start.
        auto loaded = load_job(*f.jobs, id, "local");
        ASSERT_TRUE(loaded);
        // The requeueing shows in the loaded record only: the file, read after start(), still says
        // running. With done at 2, disk and memory therefore differ, running against queued; in
        // the other states they agree.
        EXPECT_EQ(loaded->state, on_disk->state == JobState::Running ? JobState::Queued : on_disk->state);
        if (point < 0) {
            EXPECT_EQ(done, 5);
        }
    };
    long points = crash_at_every_point(prepare, step, check);
    ::close(acks[0]);
    ::close(acks[1]);
    // Five writes of two calls each (open and rename) at the least.
    EXPECT_GE(points, 10);
}

// ---- What is synced, and when -----------------------------------------------

// True when `calls` holds calls matching `wanted` in that order (others may come between).
bool in_order(const std::vector<FileCall>& calls, const std::vector<std::function<bool(const FileCall&)>>& wanted)
{
    // `next` is the first matcher not yet met, and one call can meet at most one. For wanted open,
    // fsync the calls open, write, fsync take it from 0 to 1 to 2 and pass; fsync, open stops at 1
    // and fails. An empty list of matchers passes.
    size_t next = 0;
    for (auto const& call : calls) {
        if (next < wanted.size() && wanted[next](call))
            ++next;
    }
    return next == wanted.size();
}

// Joins an operation name and a path test into one matcher. For a rename the path tested is the
// one being renamed, which is why the tests below give the temporary name there.
std::function<bool(const FileCall&)> call(std::string op, std::function<bool(const std::string&)> path)
{
    return [op = std::move(op), path = std::move(path)](const FileCall& c) { return c.op == op && path(c.path); };
}

// Compares the paths as text, so both have to be spelled the same way; it does not resolve links
// or dots.
std::function<bool(const std::string&)> named(fs::path wanted)
{
    return [wanted = std::move(wanted)](const std::string& path) { return path == wanted.native(); };
}

// Accepts direct children only, not files in deeper folders, and an empty suffix accepts every
// name. The suffix is copied into a string because the matcher outlives the view it was passed as.
std::function<bool(const std::string&)> inside(fs::path folder, std::string_view suffix = {})
{
    return [folder = std::move(folder), suffix = std::string(suffix)](const std::string& path) {
        return fs::path(path).parent_path() == folder && path.ends_with(suffix);
    };
}

TEST(Durability, NewFoldersAndCopiesAreSyncedBeforeTheRecordsThatNameThem)
{
    DataFolder f;
    f.clear();
    f.start();
    fs::path input = f.outside("input.pdf");
    ASSERT_TRUE(write_file(input, "%PDF-1.4 input"));
    auto engine = new_sidecar(f.outside("no-engine"), f.outside("no-python").native());

    {
        // Starts after the input was written, so the trace holds the creation's calls and not the
        // test's own preparation.
        FileCallTrace trace;
        JobContext context { "local", f.jobs, engine };
        auto job = create_job(context, "input.pdf", input, SourceKind::Pdf, OcrMode::Tibetan);
        ASSERT_TRUE(job.ok()) << job.error();
        fs::path folder = f.job_dir(job->id);
        // The new folder's name is an entry in its parent, so the parent has to be synced after
        // mkdir; otherwise a power loss could take the folder together with the synced files in
        // it. The rename that makes the record visible comes last, when the copy it speaks of is
        // already on disk.
        EXPECT_TRUE(in_order(trace.calls(),
            {
                call("mkdir", named(folder)),
                call("fsync", named(f.jobs_root())),
                call("open", named(folder / "original")),
                call("fsync", named(folder / "original")),
                call("rename", named(folder / save_temp_name(job->id))),
            }));
    }
    {
        FileCallTrace trace;
        auto answer = create_book(*f.books, "新书", "tibetan");
        ASSERT_TRUE(answer.ok()) << answer.error();
        // The id is chosen during the creation, so the folder to look for is known only from the
        // answer.
        std::string id = Json::parse(*answer)["id"];
        EXPECT_TRUE(in_order(trace.calls(),
            {
                call("mkdir", named(f.book_dir(id))),
                call("fsync", named(f.books_root())),
                call("rename", inside(f.book_dir(id), ".tmp")),
            }));

        fs::path source = f.outside("cover.png");
        ASSERT_TRUE(write_file(source, "png"));
        // A trace of its own, started after the source was written, so the calls of the book's
        // creation cannot satisfy the sequence expected of the cover.
        FileCallTrace cover_trace;
        ASSERT_TRUE(set_book_cover(*f.books, *f.jobs, "local", id, source.native()).ok());
        EXPECT_TRUE(in_order(cover_trace.calls(),
            {
                call("open", inside(f.book_dir(id), ".tmp")),
                call("fsync", inside(f.book_dir(id), ".tmp")),
                call("rename", inside(f.book_dir(id), ".tmp")),
            }));
    }
}

// A job record reaches its name only synced, whichever operation writes it:
// the temporary file is opened, written and synced before it replaces the old
// record, and the folder is synced after the rename.
TEST(Durability, JobRecordsAreSyncedBeforeTheyReplaceTheOldOnes)
{
    DataFolder f;
    f.clear();
    const std::string id = job_id(9);
    {
        JobStore writer(f.jobs_root());
        auto record = make_job(id, JobState::Queued);
        record.pages.push_back(make_page(1, JobState::Queued, ""));
        record.total_pages = 1;
        ASSERT_TRUE(save_job(writer, record));
    }
    f.start();
    fs::path folder = f.job_dir(id);
    fs::path temp = folder / save_temp_name(id);
    // The entries run in this order on the same job and build on each other: it is queued, then
    // running, then has its page done, then ends.
    struct Write {
        std::string name;
        std::function<bool()> run;
    } writes[] = {
        { "update_job", [&] { return update_job(*f.jobs, id, [](JobRecord& r) { r.state = JobState::Running; }).ok(); } },
        { "a run's page write",
            [&] {
                // The writer lives only inside this call, so whatever it writes, up to its
                // destruction, falls within the trace of this entry.
                DeferredJobWrites pages(*f.jobs, id, std::chrono::milliseconds(0));
                return pages.change([](JobRecord& r) { r.pages.at(0).state = JobState::Done; }).ok();
            } },
        { "the end of a run", [&] { return finish_job_run(*f.jobs, id, JobState::Done, std::nullopt).ok(); } },
    };
    for (auto const& write : writes) {
        SCOPED_TRACE(write.name);
        // A new trace for each entry, so that a sync done for an earlier write cannot stand in for
        // one missing here.
        FileCallTrace trace;
        ASSERT_TRUE(write.run());
        // Renaming before the sync could, after a power loss, leave job.json naming a file whose
        // bytes never arrived. The folder's own sync comes after the rename because it is what
        // makes the new name last.
        EXPECT_TRUE(in_order(trace.calls(),
            {
                call("open", named(temp)),
                call("write", named(temp)),
                call("fsync", named(temp)),
                call("rename", named(temp)),
                call("fsync", named(folder)),
            }))
            << "open → write → fsync → rename → fsync of the folder";
        // Nothing is written into the temporary file once it was synced.
        auto calls = trace.calls();
        // Finds the first sync of the temporary file. If there were none, the range searched below
        // would be empty and pass, but the order check above would already have failed.
        auto synced = std::find_if(calls.begin(), calls.end(), [&](const FileCall& c) { return c.op == "fsync" && c.path == temp.native(); });
        EXPECT_TRUE(std::none_of(synced, calls.end(), [&](const FileCall& c) { return c.op == "write" && c.path == temp.native(); }));
    }
}

// ---- A full disk ------------------------------------------------------------

// Writes into temporary record files fail as on a full disk.
auto disk_full()
{
    // Only the write itself is refused; opening and renaming still work. The refusal lasts as long
    // as the returned object, so the tests hold it in a block and have their space back when the
    // block ends.
    return FailFileCalls([](const FileCall& c) { return c.op == "write" && c.path.ends_with(".tmp"); });
}

TEST(DiskFull, RefusedJobChangesAreNeitherShownNorKeptNorRun)
{
    RunnerFixture fx;
    auto job = fx.add_job(job_id(1), { JobState::Done, JobState::Done }, OcrMode::Tibetan, JobState::Done);
    // Takes a wake-up that adding the job may have left, so the later check that none is waiting
    // speaks of the refused retry alone.
    fx.store().wake().try_take();
    ASSERT_TRUE(save_page_text(fx.store(), "local", job.id, 1, "改正").ok());
    auto stored_text = [&](uint32_t page) { return fx.job(job.id).pages.at(page - 1).text; };

    {
        auto full = disk_full();
        auto edit = save_page_text(fx.store(), "local", job.id, 1, "被拒的改正");
        ASSERT_FALSE(edit.ok());
        EXPECT_THAT(edit.error(), StartsWith("存储错误："));
        auto retried = retry_job(fx.store(), "local", job.id);
        ASSERT_FALSE(retried.ok());
        EXPECT_THAT(retried.error(), StartsWith("存储错误："));
        // Asks through the same call that serves a job's details, to see that the refused text and
        // the refused requeueing are both absent from what is shown, not just from the file.
        auto shown = get_job(fx.store(), "local", job.id);
        ASSERT_TRUE(shown.ok());
        auto record = parse_job_record(*shown);
        EXPECT_EQ(record->pages.at(0).text, "改正");
        EXPECT_EQ(record->state, JobState::Done);
        // A wake-up here would send the worker to a job whose retry was never stored.
        EXPECT_FALSE(fx.store().wake().try_take());
    }

    // Space again: the next write carries its own change and nothing refused.
    ASSERT_TRUE(save_page_text(fx.store(), "local", job.id, 2, "第二页").ok());
    // A save writes the whole record, so a refused change still held in memory would have reached
    // the disk along with page 2's text.
    auto on_disk = parse_job_record(file_text(fx.job_dir(job.id) / "job.json"));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->pages.at(0).text, "改正");
    EXPECT_EQ(on_disk->pages.at(1).text, "第二页");
    EXPECT_EQ(on_disk->state, JobState::Done);
    // The refused retry never runs: the saved correction stays.
    EXPECT_FALSE(pick_and_run_job(*fx.context));
    EXPECT_EQ(stored_text(1), "改正");
    EXPECT_TRUE(fx.calls().empty());
}

TEST(DiskFull, ACreationWhoseRecordCannotBeWrittenLeavesNoFolder)
{
    RunnerFixture fx;
    fs::path input = fx.temp.path() / "input.pdf";
    ASSERT_TRUE(write_file(input, "%PDF-1.4 input"));
    {
        // The folder and the copy of the input are made before the record's write fails, so there
        // is something to take back. No store is reopened before the checks, so the failed
        // submission itself must have removed it.
        auto full = disk_full();
        auto answer = submit_job(*fx.context, { input.native(), {}, {} });
        ASSERT_FALSE(answer.ok());
        EXPECT_THAT(answer.error(), StartsWith("存储错误："));
    }
    EXPECT_TRUE(list_job_summaries(fx.store(), "local").empty());
    EXPECT_TRUE(folder_names(fx.jobs_root()).empty());
}

TEST(DiskFull, AQueuedJobStaysQueuedWhenNeitherTheWorkerNorACancelCanWrite)
{
    RunnerFixture fx;
    auto job = fx.add_job(job_id(1), { JobState::Queued });
    auto before = fx.job(job.id);
    {
        auto full = disk_full();
        // The worker has to store the running state before it may start; with that refused, it
        // reports that it ran nothing.
        EXPECT_FALSE(pick_and_run_job(*fx.context));
        auto cancelled = cancel_job(*fx.context, job.id);
        ASSERT_FALSE(cancelled.ok());
        EXPECT_THAT(cancelled.error(), StartsWith("存储错误："));
    }
    auto after = fx.job(job.id);
    EXPECT_EQ(after.state, JobState::Queued);
    // The unchanged time shows that the whole record went back to its earlier value, not only its
    // state.
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_TRUE(fx.calls().empty());
}

TEST(DiskFull, ARunWhoseEndCannotBeWrittenSaysSoAndIsNotRunAgainAfterARestart)
{
    RunnerFixture fx;
    auto job = fx.add_job(job_id(1), { JobState::Queued }, OcrMode::Books);
    fx.render_pages(job.id, 1);
    JobRecord record;
    {
        // Marking the job running succeeds; storing its page and its end do not.
        int writes = 0;
        // The counter rises only for writes to temporary files, as the tests before it cut the
        // others off. The first gives 1 and passes, marking the job running; the second and all
        // later ones are refused.
        FailFileCalls full(
            [&](const FileCall& c) { return c.op == "write" && c.path.ends_with(".tmp") && ++writes > 1; });
        LogCapture logs;
        record = fx.run(job.id);
        EXPECT_FALSE(logs.with_message("无法写入任务状态").empty());
    }
    // The run has ended: the job is not left "running" with nobody running it,
    // and the window says why.
    EXPECT_EQ(record.state, JobState::Failed);
    EXPECT_EQ(record.error, "任务结果未能保存：存储错误：" + os_error_text(ENOSPC));
    // The page was recognised but never stored, so it must not be shown as done.
    EXPECT_EQ(record.pages.at(0).state, JobState::Queued);
    EXPECT_EQ(job_summary(record).error, record.error);
    // No temporary file is left; the mark of the unsaved end is.
    EXPECT_EQ(folder_names(fx.job_dir(job.id)),
        (std::vector<std::string> { "job.ended", "job.json", "original", "pages" }));
    // The file still says running, which a start would normally take for an interruption and queue
    // again. Only the job.ended file beside it tells that the run was over.
    EXPECT_EQ(parse_job_record(file_text(fx.job_dir(job.id) / "job.json"))->state, JobState::Running);

    // A restart finds the job ended, not interrupted: it is not run again unasked.
    LogCapture logs;
    auto reopened = open_job_store(fx.jobs_root(), "local");
    ASSERT_TRUE(reopened);
    // The fixture's helpers reach the store through the context, so the reopened one has to be put
    // there before they are used again.
    fx.context->jobs = *reopened;
    auto loaded = load_job(fx.store(), job.id, "local");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, JobState::Failed);
    EXPECT_EQ(loaded->error, record.error);
    EXPECT_EQ(logs.with_message("上次运行的结果未能保存，任务不再自动识别").size(), 1u);
    fx.clear_calls();
    // Nothing may be picked up although the file said running before the restart; only the
    // explicit retry further down queues the job again.
    EXPECT_FALSE(pick_and_run_job(*fx.context));
    EXPECT_TRUE(fx.calls().empty());
    // Written back as loaded, the mark gone; a retry runs it as usual.
    EXPECT_EQ(folder_names(fx.job_dir(job.id)), (std::vector<std::string> { "job.json", "original", "pages" }));
    ASSERT_TRUE(retry_job(fx.store(), "local", job.id).ok());
    EXPECT_EQ(fx.run(job.id).state, JobState::Done);
}

TEST(DiskFull, PagesStoredInMemoryGoBackToTheDiskWhenTheirWriteIsRefused)
{
    RunnerFixture fx;
    // Page 2 comes more than a second after the run began: storing it writes the record.
    fx.behave({ { "sleep", { { "ocr.document:2", 1.2 } } } });
    auto job = fx.add_job(job_id(1), { JobState::Queued, JobState::Queued, JobState::Queued }, OcrMode::Books);
    fx.render_pages(job.id, 3);
    // Only that write is refused; the final state is written.
    int writes = 0;
    // The first write marks the job running and passes, the second carries pages 1 and 2 and is
    // refused, and the third, with the failed state, passes again.
    FailFileCalls full([&](const FileCall& c) { return c.op == "write" && c.path.ends_with(".tmp") && ++writes == 2; });
    auto record = fx.run(job.id);
    EXPECT_EQ(record.state, JobState::Failed);
    EXPECT_THAT(record.error.value_or(""), StartsWith("存储错误："));
    EXPECT_EQ(parse_job_record(file_text(fx.job_dir(job.id) / "job.json"))->state, JobState::Failed);
    // Neither page 1 (kept in memory until then) nor page 2 is shown or saved: the
    // refused write took them back to what the disk had.
    EXPECT_EQ(record.pages.at(0).state, JobState::Queued);
    EXPECT_EQ(record.pages.at(1).state, JobState::Queued);
    EXPECT_EQ(record.done_pages, 0u);
    // Page 3 is never asked for: the refused write ends the run.
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "ocr.document:1", "ocr.document:2", "ocr.ahead" }));
}

TEST(DiskFull, DeletingAJobWhoseBookCannotBeWrittenIsFinishedAtTheNextStart)
{
    DataFolder f;
    f.clear();
    const std::string doomed = job_id(1), holder = book_id(1);
    f.add_job(doomed);
    f.add_book(holder, { doomed });
    f.start();
    {
        auto full = disk_full();
        // The job goes first and the book is written afterwards, so the refusal comes when the job
        // can no longer be loaded but the book still lists it; the two checks after the block show
        // this halfway state.
        auto answer = delete_job(*f.jobs, *f.books, "local", doomed);
        ASSERT_FALSE(answer.ok());
        EXPECT_THAT(answer.error(), StartsWith("存储错误："));
    }
    EXPECT_FALSE(load_job(*f.jobs, doomed, "local").ok());
    EXPECT_EQ(f.book(holder)->job_ids, std::vector<std::string> { doomed });

    LogCapture logs;
    // With space available again, the start takes the job out of the book and removes what is left
    // of its folder.
    f.start();
    EXPECT_FALSE(load_job(*f.jobs, doomed, "local").ok());
    EXPECT_TRUE(f.book(holder)->job_ids.empty());
    EXPECT_TRUE(folder_names(f.jobs_root()).empty());
    auto finished = logs.with_message("已完成上次中断的删除");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].field_value("id"), doomed);
}

TEST(DiskFull, ACoverWhoseRecordCannotBeSavedLeavesTheOldCover)
{
    DataFolder f;
    f.clear();
    const std::string id = book_id(1);
    f.add_book(id, {}, "cover.png");
    f.start();
    fs::path source = f.outside("new.jpg");
    ASSERT_TRUE(write_file(source, "new image"));
    {
        // The copy goes through; the record's write does not.
        FailFileCalls full(
            [&](const FileCall& c) { return c.op == "write" && c.path.ends_with(book_save_temp_name(id)); });
        // The refusal is tied to the record's own temporary name. The cover is copied through a
        // .tmp file too, so refusing all of those would stop the change before it reached the
        // record.
        auto answer = set_book_cover(*f.books, *f.jobs, "local", id, source.native());
        ASSERT_FALSE(answer.ok());
        EXPECT_THAT(answer.error(), StartsWith("存储错误："));
    }
    EXPECT_EQ(f.book(id)->cover, "cover.png");
    // Neither the refused record nor the new cover stays.
    EXPECT_EQ(folder_names(f.book_dir(id)), (std::vector<std::string> { "book.json", "cover.png" }));
    // The bytes are checked as well, since an intact name alone would not show that the old image
    // was left untouched.
    EXPECT_EQ(read_file(f.book_dir(id) / "cover.png").value(), "old cover.png");
}

} // namespace
} // namespace kelpa::testing
