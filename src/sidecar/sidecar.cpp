#include "sidecar/sidecar.h"

#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "sidecar/child_process.h"
#include "sidecar/engine_env.h"
#include "sidecar/reply_judge.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace kelpa {

namespace {

using Answer = Result<Json, SidecarError>;

constexpr size_t read_chunk = 8 * 1024;

int poll_timeout_ms(Clock::time_point deadline)
{
    auto now = Clock::now();
    if (now >= deadline)
        return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

enum class Wait { Ready, Deadline, Killed, Failed };

// What a wait watches besides its own descriptor: the wake-up of an immediate
// kill, and the id slot that the kill clears.
struct KillWatch {
    int wake_fd { -1 };
    const std::atomic<int>* pid { nullptr };
    pid_t own_pid { -1 };

    bool killed() const { return pid && pid->load() != own_pid; }
};

// Waits until `fd` is ready for `events`, the deadline passes, or the process is killed.
Wait wait_for(int fd, short events, const KillWatch& watch, Clock::time_point deadline)
{
    for (;;) {
        pollfd fds[2] = { { fd, events, 0 }, { watch.wake_fd, POLLIN, 0 } };
        int count = ::poll(fds, watch.wake_fd >= 0 ? 2 : 1, poll_timeout_ms(deadline));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        if (count == 0)
            return Wait::Deadline;
        // The engine's own output comes first, so that a reply written just
        // before a kill is still read.
        if (fds[0].revents)
            return Wait::Ready;
        uint64_t drained = 0;
        while (::read(watch.wake_fd, &drained, sizeof drained) < 0 && errno == EINTR) {
        }
        // A wake-up may be left over from a kill that came after its call had ended.
        if (watch.killed())
            return Wait::Killed;
    }
}

// The one engine process: its pipes, the bytes read past the last line, and
// the child itself, which is killed and reaped when the record is dropped.
class EngineProcess {
public:
    explicit EngineProcess(ChildProcess child)
        : m_child(child)
    {
    }
    ~EngineProcess()
    {
        ::close(m_child.stdin_fd);
        ::close(m_child.stdout_fd);
        kill_and_reap(m_child.pid);
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return m_child.pid; }

    // Asks, without waiting and without reaping, whether the process has exited.
    // Answers its status text when it has, none while it runs, or the errno.
    Result<std::optional<std::string>, int> exit_status() const
    {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(m_child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return Result<std::optional<std::string>, int>::failure(errno);
        if (info.si_pid == 0)
            return std::optional<std::string> {};
        int status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0)
                                                : (info.si_status | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0));
        return std::optional<std::string>(describe_wait_status(status));
    }

    enum class WriteOutcome { Written, Failed, Deadline, Killed };
    WriteOutcome write_all(std::string_view bytes, const KillWatch& watch, Clock::time_point deadline, int& error)
    {
        while (!bytes.empty()) {
            ssize_t written = ::write(m_child.stdin_fd, bytes.data(), bytes.size());
            if (written > 0) {
                bytes.remove_prefix(static_cast<size_t>(written));
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && errno != EAGAIN) {
                error = errno;
                return WriteOutcome::Failed;
            }
            switch (wait_for(m_child.stdin_fd, POLLOUT, watch, deadline)) {
            case Wait::Ready:
                break;
            case Wait::Deadline:
                return WriteOutcome::Deadline;
            case Wait::Killed:
                return WriteOutcome::Killed;
            case Wait::Failed:
                error = errno;
                return WriteOutcome::Failed;
            }
        }
        return WriteOutcome::Written;
    }

    enum class ReadOutcome { Line, End, Failed, Deadline, Killed };
    // Reads up to and including the next line feed. At the end of the output a
    // last line without a line feed is still answered as a line.
    ReadOutcome read_line(std::string& line, const KillWatch& watch, Clock::time_point deadline, int& error)
    {
        for (;;) {
            if (auto newline = m_buffer.find('\n', m_scanned); newline != std::string::npos) {
                line.assign(m_buffer, 0, newline + 1);
                m_buffer.erase(0, newline + 1);
                m_scanned = 0;
                return ReadOutcome::Line;
            }
            m_scanned = m_buffer.size();
            // An engine that writes without pause must not keep the wait going.
            if (Clock::now() >= deadline)
                return ReadOutcome::Deadline;
            // Wait first: right after a request the reply is seldom there yet.
            switch (wait_for(m_child.stdout_fd, POLLIN, watch, deadline)) {
            case Wait::Ready:
                break;
            case Wait::Deadline:
                return ReadOutcome::Deadline;
            case Wait::Killed:
                return ReadOutcome::Killed;
            case Wait::Failed:
                error = errno;
                return ReadOutcome::Failed;
            }
            char chunk[read_chunk];
            ssize_t count = ::read(m_child.stdout_fd, chunk, sizeof chunk);
            if (count > 0) {
                m_buffer.append(chunk, static_cast<size_t>(count));
                continue;
            }
            if (count == 0) {
                if (m_buffer.empty())
                    return ReadOutcome::End;
                line = std::move(m_buffer);
                m_buffer.clear();
                m_scanned = 0;
                return ReadOutcome::Line;
            }
            if (errno != EINTR && errno != EAGAIN) {
                error = errno;
                return ReadOutcome::Failed;
            }
        }
    }

private:
    ChildProcess m_child;
    std::string m_buffer;
    size_t m_scanned { 0 };
};

} // namespace

