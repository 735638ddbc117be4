/*
 * Drives a Sidecar against a fake engine that runs as a real child process, and checks what each
 * outcome of a call does to that process. A request carries a rising id, its reply is a line of
 * JSON, and a call starts the engine when none is held. The tests use the fake's methods to
 * provoke errors, time-outs, stray output and overlapping calls, or end the engine themselves.
 * They then compare the bridge's pid() with the engine's own answer, the operating system's view
 * and the log.
 */
#include "sidecar/engine_commands.h"
#include "sidecar/sidecar.h"

#include "base/log.h"
#include "sidecar_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

namespace kelpa {
namespace {

using namespace kelpa::testing;
using namespace std::chrono_literals;
using Kind = SidecarError::Kind;

// A generous limit for calls that should answer soon; tests of the time-out pass a shorter one.
constexpr Millis quick = 10s;

class BridgeTest : public ::testing::Test {
protected:
    // Without this, writing to an engine that closed its input would end the test program by
    // signal instead of failing with EPIPE.
    static void SetUpTestSuite() { ignore_sigpipe(); }

    void SetUp() override
    {
        m_engine_dir = make_fake_engine_dir(m_temp.path());
        m_sidecar = new_sidecar(m_engine_dir, test_python);
    }

    Sidecar& sidecar() { return *m_sidecar; }

    Result<Json, SidecarError> call(std::string_view method, Json params = nullptr, Millis timeout = quick)
    {
        return sidecar_call(*m_sidecar, method, std::move(params), timeout);
    }

    // Asks the engine itself, in contrast to Sidecar::pid(), which reports what the bridge holds.
    // As a normal call it starts an engine if none is running, so tests also use it to get one
    // going.
    int engine_pid()
    {
        auto answer = call("pid");
        EXPECT_TRUE(answer.ok()) << answer.error().text();
        return answer.ok() ? answer.value().get<int>() : -1;
    }

    // Members are destroyed in reverse order, so the sidecar goes before the folder that its
    // engine runs from.
    TempDir m_temp;
    fs::path m_engine_dir;
    std::shared_ptr<Sidecar> m_sidecar;
};

// Whether `pid` is gone or only a zombie waiting to be reaped.
bool has_exited(int pid)
{
    // An unreadable stat file leaves the text empty, which means that the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty())
        return true;
    // The process name stands in parentheses and may itself contain one, so the last closing
    // parenthesis counts. The state letter follows after a space: in "12 (a) b) Z 1" it is the Z,
    // two places further on.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Signal 0 is not delivered; it only tests whether the pid can be signalled. A zombie still
// passes, so a false result shows that the process was also reaped, which has_exited() does not.
bool exists(int pid) { return ::kill(pid, 0) == 0; }

TEST_F(BridgeTest, FirstCallStartsTheEngineAndLaterCallsReuseIt)
{
    LogCapture log;
    EXPECT_EQ(sidecar().pid(), 0);
    auto first = call("echo", Json { { "n", 1 } });
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first.value(), (Json { { "n", 1 } }));
    auto started = log.with_message("OCR 引擎进程已启动");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target, "kelpa_ocr_lib::sidecar");
    EXPECT_EQ(started[0].field_value("path"), (m_engine_dir / "worker.py").string());

