// SPDX-License-Identifier: MIT
#include "dev_stack.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

// Runs other programs for the end-to-end tests and benchmarks, in two ways. RunProgram blocks
// until a command ends and returns its output from files, while Program keeps one child beside the
// caller and either reads it through a pipe or leaves its output in a log. DevStack builds on
// RunProgram: it calls the stack script to start, stop and disturb the stack, and the simulator
// binary for control commands. Start loads stack.env into env_, from which the ports, certificate
// paths and broker log are answered later. The commands of one DevStack share the output files in
// scratch_, so they must not overlap.
extern char** environ;

namespace kavro_e2e {
namespace {

// A file that cannot be opened reads as an empty string, which callers use for logs and settings
// that may not exist yet.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string Tail(const std::string& path, size_t lines) {
    std::string content = ReadWhole(path);
    size_t start = content.size();
    // Walks back until it has met one newline more than `lines`, because the newline that ends the
    // file counts too. With "a\nb\nc\n" and lines = 1 it passes the last newline, then stops on
    // the one after b and returns "\nc\n". A shorter file comes back whole.
    for (size_t seen = 0; start > 0 && seen <= lines;) {
        if (content[--start] == '\n') {
            ++seen;
        }
    }
    return content.substr(start);
}

}  // namespace

Finished RunProgram(const std::vector<std::string>& argv, const std::string& scratch, bool mergeErr,
                    const std::string& workDir) {
    std::string outPath = scratch + "/command.out";
    std::string errPath = scratch + "/command.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (mergeErr) {
        // Sharing descriptor 1 gives both streams one file offset, so their output interleaves.
        // Opening the file a second time would let them overwrite each other. The action must
        // follow the one that opens descriptor 1.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!workDir.empty()) {
        // Added after the opens, so a relative `scratch` still means the caller's folder, where
        // the files are read back. A relative argv[0], however, is looked up from `workDir`.
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    }
    std::vector<char*> args;
    for (const auto& argument : argv) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Finished finished;
    if (spawned != 0) {
        // posix_spawn returns the error number itself rather than setting errno. The message goes
        // into `out`, so callers that print the output show it too.
        finished.out = "cannot run " + argv[0] + ": " + strerror(spawned);
        return finished;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    finished.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished.out = ReadWhole(outPath);
    if (!mergeErr) {
        finished.err = ReadWhole(errPath);
    }
    return finished;
}