void ignore_sigpipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

struct Sidecar::State {
    // Held for the whole of a call; waiters are served in arrival order.
    FifoMutex mutex;
    std::unique_ptr<EngineProcess> child; // guarded by `mutex`
    std::atomic<uint64_t> next_id { 1 };
    // The id of the process in `child`, 0 when none. `kill_engine_now` reads and
    // clears it without `mutex`.
    std::atomic<int> pid { 0 };
    // Orders the immediate kill against reaping: `pid` is cleared under this lock
    // before the process is reaped, and the kill happens under it too, so a
    // signal never reaches an id the system may already have given to another process.
    std::mutex signal_mutex;
    // Signalled by an immediate kill, so that the call in flight stops waiting at
    // once even if another process still holds the engine's output open.
    int wake_fd { -1 };

    ~State()
    {
        child.reset();
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    void clear_pid()
    {
        std::lock_guard lock(signal_mutex);
        pid.store(0);
    }

    // Throws the process away: `child` empty, `pid` 0, the process killed if it still runs.
    void discard()
    {
        auto process = std::move(child);
        clear_pid();
        process.reset();
    }
};

Sidecar::Sidecar(fs::path script, std::string interpreter)
    : m_script(std::move(script))
    , m_interpreter(std::move(interpreter))
    , m_state(std::make_unique<State>())
{
    // Without the wake-up the call in flight still ends when the killed engine's output closes.
    m_state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Sidecar::~Sidecar() = default;

int Sidecar::pid() const { return m_state->pid.load(); }

uint64_t Sidecar::next_id() const { return m_state->next_id.load(); }

std::shared_ptr<Sidecar> new_sidecar(const fs::path& engine_dir, std::string interpreter)
{
    return std::shared_ptr<Sidecar>(new Sidecar(engine_dir / "worker.py", std::move(interpreter)));
}

Result<Json, SidecarError> sidecar_call(Sidecar& sidecar, std::string_view method, Json params,
    std::chrono::milliseconds timeout)
{
    auto& state = *sidecar.m_state;
    // Taken before the wait, so a call that fails early still uses up its id.
    uint64_t id = state.next_id.fetch_add(1);
    std::unique_lock lock(state.mutex);

    // Make sure a live process is held.
    if (state.child) {
        auto status = state.child->exit_status();
        if (!status) {
            state.discard();
            return Answer::failure(SidecarError::io(os_error_text(status.error())));
        }
        if (status.value()) {
            state.discard();
            log_warn(log_target::sidecar, "OCR 引擎进程已退出，准备重启", { field("status", *status.value()) });
        }
    }
    if (!state.child) {
        std::vector<std::string> argv { sidecar.interpreter(), sidecar.script().string(), "--unbuffered" };
        auto child = spawn_child(argv, engine_environment(), ChildStdio::Pipes);
        if (!child)
            return Answer::failure(SidecarError::exited(interpreter_start_failure(sidecar.interpreter(), child.error())));
        state.child = std::make_unique<EngineProcess>(child.value());
        state.pid.store(child.value().pid);
        log_info(log_target::sidecar, "OCR 引擎进程已启动", { field("path", path_text(sidecar.script())) });
    }
    auto& process = *state.child;

    auto request = encode_request_checked(id, method, params);
    if (!request)
        return Answer::failure(std::move(request).error());

    KillWatch watch { state.wake_fd, &state.pid, process.pid() };
    int error = 0;
    switch (process.write_all(request.value(), watch, Clock::now() + timeout, error)) {
    case EngineProcess::WriteOutcome::Written:
        break;
    case EngineProcess::WriteOutcome::Failed:
        state.discard();
        return Answer::failure(SidecarError::exited("写入失败: " + os_error_text(error)));
    case EngineProcess::WriteOutcome::Killed:
        state.discard();
        return Answer::failure(SidecarError::exited("写入失败: " + os_error_text(EPIPE)));
    case EngineProcess::WriteOutcome::Deadline:
        // An engine that stops reading its input is as hung as one that never answers.
        state.discard();
        return Answer::failure(SidecarError::timeout());
    }

    // The deadline bounds the whole wait for a non-blank line; blank lines do not extend it.
    auto deadline = Clock::now() + timeout;
    std::string line;
    bool first = true;
    for (;;) {
        auto outcome = process.read_line(line, watch, deadline, error);
        if (outcome == EngineProcess::ReadOutcome::Deadline) {
            state.discard();
            return Answer::failure(SidecarError::timeout());
        }
        if (outcome == EngineProcess::ReadOutcome::Line && !is_valid_utf8(line)) {
            outcome = EngineProcess::ReadOutcome::Failed;
            error = 0;
        }
        if (outcome == EngineProcess::ReadOutcome::Failed) {
            state.discard();
            if (!first)
                return Answer::failure(SidecarError::exited("引擎进程关闭了输出"));
            return Answer::failure(
                SidecarError::exited(error ? os_error_text(error) : std::string("stream did not contain valid UTF-8")));
        }
        if (outcome == EngineProcess::ReadOutcome::End || outcome == EngineProcess::ReadOutcome::Killed) {
            state.discard();
            return Answer::failure(SidecarError::exited("引擎进程关闭了输出"));
        }
        first = false;
        if (!trim_unicode(line).empty())
            break;
    }

    auto verdict = judge_reply_line(line, id);
    // A reply to another request means the pipes are out of step: start afresh next time.
    if (verdict.id_mismatch)
        state.discard();
    return std::move(verdict.answer);
}

void stop_engine(Sidecar& sidecar)
{
    auto& state = *sidecar.m_state;
    std::unique_lock lock(state.mutex);
    // Dropping the record kills the process and waits until it has exited.
    state.discard();
}

bool kill_engine_now(Sidecar& sidecar)
{
    auto& state = *sidecar.m_state;
    if (state.mutex.try_lock()) {
        std::unique_lock lock(state.mutex, std::adopt_lock);
        if (!state.child)
            return false;
        if (kill_child_group(state.child->pid()) != 0)
            return false;
        state.discard();
        return true;
    }

    // A call is in flight: kill the process it holds; the call then meets the end
    // of the engine's output (or the wake-up) and discards the record itself.
    {
        std::lock_guard lock(state.signal_mutex);
        int old = state.pid.exchange(0);
        // 0 means no process; id 1 is never signalled.
        if (old < 2)
            return false;
        if (kill_child_group(old) != 0)
            return false;
    }
    if (state.wake_fd >= 0) {
        uint64_t one = 1;
        while (::write(state.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return true;
}

} // namespace kelpa