    // The engine's own answer and the bridge's record must agree, and a start message that is
    // still single shows that no second process was launched.
    int pid = engine_pid();
    EXPECT_EQ(sidecar().pid(), pid);
    EXPECT_EQ(engine_pid(), pid);
    EXPECT_EQ(log.with_message("OCR 引擎进程已启动").size(), 1u);
}

struct OutcomeCase {
    std::string name;
    std::string method;
    Json params;
    Millis timeout;
    Kind kind;
    std::string detail; // of Exited, Protocol (a prefix) and Engine (the message)
    bool kept;
};

// What becomes of the held process after each outcome of a call.
TEST_F(BridgeTest, ProcessIsKeptOrDiscardedByOutcome)
{
    // An error reply or an unparsable line keeps the process, while a wrong id, closed output or a
    // time-out discards it. A line that is not UTF-8 is reported as such when it comes first;
    // after blank lines it is reported as closed output. Blank lines must not restart the clock,
    // whether they come slowly or in a flood.
    std::vector<OutcomeCase> cases {
        { "engine error", "fail", Json { { "code", "E_PAGE" }, { "message", "页面损坏" } }, quick, Kind::Engine, "页面损坏", true },
        { "unknown method", "nosuch", nullptr, quick, Kind::Engine, "unknown method: nosuch", true },
        { "request not UTF-8", "echo", Json { { "path", std::string("/tmp/\xff.pdf") } }, quick, Kind::Protocol, "", true },
        { "unparsable line", "raw", Json { { "text", "garbage\n" } }, quick, Kind::Protocol, "", true },
        { "reply to another id", "raw", Json { { "text", "{\"id\":999999,\"ok\":true}\n" } }, quick, Kind::Protocol,
            "响应 id 不匹配：期望 ", false },
        { "exit without reply", "exit", Json { { "silent", true }, { "code", 0 } }, quick, Kind::Exited, "引擎进程关闭了输出", false },
        { "output closed", "close_output", nullptr, quick, Kind::Exited, "引擎进程关闭了输出", false },
        { "line not UTF-8", "raw", Json { { "hex", "ff0a" } }, quick, Kind::Exited, "stream did not contain valid UTF-8", false },
        { "bad line after blank lines", "raw", Json { { "hex", "0a200aff0a" } }, quick, Kind::Exited, "引擎进程关闭了输出", false },
        { "end after blank lines", "exit", Json { { "silent", true }, { "text", "\n \n" } }, quick, Kind::Exited,
            "引擎进程关闭了输出", false },
        { "time-out", "sleep", Json { { "seconds", 30 } }, 300ms, Kind::Timeout, "", false },
        { "blank lines do not extend the time-out", "blanks", Json { { "every", 0.05 } }, 400ms, Kind::Timeout, "", false },
        { "nor does a flood of them", "blanks", Json { { "every", 0 } }, 400ms, Kind::Timeout, "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own bridge, so a discarded process does not affect the next case. The
        // first call starts the engine beforehand, which keeps the start-up time out of short
        // limits such as 300 ms.
        auto bridge = new_sidecar(m_engine_dir, test_python);
        auto before = sidecar_call(*bridge, "pid", nullptr, quick);
        ASSERT_TRUE(before.ok()) << before.error().text();
        int pid = before.value().get<int>();

        auto start = std::chrono::steady_clock::now();
        auto answer = sidecar_call(*bridge, c.method, c.params, c.timeout);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, c.kind) << answer.error().text();
        // The id in a protocol message varies, so only its beginning is compared. A time-out has
        // no detail to check; instead the call must end within a second of its limit, so a 400 ms
        // limit allows less than 1.4 s.
        if (c.kind == Kind::Engine)
            EXPECT_EQ(answer.error().text(), c.detail);
        else if (c.kind == Kind::Protocol)
            EXPECT_TRUE(answer.error().detail.starts_with(c.detail)) << answer.error().detail;
        else if (c.kind == Kind::Exited)
            EXPECT_EQ(answer.error().detail, c.detail);
        else
            EXPECT_LT(elapsed_since(start), c.timeout + 1s);

        // A kept process must also still answer correctly: a leftover line would spoil this next
        // call.
        if (c.kept) {
            EXPECT_EQ(bridge->pid(), pid);
            EXPECT_EQ(sidecar_call(*bridge, "pid", nullptr, quick).value(), pid);
        } else {
            EXPECT_EQ(bridge->pid(), 0);
            EXPECT_FALSE(exists(pid)) << "the discarded engine was not killed and reaped";
            auto after = sidecar_call(*bridge, "pid", nullptr, quick);
            ASSERT_TRUE(after.ok()) << after.error().text();
            EXPECT_NE(after.value().get<int>(), pid);
        }
    }
}

TEST_F(BridgeTest, BlankLinesBeforeTheReplyAreSkipped)
{
    // The fake puts the request's id in place of @ID@; with another id the bridge would refuse the
    // reply. Lines of spaces, tabs or a carriage return count as blank too.
    auto answer = call("raw", Json { { "text", "\n  \r\n\t\n{\"id\":@ID@,\"ok\":true,\"result\":\"late\"}\n" } });
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer.value(), "late");
}

