// SPDX-License-Identifier: MIT
// The development stack (tools/kavro-dev-stack, through tests/e2e/stack.sh)
// as the tests and the benchmarks drive it: one broker and one simulator for
// the demo, the tests and the benchmarks alike. Also the two ways they run
// other programs. Needs neither GoogleTest nor the library.
#ifndef KAVRO_E2E_DEV_STACK_H
#define KAVRO_E2E_DEV_STACK_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kavro_e2e {

// How a program that RunProgram ran ended.
struct Finished {
    int exitStatus = -1;  // -1 when it could not run or a signal ended it
    std::string out;      // standard output, with standard error when merged
    std::string err;      // standard error when not merged
};

// Runs argv[0] (a path) with `argv`, standard input from /dev/null, in the
// folder `workDir` (the current one when empty), and waits for its end. Its
// output goes through files in `scratch`.
Finished RunProgram(const std::vector<std::string>& argv, const std::string& scratch, bool mergeErr = true,
                    const std::string& workDir = "");

// A program that runs beside the caller (a benchmark's child, a device's
// listen), ended with the caller however that ends.
class Program {
public:
    Program() = default;
    ~Program() { Stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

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

// The broker that stacks of this process run: KAVRO_E2E_BROKER ("mosquitto",
// the default, or "aedes"), so that the same tests meet either.
std::string BrokerName();
bool BrokerIsAedes();

// What `kavro-dev-stack start` is given besides the folder.
struct StackOptions {
    // The broker logs errors, warnings and notices only (no line per
    // packet), the simulator no line per message: for the benchmarks.
    bool quiet = false;
    // The broker's max_queued_messages; 0 lifts the limit (a watcher that
    // must see every push), -1 keeps mosquitto's default.
    int maxQueuedMessages = -1;
    // 2: a cluster of two aedes nodes behind a balancer in place of the
    // broker (kavro-dev-stack start --cluster 2); 0: one broker.
    int clusterNodes = 0;
};

class DevStack {
public:
    // The stack lives in `parent`/stack; `parent` also takes the output of
    // the commands run for it.
    DevStack(const std::string& parent, std::string simBinary);
    ~DevStack();
    DevStack(const DevStack&) = delete;
    DevStack& operator=(const DevStack&) = delete;

    // Starts the broker and the simulator (they stop when this process
    // ends, at the latest) and reads DIR/stack.env. False (see
    // Diagnostics()) when anything fails.
    bool Start(const StackOptions& options = StackOptions(), std::string* output = nullptr);
    // Stops everything; false when the simulator did not end cleanly.
    bool Stop(std::string* output = nullptr);
    bool Started() const { return started_; }

    const std::string& Dir() const { return dir_; }
    // A value of DIR/stack.env ("" when absent).
    std::string Env(const std::string& key) const;
    std::string Host() const { return Env("KAVRO_HOST"); }
    int MainPort() const { return Port("KAVRO_MAIN_PORT"); }
    int ProvisionPort() const { return Port("KAVRO_PROVISION_PORT"); }
    std::string CaFile() const { return Env("KAVRO_CA_FILE"); }

    // A control command of the simulator (kavro-agent-sim --help); `output`
    // gets its answer. The broker: KILL or TERM, and back on the same ports.
    bool Control(const std::vector<std::string>& arguments, std::string* output);
    bool KillBroker(const std::string& signal, std::string* output);
    bool StartBroker(std::string* output);

    // The ends of the broker's and the simulator's logs.
    std::string Diagnostics() const;

private:
    int Port(const char* key) const;
    bool Script(const std::vector<std::string>& arguments, std::string* output);

    std::string scratch_;
    std::string dir_;
    std::string simBinary_;
    bool started_ = false;
    std::map<std::string, std::string> env_;
};

}  // namespace kavro_e2e

#endif
