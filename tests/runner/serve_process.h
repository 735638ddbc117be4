/*
 * Runs the harness with a chosen environment and talks to it over two pipes, so a test can drive
 * the real program from outside. A command goes out as one JSON line; output gathers in a pending
 * buffer, is cut at newlines and sorted into answers and log lines. Answers carry no command name,
 * so commands must go one after another. The destructor ends the child by closing its input,
 * unless the test has killed it already.
 */
#pragma once

// `kelpa-ocr-cli serve` as a child process: one command line in, one answer line out.

#include "base/json.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kelpa::testing {

class ServeProcess {
public:
    // Starts the harness with the test's environment changed by `overrides`
    // (an empty value removes the variable).
    explicit ServeProcess(const std::map<std::string, std::string>& overrides)
    {
        // A map lets an override replace the inherited entry instead of adding a second one of the
        // same name. Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A
        // with "b=c".
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos)
                env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (auto const& [name, value] : overrides) {
            if (value.empty())
                env.erase(name);
            else
                env[name] = value;
        }
        std::vector<std::string> entries;
        for (auto const& [name, value] : env)
            entries.push_back(name + "=" + value);
        // The pointers lead into the strings of `entries`, so that vector must be complete before
        // this loop; growing it could move the strings. The closing null ends the list for
        // posix_spawn.
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        int in[2], out[2];
        // Close-on-exec keeps the four original descriptors out of the child; the dup2 copies on
        // standard input and output stay open. A child holding its own in[1] would never see its
        // input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = KELPA_CLI_PATH;
        std::string serve = "serve";
        char* argv[] = { program.data(), serve.data(), nullptr };
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            std::abort();
        // The parent gives up the child's ends. With out[1] still open here, reading would never
        // report end of file after the child has gone.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~ServeProcess()
    {
        if (m_in >= 0)
            ::close(m_in);
        if (m_pid > 0) {
            // Closing standard input ends the harness; a stuck one is killed.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, nullptr, 0);
                    break;
                }
                // Reading on keeps a child that is still writing from blocking on a full pipe,
                // which would stop it from exiting.
                drain(std::chrono::milliseconds(50));
            }
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // Sends {"cmd": name, "args": args} and answers (ok, the answer's text);
    // none when no answer came within `timeout`.
    std::optional<std::pair<bool, std::string>> call(const std::string& name, const Json& args,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000))
    {
        std::string line = Json { { "cmd", name }, { "args", args } }.dump() + "\n";
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Lines left from an earlier read come first, as polling does not report bytes already
            // taken from the pipe.
            while (auto next = take_line()) {
                if (next->starts_with("OK "))
                    return std::make_pair(true, next->substr(3));
                if (next->starts_with("ERR "))
                    return std::make_pair(false, next->substr(4));
                m_log.push_back(*next);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(left))
                return std::nullopt;
        }
    }
    // The answer of a command that must succeed, parsed; null JSON otherwise.
    Json ok(const std::string& name, const Json& args)
    {
        auto answer = call(name, args);
        if (!answer || !answer->first)
            return Json();
        return Json::parse(answer->second);
    }

    void kill_now()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // With no pid left, the destructor skips the wait and just closes the pipes.
        m_pid = -1;
    }

    const std::vector<std::string>& log() const { return m_log; }
    pid_t pid() const { return m_pid; }

private:
    // False covers a timeout, an error and the end of output; at the end poll reports the hang-up
    // and read returns 0.
    bool read_some(std::chrono::milliseconds timeout)
    {
        pollfd fd { m_out, POLLIN, 0 };
        int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
        if (ready <= 0)
            return false;
        char buffer[65536];
        ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_pending.append(buffer, static_cast<size_t>(n));
        return true;
    }
    void drain(std::chrono::milliseconds timeout)
    {
        if (read_some(timeout)) {
            while (auto next = take_line())
                m_log.push_back(*next);
        }
    }
    // Gives complete lines without their newline: with "OK 1\nlo" pending it returns "OK 1" and
    // leaves "lo" for a later read to finish.
    std::optional<std::string> take_line()
    {
        auto end = m_pending.find('\n');
        if (end == std::string::npos)
            return std::nullopt;
        std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        return line;
    }

    pid_t m_pid { -1 };
    int m_in { -1 };
    int m_out { -1 };
    std::string m_pending;
    std::vector<std::string> m_log;
};

} // namespace kelpa::testing