TEST_F(BridgeTest, LastLineWithoutLineFeedBeforeTheEndIsStillJudged)
{
    // The reply has no line feed and the engine exits after it, so the end of the output has to
    // complete the line.
    auto answer = call("exit", Json { { "silent", true }, { "text", "{\"id\":@ID@,\"ok\":true,\"result\":5}" } });
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer.value(), 5);
}

TEST_F(BridgeTest, StrayLineShiftsTheNextReplyWhichThenRestartsTheEngine)
{
    int pid = engine_pid();
    // One request produces two lines. The call takes the warning as its reply and fails, while the
    // real reply stays unread in the pipe.
    auto stray = call("raw", Json { { "text", "warning: something\n{\"id\":@ID@,\"ok\":true,\"result\":1}\n" } });
    ASSERT_FALSE(stray.ok());
    EXPECT_EQ(stray.error().kind, Kind::Protocol);
    EXPECT_EQ(sidecar().pid(), pid);

    // The next call reads the real reply of the previous request.
    uint64_t id = sidecar().next_id();
    auto shifted = call("echo", 2);
    ASSERT_FALSE(shifted.ok());
    // next_id() showed the id that the call was about to use. If it was 7, the call sent 7 and
    // read the waiting reply to 6.
    EXPECT_EQ(shifted.error().detail, fmt::format("响应 id 不匹配：期望 {}，实际 {}", id, id - 1));
    EXPECT_EQ(sidecar().pid(), 0);

    // A new process has new pipes, so the lines are in step again.
    auto fresh = call("echo", 3);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    EXPECT_EQ(fresh.value(), 3);
}

TEST_F(BridgeTest, EngineThatExitedBetweenCallsIsRestartedWithTheNextId)
{
    auto first = call("id");
    ASSERT_TRUE(first.ok());
    uint64_t first_id = first.value().get<uint64_t>();
    int pid = sidecar().pid();
    auto bye = call("exit", Json { { "code", 3 } });
    ASSERT_TRUE(bye.ok()) << bye.error().text();
    // Waits up to two seconds (200 times 10 ms). The bridge has not reaped the process yet, so
    // has_exited() must accept a zombie here.
    for (int i = 0; i < 200 && !has_exited(pid); ++i)
        std::this_thread::sleep_for(10ms);

    LogCapture log;
    auto next = call("id");
    ASSERT_TRUE(next.ok()) << next.error().text();
    // Ids go on across a restart: if the first call had 4, the exit call took 5 and this one gets
    // 6.
    EXPECT_EQ(next.value().get<uint64_t>(), first_id + 2);
    auto restarted = log.with_message("OCR 引擎进程已退出，准备重启");
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].level, LogLevel::Warn);
    EXPECT_EQ(restarted[0].target, "kelpa_ocr_lib::sidecar");
    EXPECT_EQ(restarted[0].field_value("status"), "exit status: 3");
    EXPECT_EQ(log.with_message("OCR 引擎进程已启动").size(), 1u);
    EXPECT_NE(sidecar().pid(), pid);
}

TEST_F(BridgeTest, InterpreterThatCannotStartFailsEveryCall)
{
    for (std::string interpreter : { "/nonexistent/python3", "kelpa-no-such-python" }) {
        SCOPED_TRACE(interpreter);
        auto bridge = new_sidecar(m_engine_dir, interpreter);
        // The second attempt shows that a failed start leaves no half-started state behind: it
        // fails with the same message and pid() stays 0.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto answer = sidecar_call(*bridge, "ping", nullptr, quick);
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().kind, Kind::Exited);
            // Which program was looked for and what to install.
            EXPECT_EQ(answer.error().text(),
                "OCR 引擎进程已退出：找不到 Python 解释器 " + interpreter
                    + "。请安装识别引擎需要的软件包（sudo apt install python3 python3-fitz python3-pil tesseract-ocr "
                      "tesseract-ocr-bod），或用环境变量 KELPA_OCR_PYTHON 指定一个解释器");
            EXPECT_EQ(bridge->pid(), 0);
        }
    }
}

TEST_F(BridgeTest, MissingScriptEndsTheCallWhenTheInterpreterQuits)
{
    // Here the interpreter does start and then quits because the script is missing, so the call
    // sees closed output and not a failed start.
    auto bridge = new_sidecar(m_temp.path() / "no-engine", test_python);
    auto answer = sidecar_call(*bridge, "ping", nullptr, quick);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "OCR 引擎进程已退出：引擎进程关闭了输出");
}

