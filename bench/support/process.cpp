// SPDX-License-Identifier: MIT
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace bench {

// Runs a child program and collects its output and exit status. Start forks and execs with output
// going to a log file or a pipe, and ReadLine cuts the pipe's bytes into lines. Running polls the
// child and reaps it once it has ended; Wait repeats that until a deadline, and Stop builds on
// both to end the child. A pid_ of -1 means there is no child left to signal or reap, and a pipe_
// of -1 means there is nothing to read.
bool Process::Start(const std::vector<std::string>& argv, const std::string& logFile, std::string* error) {
    // Everything the child needs is made before the fork: the benchmark has
    // threads of its own by then, and the child may only exec.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    int output = -1;
    int pipeEnds[2] = {-1, -1};
    if (logFile.empty()) {
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + strerror(errno);
            return false;
        }
        output = pipeEnds[1];
    } else {
        output = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output < 0) {
            *error = "cannot open " + logFile + ": " + strerror(errno);
            return false;
        }
    }
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Ends with the benchmark even when that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come. A
        // changed parent pid shows that case, and the child leaves by itself.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(input, STDIN_FILENO);
        // The copies made by dup2 do not carry O_CLOEXEC, so they survive the exec while the
        // original descriptors close.
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execvp(args[0], args.data());
        // Reached only when the exec failed. Start has no word of it and still returns true; the
        // failure shows later as exit status 127. _exit skips the exit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    close(input);
    // The parent must drop its write end, or the pipe would never report end of file after the
    // child is gone.
    close(output);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        if (pipeEnds[0] >= 0) {
            close(pipeEnds[0]);
        }
        return false;
    }
    pid_ = pid;
    pipe_ = pipeEnds[0];
    exitStatus_ = -1;
    buffered_.clear();
    return true;
}

bool Process::Running() {
    if (pid_ < 0) {
        return false;
    }
    int status = 0;
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means the child is still running.
    if (ended == 0) {
        return true;
    }
    // A child ended by a signal has no exit code and leaves -1.
    exitStatus_ = ended == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Once reaped, the pid may be given to another process, so it is forgotten and Stop cannot
    // signal a stranger.
    pid_ = -1;
    return false;
}

bool Process::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is checked, so lines already read are handed out
        // even with a timeout of 0. One read may bring several lines.
        size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            *line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (pipe_ < 0 || left.count() <= 0) {
            return false;
        }
        struct pollfd ready = {pipe_, POLLIN, 0};
        int n = poll(&ready, 1, static_cast<int>(left.count()));
        // The deadline is fixed, so a retry after a signal waits only for the time left.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t got = read(pipe_, chunk, sizeof chunk);
        if (got <= 0) {
            close(pipe_);
            // At end of file or on a read error, the next pass finds no whole line and returns
            // false through the pipe_ check.
            pipe_ = -1;
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

bool Process::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Process::Stop(int signal, std::chrono::milliseconds grace) {
    if (Running()) {
        kill(pid_, signal);
        if (!Wait(grace) && pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            // SIGKILL cannot be caught, so this wait needs no time limit. exitStatus_ stays at -1
            // on this path.
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    if (pipe_ >= 0) {
        close(pipe_);
        pipe_ = -1;
    }
}

}  // namespace bench
