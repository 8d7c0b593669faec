// SPDX-License-Identifier: MIT
// A program that a benchmark starts: the broker, the agent simulator, or this
// benchmark again in a child mode, so that a memory figure has a process of
// its own. It is ended with the benchmark, however that ends.
#ifndef KAVRO_BENCH_PROCESS_H
#define KAVRO_BENCH_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

class Process {
public:
    Process() = default;
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv (argv[0] looked up in PATH unless it has a slash), its
    // standard output and error appended to `logFile`, or, when that is
    // empty, to a pipe that ReadLine reads.
    bool Start(const std::vector<std::string>& argv, const std::string& logFile, std::string* error);
    bool Running();
    // The next line of the pipe, without its end; false when none came in time.
    bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
    // Waits until it ends by itself; false when it did not in time.
    bool Wait(std::chrono::milliseconds timeout);
    // Sends `signal`, then SIGKILL after `grace`, and waits for the end.
    void Stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));
    // The exit status once it has ended by itself, else -1.
    int ExitStatus() const { return exitStatus_; }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    int exitStatus_ = -1;
    std::string buffered_;
};

}  // namespace bench

#endif