TEST_F(BridgeTest, WriteToAnEngineThatStoppedReadingFailsInsteadOfEndingTheProgram)
{
    // The engine still answers this call and then stops reading. The next request therefore fails
    // while it is being written, not while waiting for a reply.
    auto closed = call("close_input");
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    int pid = sidecar().pid();
    auto answer = call("ping");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "OCR 引擎进程已退出：写入失败: Broken pipe (os error 32)");
    EXPECT_EQ(sidecar().pid(), 0);
    EXPECT_FALSE(exists(pid));
    EXPECT_TRUE(call("ping").ok());
}

TEST_F(BridgeTest, KillNowWithoutProcessOrIdle)
{
    // The result tells whether there was an engine to kill: false before the first start, true for
    // an idle one, false again once it is gone.
    EXPECT_FALSE(kill_engine_now(sidecar()));
    int pid = engine_pid();
    EXPECT_TRUE(kill_engine_now(sidecar()));
    EXPECT_EQ(sidecar().pid(), 0);
    EXPECT_FALSE(exists(pid));
    EXPECT_FALSE(kill_engine_now(sidecar()));
    EXPECT_NE(engine_pid(), pid);
}

// The call in flight ends at once, whether the kill closes the engine's output
// or a grandchild still holds it open.
TEST_F(BridgeTest, KillNowEndsTheCallInFlightWithinASecond)
{
    // The grandchild that holds the output open lives for 5 seconds: longer than
    // the call may take, short enough to leave nothing behind for long.
    for (auto entry : { std::pair { "sleep", 30 }, std::pair { "hold_output", 5 } }) {
        // Plain variables, not structured bindings: clang 14 cannot capture those in a lambda.
        char const* method = entry.first;
        int seconds = entry.second;
        SCOPED_TRACE(method);
        int pid = engine_pid();
        std::optional<Result<Json, SidecarError>> answer;
        std::chrono::steady_clock::time_point ended;
        std::thread caller([&] {
            // The limit of 60 s is far beyond the test's own, so only the kill can explain an
            // early end.
            answer.emplace(call(method, Json { { "seconds", seconds } }, 60s));
            // Taken on the calling thread and read only after join(), so it needs no lock.
            ended = std::chrono::steady_clock::now();
        });
        // Gives the call time to reach the engine, so that the kill meets a request in flight.
        std::this_thread::sleep_for(300ms);
        auto killed_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(kill_engine_now(sidecar()));
        EXPECT_FALSE(kill_engine_now(sidecar())) << "a second kill during the same call";
        caller.join();
        EXPECT_LT(ended - killed_at, 1s);
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->ok());
        EXPECT_EQ(answer->error().text(), "OCR 引擎进程已退出：引擎进程关闭了输出");
        EXPECT_EQ(sidecar().pid(), 0);
        EXPECT_FALSE(exists(pid));
        // A wake-up the killed call left unread does not cut short a later wait.
        auto later = call("sleep", Json { { "seconds", 0.2 }, { "result", "slept" } });
        ASSERT_TRUE(later.ok()) << later.error().text();
        EXPECT_EQ(later.value(), "slept");
    }
}

