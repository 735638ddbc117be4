// Runs kelpa-ocr-cli as a subprocess, in a private XDG_DATA_HOME.

#include "app_test_support.h"

#include "settings/settings.h"
#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

using namespace kelpa;
using namespace kelpa::testing;

namespace {

// A line feed ends a line rather than starting an empty one, so "a\nb\n" gives two lines. A last
// line without a line feed is kept too.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The answers ("OK ..." and "ERR ...") and "RESTART" lines of the output, in order.
std::vector<std::string> answer_lines(const std::vector<std::string>& lines)
{
    std::vector<std::string> answers;
    for (auto const& line : lines) {
        // rfind with position 0 tests only the start of the line. Log lines share standard output
        // with the answers and are dropped here; RESTART has to be the whole line.
        if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line == "RESTART")
            answers.push_back(line);
    }
    return answers;
}

// What the harness reads its standard input from.
enum class Input { Pipe, File, Socket };

// Each test gets its own temporary folder and drives one main harness process through it: start()
// launches it, send() writes commands, and wait() ends its input and collects the exit status.
// Output goes to a file instead of a pipe, so the harness never blocks on an unread pipe and a
// test can reread everything printed so far. invoke() bundles start and wait for a single command,
// and run_other() runs a second process without touching the state of the first.
class Harness : public ::testing::Test {
protected:
    // Starts the harness with `args`. Standard input is a pipe or a socket
    // whose other end is kept in `m_stdin`, or a file holding `file_input`.
    // Starts the harness with `args` and `env`, its standard input and output on `in` and `out`.
    static pid_t spawn_harness(std::vector<std::string> args, std::vector<std::string> env, int in, int out)
    {
        // The program goes in before any pointer is taken, because inserting moves the strings and
        // would leave earlier data() pointers dangling. Both arrays end in a null pointer, as
        // execve requires.
        args.insert(args.begin(), KELPA_OCR_CLI);
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Everything that allocates is done before the fork, so the child makes only system calls.
        // dup2 clears close-on-exec on the copies, which lets descriptors 0 and 1 survive execve
        // while the originals close. If execve fails, the child reports status 127.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // The harness's environment: this one's, with the per-user folders in `temp`.
    std::vector<std::string> environment(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // Settings of the developer's own shell must not reach the harness. The variables set
            // below are removed here first as well, since a duplicate entry would leave it open
            // which value is used.
            if (entry.rfind("KELPA_OCR_", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0
                || entry.rfind("HOME=", 0) == 0 || entry.rfind("SPDLOG_LEVEL=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + xdg().native());
        env.push_back("HOME=" + (temp.path() / "home").native());
        // A fixed interpreter spares each run the interpreter search.
        env.push_back("KELPA_OCR_PYTHON=python3");
        // Beside another harness, the HTTP API of either may not have the port.
        env.push_back("KELPA_OCR_API_PORT=0");
        // Entries of the test come last. KELPA_OCR_DATA_DIR, for example, was dropped from the
        // inherited ones above, so the test's value is the only one.
        for (auto const& entry : extra)
            env.push_back(entry);
        return env;
    }

    // The fatal assertions here return from this method only, not from the test that called it.
    void start(std::vector<std::string> args, Input input = Input::Pipe, std::string_view file_input = {})
    {
        m_out_path = temp.path() / "stdout.txt";
        std::vector<std::string> env = environment(extra_env);

        int in[2];
        // In each case in[0] becomes the harness's standard input and in[1] the end the test
        // keeps. Close-on-exec matters for in[1]: if the harness inherited it, its own copy would
        // hold the input open and it would never see the end.
        switch (input) {
        case Input::Pipe:
            ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
            break;
        case Input::Socket:
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
            break;
        case Input::File: {
            auto path = temp.path() / "stdin.txt";
            ASSERT_TRUE(write_file(path, file_input).ok());
            in[0] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // There is no other end to write to with a file. -1 makes close_stdin() do nothing,
            // and the harness reaches the end of input by itself.
            in[1] = -1;
            ASSERT_GE(in[0], 0);
            break;
        }
        }
        // Truncating means that after several runs in one test, output() shows the latest one
        // only.
        int out = ::open(m_out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        m_pid = spawn_harness(std::move(args), std::move(env), in[0], out);
        ASSERT_GE(m_pid, 0);
        ::close(in[0]);
        ::close(out);
        // The parent has closed its copies of the harness's ends by now and keeps just the writing
        // side.
        m_stdin = in[1];
    }

    void send(std::string_view text)
    {
        // The descriptor is blocking, so a text larger than the pipe's buffer waits here while the
        // harness reads. A short write counts as a failure, because the harness would then see a
        // cut line.
        ASSERT_EQ(::write(m_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_stdin()
    {
        // Safe to repeat: wait() and TearDown() both call this, and the -1 keeps a descriptor
        // number from being closed twice.
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }

    // Waits for the harness to end; its exit status, or -1 after 60 seconds.
    int wait()
    {
        // End of input is what makes `serve` finish, so it has to come before the waiting. With
        // `invoke` it merely leaves the input empty.
        close_stdin();
        auto deadline = Clock::now() + std::chrono::seconds(60);
        int status = 0;
        // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline
        // between polls.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The process has been collected and its number may be reused, so TearDown() must not
        // signal it.
        m_pid = -1;
        // A harness ended by a signal gives -1, which no test can mistake for a regular exit
        // status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output() const
    {
        // An unreadable file counts as empty output, so polling can go on and comparisons fail in
        // the ordinary way.
        auto text = read_file(m_out_path);
        return text.ok() ? *text : std::string();
    }
    std::vector<std::string> lines() const { return split_lines(output()); }

    bool wait_for_output(std::string_view needle)
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        // The whole file is searched again on each round, log lines included, so the needle has to
        // be text that only the awaited answer prints.
        while (output().find(needle) == std::string::npos) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Runs `invoke NAME [JSON]` to its end: the exit status and the last line.
    std::pair<int, std::string> invoke(std::string name, std::optional<std::string> json = std::nullopt)
    {
        std::vector<std::string> args { "invoke", std::move(name) };
        if (json)
            args.push_back(*json);
        start(args);
        int status = wait();
        // Log lines come before the answer, so the last line is the result: OK, ERR or RESTART. No
        // output at all gives an empty string.
        auto all = lines();
        return { status, all.empty() ? std::string() : all.back() };
    }

    // Runs another harness to its end beside the one started, its standard input
    // empty: the exit status and the last line of its output.
    std::pair<int, std::string> run_other(std::vector<std::string> args, const std::vector<std::string>& extra = {})
    {
        // A separate output file and local variables keep m_pid, m_stdin and m_out_path pointing
        // at the first harness, which may still be running.
        auto out_path = temp.path() / "other-stdout.txt";
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = spawn_harness(std::move(args), environment(extra), in, out);
        ::close(in);
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto text = read_file(out_path);
        auto all = split_lines(text.ok() ? *text : std::string());
        return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, all.empty() ? std::string() : all.back() };
    }

    static nlohmann::ordered_json answer_of(const std::string& line)
    {
        // This check does not stop the function. On an ERR line the parse below then throws, which
        // googletest reports as a failure of the test. The ordered type keeps the keys in the
        // order they were printed.
        EXPECT_EQ(line.rfind("OK ", 0), 0u) << line;
        return nlohmann::ordered_json::parse(line.substr(3));
    }

    fs::path xdg() const { return temp.path() / "xdg"; }
    // The default data directory. settings.json stays here even when the data itself is moved
    // elsewhere, which is why tests load the settings from this folder after a change.
    fs::path app_dir() const { return xdg() / "org.kelpa.ocr"; }

    void TearDown() override
    {
        // Runs after failed assertions too, so a harness that a test left running is killed and
        // collected before the temporary folder goes away.
        close_stdin();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    TempDir temp;
    // Has to be filled before start() or invoke(), which read it when they build the environment.
    std::vector<std::string> extra_env;
    fs::path m_out_path;
    pid_t m_pid { -1 };
    int m_stdin { -1 };
};

TEST_F(Harness, AppInfoOnAFreshStart)
{
    auto [status, last] = invoke("app_info");
    EXPECT_EQ(status, 0) << output();
    auto info = answer_of(last);
    EXPECT_EQ(keys_of(info), app_info_keys);
    EXPECT_TRUE(info["maxPages"].is_null());
    EXPECT_EQ(info["locale"], "zh");
    EXPECT_EQ(info["engineMode"], "auto");
    EXPECT_EQ(info["usingCustomDataDir"], false);
    EXPECT_EQ(info["dataDir"], app_dir().native());
    EXPECT_EQ(info["defaultDataDir"], app_dir().native());
    EXPECT_EQ(info["python"], "python3");
    // The log line on standard output must name the same folder as the answer.
    EXPECT_NE(output().find("OCR 数据目录 data=" + app_dir().native()), std::string::npos) << output();
    // Start-up writes no settings file.
    EXPECT_FALSE(fs::exists(app_dir() / "settings.json"));
}

TEST_F(Harness, DataDirectoryVariableIsHonoured)
{
    auto chosen = temp.path() / "elsewhere";
    extra_env.push_back("KELPA_OCR_DATA_DIR=" + chosen.native());
    auto [status, last] = invoke("app_info");
    EXPECT_EQ(status, 0) << output();
    auto info = answer_of(last);
    EXPECT_EQ(info["dataDir"], chosen.native());
    EXPECT_EQ(info["jobsDir"], (chosen / "jobs").native());
    EXPECT_EQ(info["usingCustomDataDir"], true);
}

TEST_F(Harness, ErrorsEndWithErrAndStatusOne)
{
    // `last` is compared as a prefix, so the JSON case can leave out the parser's own details
    // after the colon. The list covers an unknown name, a value the command refuses, a value of
    // the wrong type, and arguments that are not JSON.
    struct Case {
        std::string name;
        std::optional<std::string> json;
        std::string last;
    } cases[] = {
        { "nosuch", std::nullopt, "ERR command `nosuch` not found" },
        { "set_max_pages", R"({"maxPages":0})", "ERR 页数上限必须大于 0，留空表示不限页数" },
        { "set_max_pages", R"({"maxPages":1.5})",
            "ERR invalid value for key `maxPages` of command `set_max_pages`: expected a non-negative integer or null, "
            "found a number with a fraction" },
        { "app_info", "{", "ERR invalid JSON arguments: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + c.json.value_or(""));
        auto [status, last] = invoke(c.name, c.json);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(last.rfind(c.last, 0), 0u) << last;
    }
}

TEST_F(Harness, SettingsCommandsWriteTheFile)
{
    auto [status, last] = invoke("set_max_pages", R"({"maxPages":40})");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer_of(last)["maxPages"], 40);

    // Without arguments the limit becomes null, and the file then omits the key instead of storing
    // a null. The exact text also fixes the two-space indent and the missing final line feed.
    std::tie(status, last) = invoke("set_max_pages");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(answer_of(last)["maxPages"].is_null());
    EXPECT_EQ(read_file(app_dir() / "settings.json").value(), "{\n  \"locale\": \"zh\",\n  \"engine\": \"auto\"\n}");

    // An object with the locale as its single key and null as its value is accepted like the plain
    // string "bo".
    std::tie(status, last) = invoke("set_locale", R"({"locale":{"bo":null}})");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer_of(last)["locale"], "bo");
    EXPECT_EQ(load_settings(app_dir()).locale, AppLocale::Bo);
}

TEST_F(Harness, ServeAnswersEachLineInOrderUntilInputEnds)
{
    start({ "serve" });
    // Eight lines give seven answers, because the empty one is skipped. Bad lines are answered
    // with an error and reading goes on. The `args` of the `submit_job` line is only the envelope;
    // the command looks for its own `args` inside it. The last line has no line feed and is still
    // answered once the input ends.
    send("{\"cmd\":\"cancel_update\"}\n"
         "\n"
         "not json\n"
         "{\"cmd\":\"App_info\"}\n"
         "[\"app_info\"]\n"
         "{\"cmd\":\"set_locale\",\"args\":{\"locale\":\"bo\"}}\n"
         "{\"cmd\":\"submit_job\",\"args\":{\"path\":\"/x.pdf\",\"mode\":\"tibetan\"}}\n"
         "{\"cmd\":\"list_jobs\"}");
    EXPECT_EQ(wait(), 0);
    auto answers = answer_lines(lines());
    ASSERT_EQ(answers.size(), 7u) << output();
    EXPECT_EQ(answers[0], "OK null");
    EXPECT_EQ(answers[1].rfind("ERR invalid command line: ", 0), 0u);
    EXPECT_EQ(answers[2], "ERR command `App_info` not found");
    EXPECT_EQ(answers[3].rfind("ERR a command line is an object", 0), 0u);
    EXPECT_EQ(answer_of(answers[4])["locale"], "bo");
    EXPECT_EQ(answers[5], "ERR command `submit_job` is missing the required key `args`");
    EXPECT_EQ(answers[6], "OK []");
}

TEST_F(Harness, ServeAnswersAreAlwaysOneLine)
{
    start({ "serve" });
    // An error text echoing a line feed must not print a line of its own,
    // least of all one that reads as an answer.
    send(std::string("{\"cmd\":\"cancel_update\"}\0junk\n", 29));
    // 100,000 nested arrays are far beyond the limit of 512 levels, so the line has to be refused
    // with an error and not exhaust the stack.
    send("{\"cmd\":\"app_info\",\"args\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}\n");
    // In a raw string the backslashes reach the harness as JSON escapes, so this is one input
    // line. Only after parsing does the path hold a real line feed followed by "OK {".
    send(R"({"cmd":"submit_job","args":{"args":{"path":"/missing\nOK {\"forged\":true}\r\u2028.pdf","mode":"tibetan"}}})"
         "\n");
    send(R"({"cmd":"create_book","args":{"title":"a\u2028b","mode":"tibetan"}})" "\n");
    EXPECT_EQ(wait(), 0);
    auto answers = answer_lines(lines());
    // If the echoed path were printed with its line feed, the forged "OK {" would count as a fifth
    // answer.
    ASSERT_EQ(answers.size(), 4u) << output();
    // The object before the NUL is 23 characters long, so the NUL stands in column 24. With "junk"
    // and the line feed that makes the 29 bytes sent.
    EXPECT_EQ(answers[0].rfind("ERR invalid command line: unexpected NUL byte at line 1, column 24", 0), 0u) << answers[0];
    EXPECT_EQ(answers[1].rfind("ERR invalid command line: nesting deeper than 512 levels at line 1, column ", 0), 0u)
        << answers[1].substr(0, 200);
    EXPECT_EQ(answers[2], "ERR 文件不存在：/missing\\nOK {\"forged\":true}\\r\\u2028.pdf");
    // Inside the JSON of an answer the escape reads back as the same text.
    EXPECT_EQ(answer_of(answers[3])["title"], "a\u2028b");
    EXPECT_EQ(answers[3].find("\u2028"), std::string::npos);
}

TEST_F(Harness, ServeRestartsIntoTheNewDataDirectoryAndReadsOn)
{
    auto chosen = temp.path() / "library";
    start({ "serve" });
    // Both lines at once: the second must survive the restart in the pipe.
    send("{\"cmd\":\"set_data_dir\",\"args\":{\"path\":\"" + chosen.native() + "\"}}\n{\"cmd\":\"app_info\"}\n");
    // Input stays open until the restarted program has answered; this key is true only once the
    // new folder is in use.
    ASSERT_TRUE(wait_for_output("\"usingCustomDataDir\":true")) << output();
    EXPECT_EQ(wait(), 0);
    auto all = lines();
    auto restart = std::find(all.begin(), all.end(), "RESTART");
    ASSERT_NE(restart, all.end()) << output();
    // The last line is the answer to the second command, sent before the restart but read after
    // it.
    auto info = answer_of(all.back());
    EXPECT_EQ(info["dataDir"], chosen.native());
    EXPECT_EQ(info["defaultDataDir"], app_dir().native());
    EXPECT_EQ(load_settings(app_dir()).data_dir, chosen.native());
}

TEST_F(Harness, ServeReadsLongLinesWholeAndHandsTheRestOnAcrossARestart)
{
    // A line of several blocks, cut wherever the reads fall, in each kind of input.
    std::string padding(3'000'000, 'x');
    for (auto input : { Input::Pipe, Input::File, Input::Socket }) {
        auto label = input == Input::Pipe ? "pipe" : input == Input::File ? "file" : "socket";
        SCOPED_TRACE(label);
        auto chosen = temp.path() / (std::string("library-") + label);
        // The previous round saved its own folder in this file. On the first round there is
        // nothing to remove, which is not an error.
        fs::remove(app_dir() / "settings.json"); // each kind starts in the default data directory
        std::string text = "{\"cmd\":\"app_info\",\"args\":{\"padding\":\"" + padding + "\"}}\n"
            + "{\"cmd\":\"set_data_dir\",\"args\":{\"path\":\"" + chosen.native() + "\"}}\n"
            + "{\"cmd\":\"create_book\",\"args\":{\"title\":\"" + padding + "\",\"mode\":\"tibetan\"}}\n"
            + "{\"cmd\":\"app_info\"}";
        start({ "serve" }, input, text);
        // The file already holds the whole text before the harness starts.
        if (input != Input::File)
            send(text);
        EXPECT_EQ(wait(), 0);
        auto answers = answer_lines(lines());
        // One answer for each of the four lines. The overlong title is refused by the command
        // itself, which shows that its line arrived whole: a cut one would be reported as an
        // invalid command line.
        ASSERT_EQ(answers.size(), 4u) << output().substr(0, 2000);
        EXPECT_EQ(answer_of(answers[0])["dataDir"], app_dir().native());
        EXPECT_EQ(answers[1], "RESTART");
        EXPECT_EQ(answers[2], "ERR 书名不能为空且不能超过 240 个字符");
        EXPECT_EQ(answer_of(answers[3])["dataDir"], chosen.native());
    }
}

TEST_F(Harness, InvokeEndsWithRestartWhenTheCommandRestarts)
{
    auto chosen = temp.path() / "library";
    auto [status, last] = invoke("set_data_dir", "{\"path\":\"" + chosen.native() + "\"}");
    EXPECT_EQ(status, 0);
    // RESTART takes the place of an OK line, and the status is still 0.
    EXPECT_EQ(last, "RESTART");
    EXPECT_EQ(load_settings(app_dir()).data_dir, chosen.native());
}

TEST_F(Harness, ServeEndsOnSigterm)
{
    start({ "serve" });
    send("{\"cmd\":\"cancel_update\"}\n");
    // The answer shows that the harness is up and serving before the signal is sent. Its input
    // stays open, so the signal and not the end of input has to stop it.
    ASSERT_TRUE(wait_for_output("OK null")) << output();
    ::kill(m_pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If this fails, m_pid is still set and TearDown() kills the process.
    ASSERT_EQ(done, m_pid) << "still running after SIGTERM";
    m_pid = -1;
    // The harness must end by a normal exit with status 0; being killed by the signal would make
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A finished job of two pages in the default data directory.
const std::string two_page_job_id = "job_0000000000000000000000000000b001";

void write_two_page_job(const fs::path& jobs_dir)
{
    // Page numbers start at 1, while saved_texts() reads the same pages at array positions 0 and
    // 1.
    auto page = [](int index) {
        return nlohmann::ordered_json { { "index", index }, { "state", "done" }, { "text", "" }, { "lines", nullptr },
            { "error", nullptr }, { "dimensions", nullptr }, { "segmentation", nullptr } };
    };
    nlohmann::ordered_json job { { "id", two_page_job_id }, { "owner", "local" }, { "name", "经文.pdf" },
        { "kind", "pdf" }, { "mode", "tibetan" }, { "state", "done" }, { "createdAt", "2024-05-01T08:30:00Z" },
        { "updatedAt", "2024-05-01T08:30:00Z" }, { "totalPages", 2 }, { "donePages", 2 },
        { "pages", { page(1), page(2) } }, { "text", "" }, { "error", nullptr }, { "expiresAt", 0 } };
    fs::create_directories(jobs_dir / two_page_job_id);
    // A failure here leaves only this function, so the caller wraps it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(write_file(jobs_dir / two_page_job_id / "job.json", job.dump(2)).ok());
}

nlohmann::json save_page_args(int page, std::string_view text)
{
    return { { "id", two_page_job_id }, { "page", page }, { "text", text } };
}

std::string save_page_line(int page, std::string_view text)
{
    // dump() without an indent escapes line feeds inside strings, so the command stays on one line
    // whatever the text holds.
    return nlohmann::json { { "cmd", "save_page_text" }, { "args", save_page_args(page, text) } }.dump() + "\n";
}

// The texts of the two pages as job.json holds them now.
std::pair<std::string, std::string> saved_texts(const fs::path& jobs_dir)
{
    auto text = read_file(jobs_dir / two_page_job_id / "job.json");
    // A missing file gives two empty texts, and the comparison in the test reports it.
    if (!text.ok())
        return {};
    auto job = nlohmann::json::parse(*text);
    return { job["pages"][0]["text"], job["pages"][1]["text"] };
}

// Two programs on one data directory: the second is refused while the first
// runs, whichever way it runs, so it can never write over the first one's
// edits; once the first has ended the second works on what the first saved.
TEST_F(Harness, ASecondProgramOnTheSameDataDirectoryIsRefused)
{
    // The job has to be on disk before the harness starts on this folder.
    ASSERT_NO_FATAL_FAILURE(write_two_page_job(app_dir() / "jobs"));
    start({ "serve" });
    send(save_page_line(1, "ཀ་ཁ་"));
    // The answer shows that page 1 is saved and the folder is held before the others try.
    ASSERT_TRUE(wait_for_output("OK {")) << output();
    // Taken now because wait() resets m_pid. The refusal names the folder, the holder's program
    // and its process number.
    auto first_pid = std::to_string(m_pid);
    std::string refusal
        = "ERR 数据目录正在被另一个程序使用：" + app_dir().native() + "（kelpa-ocr-cli serve，进程 " + first_pid + "）";

    // Serving, an edit and a mere query are all refused alike. The edit targets page 2, so the
    // check after the loop would show it if it had been written.
    for (auto const& args : std::vector<std::vector<std::string>> {
             { "serve" }, { "invoke", "save_page_text", save_page_args(2, "ག").dump() },
             { "invoke", "app_info" } }) {
        SCOPED_TRACE(args.back());
        auto [status, last] = run_other(args);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(last, refusal);
    }
    EXPECT_EQ(saved_texts(app_dir() / "jobs"), std::make_pair(std::string("ཀ་ཁ་"), std::string()));

    // Another data directory is another program's to use meanwhile.
    auto [other_status, other_last] = run_other({ "invoke", "app_info" },
        { "KELPA_OCR_DATA_DIR=" + (temp.path() / "elsewhere").native() });
    EXPECT_EQ(other_status, 0) << other_last;

    EXPECT_EQ(wait(), 0);
    // The same edit that was refused now succeeds, and page 1 keeps the first program's text.
    auto [status, last] = run_other({ "invoke", "save_page_text", save_page_args(2, "ག").dump() });
    EXPECT_EQ(status, 0) << last;
    EXPECT_EQ(saved_texts(app_dir() / "jobs"), std::make_pair(std::string("ཀ་ཁ་"), std::string("ག")));
}

TEST_F(Harness, TheLockFileSaysWhoHoldsIt)
{
    start({ "serve" });
    send("{\"cmd\":\"cancel_update\"}\n");
    ASSERT_TRUE(wait_for_output("OK null")) << output();
    // Read while the harness still runs; the answer above shows that start-up, and with it the
    // taking of the lock, is over.
    auto holder = read_lock_holder(app_dir());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, m_pid);
    EXPECT_EQ(holder->program, "kelpa-ocr-cli serve");
    EXPECT_EQ(wait(), 0);
}

// A program that ends without letting go, killed, leaves no lock behind.
TEST_F(Harness, AKilledProgramLeavesTheFolderFree)
{
    start({ "serve" });
    send("{\"cmd\":\"cancel_update\"}\n");
    ASSERT_TRUE(wait_for_output("OK null")) << output();
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Already killed and collected, so TearDown() must leave this number alone. Collecting it also
    // ensures that the process is gone before the next one asks for the folder.
    m_pid = -1;
    auto [status, last] = run_other({ "invoke", "app_info" });
    EXPECT_EQ(status, 0) << last;
}

// A new data directory is locked before the old one is let go, and the lock
// goes on to the program the restart runs: nobody gets in between.
TEST_F(Harness, ChangingTheDataDirectoryTakesTheNewLockBeforeLettingGoOfTheOld)
{
    auto chosen = temp.path() / "library";
    start({ "serve" });
    send("{\"cmd\":\"set_data_dir\",\"args\":{\"path\":\"" + chosen.native() + "\"}}\n{\"cmd\":\"app_info\"}\n");
    // Waiting for the second command's answer puts the checks below after the restart, with the
    // harness still running.
    ASSERT_TRUE(wait_for_output("\"usingCustomDataDir\":true")) << output();

    auto [status, last] = run_other({ "invoke", "app_info" }, { "KELPA_OCR_DATA_DIR=" + chosen.native() });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last.rfind("ERR 数据目录正在被另一个程序使用：" + chosen.native(), 0), 0u) << last;
    auto holder = read_lock_holder(chosen);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, m_pid); // the same process after the restart
    // The old folder is free: a program started with the variable set to it gets it.
    std::tie(status, last) = run_other({ "invoke", "app_info" }, { "KELPA_OCR_DATA_DIR=" + app_dir().native() });
    EXPECT_EQ(status, 0) << last;
    EXPECT_EQ(wait(), 0);
}

TEST_F(Harness, AFolderAnotherProgramUsesCannotBeChosen)
{
    auto taken = temp.path() / "taken";
    fs::create_directories(taken);
    // The test process itself is the other program here, so the refusal has to show its own
    // process number.
    auto lock = DataDirLock::acquire(taken, "kelpa-ocr");
    ASSERT_TRUE(lock.ok()) << lock.error().message;

    auto [status, last] = invoke("set_data_dir", "{\"path\":\"" + taken.native() + "\"}");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last, "ERR 数据目录正在被另一个程序使用：" + taken.native() + "（kelpa-ocr，进程 " + std::to_string(::getpid()) + "）");
    // Nothing was saved: the next start stays where it was.
    EXPECT_EQ(load_settings(app_dir()).data_dir, std::nullopt);

    // Back to the default folder while another program uses it: refused the same way.
    AppSettings saved;
    // Starts the next run in a custom folder, so that resetting really means moving to the default
    // one. The path is made canonical first, free of symbolic links.
    saved.data_dir = fs::canonical(temp.path()).native() + "/library";
    ASSERT_TRUE(save_settings(app_dir(), saved).ok());
    auto default_lock = DataDirLock::acquire(app_dir(), "kelpa-ocr");
    ASSERT_TRUE(default_lock.ok()) << default_lock.error().message;
    std::tie(status, last) = invoke("reset_data_dir");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last.rfind("ERR 数据目录正在被另一个程序使用：" + app_dir().native(), 0), 0u) << last;
    // The refused reset must leave the saved choice as it was.
    EXPECT_EQ(load_settings(app_dir()).data_dir, saved.data_dir);
}

TEST(HarnessCommandLine, HelpAndVersionOnStandardOutput)
{
    // An empty `starts` matches any output, so the failing cases are checked separately below for
    // printing nothing on standard output. Both an unknown option and no arguments end with status
    // 2.
    struct Case {
        std::string args;
        int status;
        std::string starts;
    } cases[] = {
        { "--help", 0, "usage: kelpa-ocr-cli invoke NAME [JSON]" },
        { "-h", 0, "usage: kelpa-ocr-cli invoke NAME [JSON]" },
        { "--version", 0, "kelpa-ocr-cli 0.1.9\n" },
        { "--bogus", 2, "" },
        { "", 2, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // Standard error is dropped: what a script reads is standard output.
        auto run = run_tool("(" + std::string(KELPA_OCR_CLI) + " " + c.args + " 2>/dev/null)");
        EXPECT_EQ(WEXITSTATUS(run.status), c.status);
        EXPECT_EQ(run.output.rfind(c.starts, 0), 0u) << run.output;
        if (c.status != 0) {
            EXPECT_EQ(run.output, "");
        }
    }
}

} // namespace