bool Program::Start(const std::vector<std::string>& argv, const std::string& logFile, std::string* error) {
    // Everything the child needs is made before the fork: the benchmark has
    // threads of its own by then, and the child may only exec.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    int output = -1;
    int pipeEnds[2] = {-1, -1};
    if (logFile.empty()) {
        // Close-on-exec keeps both original ends out of the program that is started; the copies
        // that dup2 makes in the child do not carry the flag.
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
        // A parent that died between fork and prctl would send no death signal any more, so the
        // child compares its parent with the pid taken before the fork. The signal is tied to the
        // thread that called Start, which therefore has to live as long as the child should.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        // When this fails the child exits with 127. Start has returned true by then, so the caller
        // learns of it from Running and ExitStatus.
        execvp(args[0], args.data());
        _exit(127);
    }
    close(input);
    // While the parent held the write end open, ReadLine would not see the end of the pipe after
    // the child's exit.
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

bool Program::Running() {
    if (pid_ < 0) {
        return false;
    }
    int status = 0;
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0) {
        return true;
    }
    // waitpid has reaped the child here, so pid_ is cleared at once: the system may give the
    // number to another process, which Stop must not signal.
    exitStatus_ = ended == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

bool Program::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the deadline and the pipe, so lines that are already buffered are
        // returned even with a zero timeout or after the pipe has closed.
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
            pipe_ = -1;
            // Goes round once more instead of returning, so the checks above decide. Text without
            // a final newline stays in buffered_ and is not reported as a line.
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

bool Program::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Program::Stop(int signal, std::chrono::milliseconds grace) {
    if (Running()) {
        kill(pid_, signal);
        // Wait reaps a child that ends within the grace. Only one that outlives it gets SIGKILL,
        // and then the blocking waitpid prevents a zombie and ExitStatus stays -1.
        if (!Wait(grace) && pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    if (pipe_ >= 0) {
        close(pipe_);
        pipe_ = -1;
    }
}

std::string BrokerName() {
    const char* name = getenv("KAVRO_E2E_BROKER");
    return name != nullptr && *name != '\0' ? name : "mosquitto";
}

bool BrokerIsAedes() { return BrokerName() == "aedes"; }

DevStack::DevStack(const std::string& parent, std::string simBinary)
    : scratch_(parent), dir_(parent + "/stack"), simBinary_(std::move(simBinary)) {}

DevStack::~DevStack() { Stop(); }

bool DevStack::Script(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv = {KAVRO_STACK_SCRIPT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Finished finished = RunProgram(argv, scratch_);
    if (output != nullptr) {
        *output = finished.out;
    }
    return finished.exitStatus == 0;
}

bool DevStack::Start(const StackOptions& options, std::string* output) {
    if (started_) {
        return true;
    }
    // Marked before the script runs: a start that fails half-way still
    // gets its stop.
    started_ = true;
    std::vector<std::string> arguments = {"start",    dir_,        simBinary_, std::to_string(getpid()),
                                          "--broker", BrokerName()};
    if (options.quiet) {
        arguments.push_back("--quiet");
    }
    if (options.maxQueuedMessages >= 0) {
        arguments.push_back("--max-queued");
        arguments.push_back(std::to_string(options.maxQueuedMessages));
    }
    if (options.clusterNodes > 0) {
        arguments.push_back("--cluster");
        arguments.push_back(std::to_string(options.clusterNodes));
    }
    bool ok = Script(arguments, output);
    // Read even when the script failed, so that Diagnostics can find the broker's log if its path
    // was written. Each line splits at its first '=', so "A=b=c" gives A the value "b=c".
    env_.clear();
    std::istringstream lines(ReadWhole(dir_ + "/stack.env"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            env_[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return ok && !env_.empty();
}

bool DevStack::Stop(std::string* output) {
    if (!started_) {
        return true;
    }
    // Cleared before the script runs, so the destructor does not repeat a stop that failed. env_
    // is kept, and Diagnostics still works afterwards.
    started_ = false;
    return Script({"stop", dir_}, output);
}

std::string DevStack::Env(const std::string& key) const {
    auto found = env_.find(key);
    return found == env_.end() ? std::string() : found->second;
}

int DevStack::Port(const char* key) const {
    std::string text = Env(key);
    return text.empty() ? 0 : std::stoi(text);
}

bool DevStack::Control(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv = {simBinary_, "control",
                                     "--host",   Host(),
                                     "--port",   Env("KAVRO_SIM_PORT"),
                                     "--cafile", CaFile(),
                                     "--cert",   Env("KAVRO_SIM_CERT"),
                                     "--key",    Env("KAVRO_SIM_KEY")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Finished finished = RunProgram(argv, scratch_);
    if (output != nullptr) {
        *output = finished.out;
    }
    return finished.exitStatus == 0;
}

bool DevStack::KillBroker(const std::string& signal, std::string* output) {
    return Script({"kill-broker", dir_, signal}, output);
}

bool DevStack::StartBroker(std::string* output) { return Script({"start-broker", dir_}, output); }

std::string DevStack::Diagnostics() const {
    return "--- the end of the simulator's log ---\n" + Tail(dir_ + "/sim.log", 25) +
           "--- the end of the broker's log ---\n" +
           Tail(Env("KAVRO_BROKER_LOG").empty() ? dir_ + "/" + BrokerName() + ".log" : Env("KAVRO_BROKER_LOG"), 25);
}

}  // namespace kavro_e2e