// Whatever the engine started (tesseract, worker processes) ends with it, however
// the engine is ended: nothing of a cancelled or timed-out page runs on.
TEST_F(BridgeTest, EndingTheEngineEndsWhatItStarted)
{
    struct Case {
        std::string name;
        double wait; // how long the engine's call runs after it has started its child
        Millis timeout;
        std::function<void(Sidecar&)> end; // none: the call's time-out ends the engine
    };
    // A wait of 0 lets the call finish first, so the engine is idle when it is ended. With 30 the
    // call is still running. The time-out case has 1500 ms because the engine must manage to start
    // its child within the limit.
    std::vector<Case> cases {
        { "kill now, idle", 0, quick, [](Sidecar& s) { EXPECT_TRUE(kill_engine_now(s)); } },
        { "kill now, call in flight", 30, 60s, [](Sidecar& s) { EXPECT_TRUE(kill_engine_now(s)); } },
        { "stop", 0, quick, [](Sidecar& s) { stop_engine(s); } },
        { "time-out", 30, 1500ms, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the vector makes the name unique, so the third case writes grandchild-2
        // and no case reads an older pid.
        fs::path file = m_temp.path() / ("grandchild-" + std::to_string(&c - cases.data()));
        std::optional<Result<Json, SidecarError>> answer;
        // Runs on a thread of its own because a call with a wait blocks while the test reads the
        // child's pid.
        std::thread caller([&] { answer.emplace(call("spawn", Json { { "file", file.native() }, { "wait", c.wait } }, c.timeout)); });
        int grandchild = 0;
        // The file may exist before the pid has been written, so the test polls until it holds a
        // positive number.
        ASSERT_TRUE(eventually([&] {
            auto text = read_file(file);
            grandchild = text && !text->empty() ? std::atoi(text->c_str()) : 0;
            return grandchild > 0;
        }));
        if (c.wait == 0)
            caller.join();
        if (c.end)
            c.end(sidecar());
        if (caller.joinable())
            caller.join();
        if (c.wait > 0) {
            EXPECT_FALSE(answer->ok());
        }
        // The grandchild is not a child of this program, so the test cannot reap it. It may remain
        // a zombie for a while, which has_exited() counts as ended.
        EXPECT_TRUE(eventually([&] { return has_exited(grandchild); }, 3s))
            << "the engine's child " << grandchild << " outlived the engine";
        ::kill(grandchild, SIGKILL);
        EXPECT_EQ(sidecar().pid(), 0);
    }
}

TEST_F(BridgeTest, StopEngine)
{
    auto start = std::chrono::steady_clock::now();
    // With no process held there is nothing to wait for, so the call must return almost at once.
    stop_engine(sidecar());
    EXPECT_LT(elapsed_since(start), 100ms);

    int pid = engine_pid();
    stop_engine(sidecar());
    EXPECT_FALSE(exists(pid)) << "stop_engine returned before the process was gone";
    EXPECT_EQ(sidecar().pid(), 0);
    EXPECT_NE(engine_pid(), pid);
}

TEST_F(BridgeTest, StopEngineWaitsForTheCallInFlight)
{
    std::optional<Result<Json, SidecarError>> answer;
    std::thread caller([&] { answer.emplace(call("sleep", Json { { "seconds", 0.3 }, { "result", "done" } })); });
    std::this_thread::sleep_for(100ms);
    // Unlike kill_engine_now(), this lets the running call finish. It comes about 100 ms into a
    // sleep of 300 ms, and the caller must still get its result.
    stop_engine(sidecar());
    caller.join();
    ASSERT_TRUE(answer->ok()) << answer->error().text();
    EXPECT_EQ(answer->value(), "done");
    EXPECT_EQ(sidecar().pid(), 0);
}

TEST_F(BridgeTest, ConcurrentCallersNeverHaveTwoRequestsOutstanding)
{
    constexpr int threads = 8;
    constexpr int calls = 5;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                auto answer = call("watch", Json { { "thread", t }, { "call", i }, { "seconds", 0.005 } });
                // The fake reports whether another request arrived while it was working on this
                // one. A reply without that field counts as a failure too.
                if (!answer.ok() || answer.value()["overlap"] != false)
                    ++failures;
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(failures, 0);
    auto received = call("received");
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(received.value()["overlaps"], 0);
    // 8 threads with 5 calls each give 40 requests; fewer would mean a lost one, more a repeated
    // one.
    EXPECT_EQ(received.value()["requests"].size(), size_t(threads * calls));
}

TEST_F(BridgeTest, WaitingCallersAreServedInArrivalOrder)
{
    // Starts the engine beforehand, so that start-up time does not disturb the timing below.
    ASSERT_TRUE(call("ping").ok());
    std::vector<std::thread> callers;
    // The first caller holds the engine, then asks again at once: it must queue
    // behind everyone who came meanwhile instead of taking the lock back.
    callers.emplace_back([&] {
        EXPECT_TRUE(call("sleep", Json { { "seconds", 0.6 } }).ok());
        EXPECT_TRUE(call("watch", Json { { "caller", 8 }, { "seconds", 0 } }).ok());
    });
    std::this_thread::sleep_for(100ms);
    for (int i = 1; i < 8; ++i) {
        // A changed next_id() shows that the new thread has entered its call. Starting the seven
        // callers takes roughly 100 ms plus seven pauses of 20 ms, well inside the 600 ms for
        // which the first caller holds the engine.
        uint64_t id = sidecar().next_id();
        callers.emplace_back([&, i] { EXPECT_TRUE(call("watch", Json { { "caller", i }, { "seconds", 0 } }).ok()); });
        // The caller has taken its id; give it a moment to queue on the lock.
        while (sidecar().next_id() == id)
            std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
    }
    for (auto& caller : callers)
        caller.join();
    auto received = call("received");
    ASSERT_TRUE(received.ok());
    std::vector<int> order;
    for (auto const& request : received.value()["requests"])
        order.push_back(request["params"]["caller"].get<int>());
    // Caller 8 is the first thread's second request. Had it taken the lock straight back, 8 would
    // lead the list.
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3, 4, 5, 6, 7, 8 }));
}

