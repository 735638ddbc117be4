/*
 * Starts child processes with posix_spawnp, waits for them up to a deadline and kills them
 * together with their process group. spawn_child opens the pipes, lets configure fill in the file
 * actions and attributes, and moves our pipe ends into the ChildProcess it answers. The caller
 * then owns those descriptors and the duty to reap the pid, through wait_child_until or
 * kill_and_reap. Until it is reaped the pid cannot be given to another process, which the kill
 * functions rely on.
 */
#include "sidecar/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace kelpa {

namespace {

// Setting the descriptor to -1 makes a second call do nothing, rather than close a number that has
// since been reused.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Closes what it holds unless released: keeps the error paths of spawn_child short.
struct FdPair {
    int read_end { -1 };
    int write_end { -1 };
    ~FdPair()
    {
        close_fd(read_end);
        close_fd(write_end);
    }
};

bool open_pipe(FdPair& pair)
{
    int fds[2];
    // Close-on-exec is set in the same call that makes the pipe. Set later, it would leave a
    // moment in which a child started by another thread could inherit the ends.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pair.read_end = fds[0];
    pair.write_end = fds[1];
    return true;
}

bool set_nonblocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        // Each half is recorded separately, so that the destructor destroys only what was
        // initialised. Callers check ready before they use either.
        m_actions_ready = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_attributes_ready = ::posix_spawnattr_init(&m_attributes) == 0;
    }
    ~SpawnSetup()
    {
        if (m_actions_ready)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributes_ready)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    // A copy would destroy the same actions and attributes a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ready() const { return m_actions_ready && m_attributes_ready; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    bool m_actions_ready { false };
    bool m_attributes_ready { false };
};

int configure(SpawnSetup& setup, ChildStdio stdio, const FdPair& input, const FdPair& output)
{
    auto* actions = setup.actions();
    // The first error sticks: once it is non-zero, the later steps are skipped and it is returned.
    // These functions return their error number instead of setting errno.
    int error = 0;
    if (stdio == ChildStdio::Pipes) {
        // The duplicates do not carry close-on-exec, so they survive the exec while the original
        // pipe ends are closed.
        error = error ? error : ::posix_spawn_file_actions_adddup2(actions, input.read_end, STDIN_FILENO);
        error = error ? error : ::posix_spawn_file_actions_adddup2(actions, output.write_end, STDOUT_FILENO);
    } else {
        error = error ? error : ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        error = error ? error : ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    error = error ? error : ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors another thread opened without close-on-exec must not leak into the child.
    error = error ? error : ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

    // We ignore SIGPIPE, and an ignored signal stays ignored across exec; the
    // child gets the default action back, and an empty signal mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    error = error ? error : ::posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
    error = error ? error : ::posix_spawnattr_setsigmask(setup.attributes(), &empty);
    // A process group of its own, led by the child: whatever it starts (tesseract,
    // worker processes) is in that group and is killed with it.
    error = error ? error : ::posix_spawnattr_setpgroup(setup.attributes(), 0);
    // An attribute set above takes effect only if its flag is named here.
    error = error ? error
                  : ::posix_spawnattr_setflags(setup.attributes(),
                        POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    return error;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    // The pointers borrow from the given strings, which must stay alive and unchanged while the
    // result is used. The closing null marks the end of the array: two strings give three entries.
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto const& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

Result<ChildProcess, int> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
    ChildStdio stdio)
{
    using Answer = Result<ChildProcess, int>;
    if (argv.empty())
        return Answer::failure(EINVAL);
    // Every early return below closes the pipe ends opened so far, through these two destructors.
    // Without pipes both pairs stay at -1 and nothing is closed.
    FdPair input;
    FdPair output;
    if (stdio == ChildStdio::Pipes && (!open_pipe(input) || !open_pipe(output)))
        return Answer::failure(errno);

    SpawnSetup setup;
    if (!setup.ready())
        return Answer::failure(ENOMEM);
    if (int error = configure(setup, stdio, input, output))
        return Answer::failure(error);

    auto args = c_strings(argv);
    auto environment = c_strings(env);
    // The search uses the PATH of this process, not the one in env.
    pid_t pid = -1;
    // posix_spawnp searches PATH only for a name without a slash.
    if (int error = ::posix_spawnp(&pid, argv[0].c_str(), setup.actions(), setup.attributes(), args.data(),
            environment.data()))
        return Answer::failure(error);

    ChildProcess child;
    child.pid = pid;
    if (stdio == ChildStdio::Pipes) {
        // The swap leaves -1 in the pairs, so their destructors close only the child's ends. Those
        // must not stay open here: with our copy of the write end, reading stdout_fd would never
        // reach end of file.
        std::swap(child.stdin_fd, input.write_end);
        std::swap(child.stdout_fd, output.read_end);
        // The mode belongs to one end of a pipe, so the child's own standard input and output stay
        // blocking.
        set_nonblocking(child.stdin_fd);
        set_nonblocking(child.stdout_fd);
    }
    return child;
}

std::optional<int> wait_child_until(pid_t pid, Clock::time_point deadline)
{
    // The pause doubles from 1 ms up to 20 ms: 1, 2, 4, 8, 16, 20, 20. A quick exit is noticed
    // soon, and a long wait costs few wake-ups. The last pause is cut to the time left. Since the
    // child is checked before the clock, a deadline already past still gets one check.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        // Any error but an interruption, such as a child already reaped, ends the wait with -1.
        // That value reads neither as an exit nor as a death by signal, so describe_wait_status
        // gives "wait status: -1".
        if (done < 0 && errno != EINTR)
            return -1;
        auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

int kill_child_group(pid_t pid)
{
    // Small numbers mean something else to kill once negated: 1 would become -1, every process we
    // may signal, and 0 would be our own group. The default pid of ChildProcess, -1, stops here
    // too.
    if (pid < 2)
        return ESRCH;
    // The group's id is the child's, which stays ours until the child is reaped.
    int group = ::kill(-pid, SIGKILL) == 0 ? 0 : errno;
    // The child itself too, should it have left its group (with setsid, say).
    int own = ::kill(pid, SIGKILL) == 0 ? 0 : errno;
    // One signal that arrived is enough for success. If both failed, the error of the direct kill
    // is answered.
    return group == 0 || own == 0 ? 0 : own;
}

void kill_and_reap(pid_t pid)
{
    kill_child_group(pid);
    int status = 0;
    // This wait has no time limit, as SIGKILL can be neither caught nor ignored. Only an
    // interrupted call is repeated; another error ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A wait status packs its parts into one number. On Linux 768 is 3 * 256 and gives "exit status:
// 3"; 139 is 128 + 11 and gives "signal: 11 (SIGSEGV) (core dumped)". The abbreviation comes
// without "SIG" and is null for an unknown number, which is then shown alone.
std::string describe_wait_status(int status)
{
    if (WIFEXITED(status))
        return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int signal_number = WTERMSIG(status);
        char const* name = ::sigabbrev_np(signal_number);
        std::string text = "signal: " + std::to_string(signal_number);
        if (name)
            text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return "wait status: " + std::to_string(status);
}

std::vector<std::string> process_environment()
{
    std::vector<std::string> entries;
    // The list itself can be null, for instance after clearenv; the result is then empty.
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

} // namespace kelpa