TEST_F(BridgeTest, EngineInheritsNoStrayDescriptor)
{
    // Descriptors opened without close-on-exec, as a library on another thread might.
    int stray_file = ::open("/dev/null", O_RDONLY);
    int stray_pipe[2];
    ASSERT_EQ(::pipe(stray_pipe), 0);
    // This is the first call of the test, so the engine starts while the stray descriptors are
    // open. An engine started earlier could not have inherited them, and the test would show
    // nothing.
    auto answer = call("fds");
    ::close(stray_file);
    ::close(stray_pipe[0]);
    ::close(stray_pipe[1]);
    ASSERT_TRUE(answer.ok()) << answer.error().text();

    std::set<std::string> fds;
    for (auto const& [fd, target] : answer.value().items())
        fds.insert(fd);
    // Only the three standard streams may remain: pipes for input and output, and /dev/null for
    // errors.
    EXPECT_EQ(fds, (std::set<std::string> { "0", "1", "2" })) << answer.value().dump();
    EXPECT_TRUE(answer.value()["0"].get<std::string>().starts_with("pipe:"));
    EXPECT_TRUE(answer.value()["1"].get<std::string>().starts_with("pipe:"));
    EXPECT_EQ(answer.value()["2"], "/dev/null");
}

TEST_F(BridgeTest, EngineCommands)
{
    // The commands return JSON text, so the string pong keeps its quotes and a missing result
    // reads null. Object keys come out sorted, with a before b although b was given first.
    EXPECT_EQ(engine_ping(sidecar()).value(), "\"pong\"");
    EXPECT_EQ(engine_status(sidecar()).value(), "null");
    EXPECT_EQ(engine_call(sidecar(), "echo", nullptr).value(), "null");
    EXPECT_EQ(engine_call(sidecar(), "echo", Json { { "b", 1 }, { "a", "ཀ" } }).value(), "{\"a\":\"ཀ\",\"b\":1}");
    auto unknown = engine_call(sidecar(), "layout.nosuch", Json::object());
    ASSERT_FALSE(unknown.ok());
    // An engine's own error is passed on as its bare message, while a failed start, checked below,
    // has the sentence about the exited process in front.
    EXPECT_EQ(unknown.error(), "unknown method: layout.nosuch");

    auto bridge = new_sidecar(m_engine_dir, "/nonexistent/python3");
    auto down = engine_ping(*bridge);
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(down.error().starts_with("OCR 引擎进程已退出：找不到 Python 解释器 /nonexistent/python3。")) << down.error();
}

TEST(InterpreterStartFailure, NamesTheProgramAndWhatToDo)
{
    struct Case {
        int error_number;
        std::string expected;
    };
    // The error number chooses the advice. ENOENT means that no interpreter was found, so the
    // packages are named; EACCES means that it exists but cannot be run, so the system's message
    // and number are quoted.
    for (auto const& c : std::initializer_list<Case> {
             { ENOENT, "找不到 Python 解释器 /opt/py。请安装识别引擎需要的软件包（sudo apt install python3 python3-fitz "
                       "python3-pil tesseract-ocr tesseract-ocr-bod），或用环境变量 KELPA_OCR_PYTHON 指定一个解释器" },
             { EACCES, "无法运行 Python 解释器 /opt/py（Permission denied (os error 13)）。请确认它能执行，"
                       "或用环境变量 KELPA_OCR_PYTHON 指定另一个解释器" },
         }) {
        EXPECT_EQ(interpreter_start_failure("/opt/py", c.error_number), c.expected);
    }
}

} // namespace
} // namespace kelpa
