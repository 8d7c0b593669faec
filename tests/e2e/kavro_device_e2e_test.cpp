// SPDX-License-Identifier: MIT
// kavro-device against the development stack: the program's commands, its
// JSON output, its exit statuses, and the stack used from any folder.
#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <memory>
#include <sstream>

#include "e2e_support.h"

// Runs the kavro-device and kavro-dev-stack programs as child processes and checks their exit
// statuses, their output and the files they leave. A command that ends by itself goes through
// RunProgram, and in the fixture mostly through Device(), which turns the result into an Outcome.
// The listen command goes on until a signal, so a Child runs it and its lines are read meanwhile.
// Runs in one fixture test share the stack and the device's certificate folder: provisioning has
// to come first, and later commands use the ids that earlier ones printed. The tests without the
// fixture build what they need in a temporary folder.
extern char** environ;

namespace kavro_e2e {
namespace {

// One run of kavro-device: its exit status, its output parsed as JSON (null
// when it is none), and what it printed, for failure messages.
struct Outcome {
    // The statuses the tests below expect of kavro-device: 0 done, 1 an error reply of the agent,
    // 2 wrong arguments or a value that does not fit its type, 3 a configuration or file that
    // cannot be used, 4 no answer in time, 5 not provisioned. It is -1 until a run fills it in.
    int status = -1;
    Json json;
    std::string out;
    std::string err;

    std::string Describe() const { return "status " + std::to_string(status) + "\nout: " + out + "\nerr: " + err; }
    std::string Field(const char* key) const { return Text(json.get(), key); }
};

// A running kavro-device whose standard output is read line by line.
class Child {
public:
    // Starts argv[0], which has to be a path since posix_spawn does not search PATH, with its
    // standard output on a pipe; standard error stays the test's own. A failed start is not
    // reported here: the pipe then has no writer, so ReadLine gives nullopt and the caller's
    // assertion fails.
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the program. It gets just the copy made on
        // descriptor 1 below, because a duplicated descriptor does not inherit the flag.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (const auto& argument : argv) {
            // posix_spawn wants char* entries. They point into the strings of argv, which live
            // until the call is over.
            args.push_back(const_cast<char*>(argument.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The test's copy of the write end has to go: while it is open, a read would never see the
        // end of the output, even after the program has exited.
        close(fds[1]);
        out_ = fds[0];
    }
    // Kills and reaps a program that is still held, so a failed assertion leaves no process
    // behind. After Wait pid_ is -1, and the kill is skipped.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line, or nullopt when none comes within `timeout`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        // One deadline covers the whole line: output that arrives in pieces does not start the
        // time anew.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the pipe, as one read may bring several lines. After
            // "a\nb\n" this call returns "a", and the next one returns "b" without polling.
            size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            // Rounded down to whole milliseconds, so less than one millisecond left counts as
            // none.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd = {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            ssize_t got = read(out_, chunk, sizeof chunk);
            // The end of the output or a read error. Text without a final newline stays in buffer_
            // and is not given out as a line.
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    // Belongs after a line has been read, which shows that the program started, and before Wait,
    // which sets pid_ to -1: to kill, -1 does not mean one child but every process it may signal.
    void Signal(int signal) { kill(pid_, signal); }
    // The exit status, or -1 after a signal.
    int Wait() {
        int status = 0;
        // A signal to the test process may interrupt the wait; only then is it repeated.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the number may be given to another process, so the destructor must not use
        // it again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    // Bytes read but not yet returned as lines, kept from one ReadLine to the next.
    std::string buffer_;
};

// Gives each test a device configuration for its stack. The helpers below run in functions that
// return a value, where ASSERT_ macros cannot be used: they record a failure and return, so a test
// that cannot go on without an id asserts that it is not empty.
class KavroDeviceTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        config = stack.WriteDeviceConfig("device");
    }

    // kavro-device -c CONFIG -t 15 --json ARGS...
    Outcome Device(const std::vector<std::string>& arguments, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {KAVRO_DEVICE_BINARY, "-c", config, "-t", "15", "--json"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Finished finished = RunProgram(argv, stack.Temp().path(), false);
        Outcome outcome;
        outcome.status = finished.exitStatus;
        outcome.out = finished.out;
        outcome.err = finished.err;
        // Only standard output is parsed. What the run logs with -v is looked for in `err`.
        outcome.json = ParseJson(finished.out);
        return outcome;
    }

    // Provisions the device; gives its client id.
    std::string Provision() {
        Outcome provisioned = Device({"provision"});
        EXPECT_EQ(provisioned.status, 0) << provisioned.Describe();
        return provisioned.Field("clientId");
    }

    // A sensor with one metric of each kind; gives the sensor id and the
    // metric ids by name.
    std::string SensorWithMetrics(std::map<std::string, std::string>* metricIds) {
        Outcome sensor = Device({"create-sensor", "Boiler"});
        EXPECT_EQ(sensor.status, 0) << sensor.Describe();
        std::string sensorId = sensor.Field("sensorId");
        // Each argument is a name, then a unit or a value type, then an optional annotation.
        // "celsius" ends up as the metric's unit, the other three as value types.
        Outcome metrics = Device({"create-metrics", sensorId, "temperature:celsius", "count:integer", "on:bool",
                                  "mode:string:the burner's mode"});
        EXPECT_EQ(metrics.status, 0) << metrics.Describe();
        json_object* created = Member(metrics.json.get(), "metrics");
        // Without a "metrics" array the loop is skipped, and the size check below reports the
        // whole output. The pairs belong to metrics.json, which outlives the loop.
        for (size_t i = 0; created != nullptr && i < json_object_array_length(created); ++i) {
            json_object* pair = json_object_array_get_idx(created, i);
            (*metricIds)[Text(pair, "matchingId")] = Text(pair, "metricId");
        }
        // Two metrics filed under the same name would leave fewer than four entries and fail here
        // as well.
        EXPECT_EQ(metricIds->size(), 4u) << metrics.Describe();
        return sensorId;
    }

    // The simulator stops answering while the object lives (SIGSTOP); the
    // broker stays up.
    class SilentAgent {
    public:
        // Takes the process id from the file sim.pid in the stack's folder. SIGSTOP cannot be
        // caught or ignored, so the simulator has no say in it.
        explicit SilentAgent(const Stack& stack) : pid_(std::stoi(kavro_test::ReadFile(stack.Dir() + "/sim.pid"))) {
            kill(pid_, SIGSTOP);
        }
        // Wakes the simulator, which then goes on with what has reached it meanwhile. A local
        // SilentAgent is gone before the fixture's tear-down, so the stack is not taken down with
        // a stopped simulator.
        ~SilentAgent() { kill(pid_, SIGCONT); }

    private:
        pid_t pid_;
    };

    // The path of the configuration, for tests that start the program without Device().
    std::string config;
};

// One device from the first command to its removal. Each step needs the ones before it: the sensor
// and metric ids come from the output of the creation, and the last checks count what the earlier
// renames and deletions left.
TEST_F(KavroDeviceTest, ADeviceGoesThroughItsLife) {
    Outcome before = Device({"ping"});
    // Without an identity even ping ends with 5; after the deprovisioning at the end, id does so
    // too.
    EXPECT_EQ(before.status, 5) << before.Describe();
    EXPECT_EQ(before.Field("status"), "not-provisioned");

    std::string clientId = Provision();
    ASSERT_FALSE(clientId.empty());
    SimState state = stack.Settled();
    ASSERT_EQ(state.IssuedFor(clientId).size(), 1u) << "the client id is the issued certificate's common name";
    // Provisioning again is no error: it succeeds with the same client id and says that there was
    // nothing to do.
    Outcome again = Device({"provision"});
    EXPECT_EQ(again.status, 0) << again.Describe();
    EXPECT_EQ(again.Field("clientId"), clientId);
    EXPECT_TRUE(json_object_get_boolean(Member(again.json.get(), "alreadyProvisioned")));
    EXPECT_EQ(Device({"id"}).Field("clientId"), clientId);

    std::map<std::string, std::string> metric;
    std::string sensorId = SensorWithMetrics(&metric);
    ASSERT_FALSE(sensorId.empty());

    // Each value goes out in its metric's type, and the agent keeps it.
    Outcome pushed = Device({"push", sensorId, metric["temperature"] + "=21.5", metric["count"] + "=-7",
                             metric["on"] + "=yes", metric["mode"] + "=low fire"},
                            {"--time", "1766000000"});
    ASSERT_EQ(pushed.status, 0) << pushed.Describe();
    // In each row either the unit or the type is empty: a metric created with a unit must be
    // described without a value type, and the other way round.
    struct Expected {
        const char* name;
        const char* value;  // as the agent describes it
        const char* unit;
        const char* type;
    };
    for (const Expected& expected :
         {Expected{"temperature", "21.5", "SI.Temperature.CELSIUS", ""}, Expected{"count", "-7", "", "integer"},
          Expected{"on", "true", "", "bool"}, Expected{"mode", "low fire", "", "string"}}) {
        Outcome described = Device({"describe", sensorId, metric[expected.name]});
        ASSERT_EQ(described.status, 0) << described.Describe();
        json_object* record = Member(described.json.get(), "metric");
        EXPECT_EQ(Text(record, "name"), expected.name);
        EXPECT_EQ(Text(record, "value"), expected.value) << expected.name;
        EXPECT_EQ(Text(record, "valueUnit"), expected.unit) << expected.name;
        EXPECT_EQ(Text(record, "valueType"), expected.type) << expected.name;
        // The time is the one given with --time, not that of the push, and it holds for all four
        // values of the command.
        EXPECT_EQ(Text(record, "lastUpdated"), "1766000000") << expected.name;
    }
    // The metric is an integer, so 1.5 is refused by the tool itself: status 2 as for a usage
    // error, not the 1 of an agent's reply.
    Outcome wrongType = Device({"push", sensorId, metric["count"] + "=1.5"});
    EXPECT_EQ(wrongType.status, 2) << wrongType.Describe();

    EXPECT_EQ(Device({"rename-sensor", sensorId, "Kessel"}).status, 0);
    // Here the parts are the metric's id, its new name and its new annotation. The metric created
    // as "mode" is called "burner" from now on, while its id stays.
    EXPECT_EQ(Device({"update-metrics", sensorId, metric["mode"] + ":burner:low or high"}).status, 0);
    Outcome renamed = Device({"describe", sensorId, metric["mode"]});
    EXPECT_EQ(Text(Member(renamed.json.get(), "metric"), "name"), "burner") << renamed.Describe();
    EXPECT_EQ(Text(Member(renamed.json.get(), "metric"), "valueAnnotation"), "low or high") << renamed.Describe();
    EXPECT_EQ(Device({"delete-metrics", sensorId, metric["count"]}).status, 0);

    Outcome listed = Device({"list"});
    ASSERT_EQ(listed.status, 0) << listed.Describe();
    json_object* sensors = Member(listed.json.get(), "sensors");
    // Asserted, because the lines below take element 0. A missing array counts as length 0.
    ASSERT_EQ(sensors != nullptr ? json_object_array_length(sensors) : 0u, 1u) << listed.Describe();
    json_object* sensor = json_object_array_get_idx(sensors, 0);
    EXPECT_EQ(Text(sensor, "sensorId"), sensorId);
    EXPECT_EQ(Text(sensor, "name"), "Kessel");
    // Four metrics were created and "count" was deleted, which leaves three.
    EXPECT_EQ(json_object_array_length(Member(sensor, "metrics")), 3u) << listed.Describe();

    EXPECT_EQ(Device({"ping"}).status, 0);
    // The code begins with a dash, and the tool has to take it as the command's argument, not as
    // an option.
    Outcome reported = Device({"report-error", "-5", "fuel low"}, {"--sensor", sensorId});
    EXPECT_EQ(reported.status, 0) << reported.Describe();
    // The ping after the report is answered after the report arrived.
    state = stack.Settled();
    ASSERT_EQ(state.reports.size(), 1u);
    // With --sensor the report goes to a topic that holds the sensor's id.
    EXPECT_NE(state.reports[0].topic.find("/sensor/" + sensorId + "/error"), std::string::npos);
    EXPECT_NE(state.reports[0].body.find("fuel low"), std::string::npos);

    EXPECT_EQ(Device({"delete-sensor", sensorId}).status, 0);
    Outcome gone = Device({"deprovision"});
    EXPECT_EQ(gone.status, 0) << gone.Describe();
    EXPECT_FALSE(kavro_test::FileExists(stack.Temp() / "device/certs/cert.crt"));
    // Waited for and not read once: the run's end and the agent's record of it are events in two
    // processes.
    EXPECT_TRUE(stack.WaitForState([&](const SimState& s) { return s.Client(clientId).deprovisioned; }));
    EXPECT_EQ(Device({"id"}).status, 5);
}

// stats: the counters of the tool's own run, once connected.
TEST_F(KavroDeviceTest, StatsPrintsTheCountersOfItsRun) {
    ASSERT_FALSE(Provision().empty());
    Outcome outcome = Device({"stats"});
    ASSERT_EQ(outcome.status, 0) << outcome.Describe();
    json_object* stats = Member(outcome.json.get(), "stats");
    ASSERT_NE(stats, nullptr) << outcome.Describe();
    EXPECT_EQ(Text(stats, "linkState"), "connected") << outcome.Describe();
    EXPECT_EQ(Text(stats, "lastFailureCode"), "KAVRO_Error_Success") << outcome.Describe();
    // One, although the device has been provisioned before: that was another run, in another
    // process, with counters of its own.
    EXPECT_EQ(json_object_get_int64(Member(stats, "connectionsMade")), 1) << outcome.Describe();
    EXPECT_EQ(json_object_get_int64(Member(stats, "failedAttempts")), 0) << outcome.Describe();
    // The expiry is in seconds since 1970. Comparing it with the present also rules out a zero for
    // "not known".
    EXPECT_GT(json_object_get_int64(Member(stats, "certificateExpiry")), static_cast<int64_t>(time(nullptr)))
        << outcome.Describe();
}

// A push asks the agent for each metric's type once, and not at all with
// --type; describe prints the value and its time as a person reads them.
TEST_F(KavroDeviceTest, PushTakesEachTypeOnceOrFromTypeAndDescribeReadsAsAPersonDoes) {
    ASSERT_FALSE(Provision().empty());
    std::map<std::string, std::string> metric;
    std::string sensorId = SensorWithMetrics(&metric);
    ASSERT_FALSE(sensorId.empty());
    // Counts the look-ups in the simulator's log: lines that hold both "<- " and "/inventory". It
    // reads the whole file each time, so callers compare two counts.
    auto lookUps = [&] {
        std::istringstream lines(kavro_test::ReadFile(stack.Env("KAVRO_SIM_LOG")));
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            // && binds tighter than ?:, so a line adds 1 only when both texts are in it.
            count += line.find("<- ") != std::string::npos && line.find("/inventory") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    // Taken after the sensor was created, so that whatever the set-up has logged is not counted.
    const int before = lookUps();
    const std::string temperature = metric["temperature"];
    // Three values for two metrics: temperature comes twice but is looked up once, which makes 2
    // look-ups and not 3.
    Outcome asked = Device({"push", sensorId, temperature + "=21", temperature + "=22", metric["count"] + "=3"});
    ASSERT_EQ(asked.status, 0) << asked.Describe();
    EXPECT_EQ(lookUps() - before, 2) << "one look-up per metric";
    Outcome typed = Device({"push", sensorId, temperature + "=25.1"}, {"--type", "double", "--time", "1799078689"});
    ASSERT_EQ(typed.status, 0) << typed.Describe();
    EXPECT_EQ(lookUps() - before, 2) << "--type asks nothing";
    // With --type the tool has only the given type to go by, and 1.5 is still no integer.
    EXPECT_EQ(Device({"push", sensorId, metric["count"] + "=1.5"}, {"--type", "integer"}).status, 2);
    // "double" is a type name the tool takes, "float" is not.
    EXPECT_EQ(Device({"push", sensorId, temperature + "=1"}, {"--type", "float"}).status, 2);

    // Run without Device(), which adds --json: this is about the text for people.
    Finished described = RunProgram({KAVRO_DEVICE_BINARY, "-c", config, "-t", "15", "describe", sensorId, temperature},
                                    stack.Temp().path(), false);
    ASSERT_EQ(described.exitStatus, 0) << described.out << described.err;
    // The time given above, worked out: 1799078689 is 317089 seconds after the start of 2027 in
    // UTC, which is 3 days, 16 hours, 4 minutes and 49 seconds, hence January 4th, 16:04:49.
    EXPECT_NE(described.out.find("value \"25.1\", last updated 2027-01-04T16:04:49Z"), std::string::npos)
        << described.out;
}

TEST_F(KavroDeviceTest, AnErrorReplyOfTheAgentEndsWithStatusOneAndItsCode) {
    Provision();
    std::map<std::string, std::string> metric;
    std::string sensorId = SensorWithMetrics(&metric);
    // The agent answers 15 when it does not know the sensor and 16 when it knows the sensor but
    // not the metric. The rows with 16 therefore need the real sensorId.
    struct Case {
        std::vector<std::string> arguments;
        int apiError;
    };
    for (const Case& c : std::vector<Case>{
             {{"describe", "no-such-sensor", "m"}, 15},
             {{"describe", sensorId, "no-such-metric"}, 16},
             {{"delete-sensor", "no-such-sensor"}, 15},
             {{"rename-sensor", "no-such-sensor", "x"}, 15},
             {{"push", sensorId, "no-such-metric=1"}, 16},
             {{"delete-metrics", sensorId, "no-such-metric"}, 16},
             {{"create-metrics", "no-such-sensor", "t:celsius"}, 15},
         }) {
        Outcome outcome = Device(c.arguments);
        // The command line is in order in every row, so the refusal has to come from the agent:
        // status 1, not the 2 of a usage error.
        EXPECT_EQ(outcome.status, 1) << c.arguments[0] << ": " << outcome.Describe();
        EXPECT_EQ(outcome.Field("status"), "agent-error") << outcome.Describe();
        EXPECT_EQ(outcome.Field("apiError"), std::to_string(c.apiError))
            << c.arguments[0] << ": " << outcome.Describe();
        EXPECT_EQ(outcome.Field("ok"), "false");
    }
}

TEST_F(KavroDeviceTest, NoAnswerWithinTheTimeOutEndsWithStatusFour) {
    Provision();
    // Only after the provisioning, which needs the agent's answer. The broker still takes
    // connections, so what runs out is the wait for a reply.
    SilentAgent silent(stack);
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"ping"}, {"list"}, {"create-sensor", "x"}}) {
        Outcome outcome = Device(arguments, {"-t", "0.5"});
        EXPECT_EQ(outcome.status, 4) << arguments[0] << ": " << outcome.Describe();
        EXPECT_EQ(outcome.Field("status"), "timeout") << outcome.Describe();
    }
}

// The broker keeps the device's session between runs: the agent's answer to
// a request that an earlier run gave up on reaches the next run once it
// connects, before that run's own reply (the header and the manual say so).
TEST_F(KavroDeviceTest, AReplyToAnEarlierRunReachesTheNextRun) {
    const std::string clientId = Provision();
    ASSERT_FALSE(clientId.empty());
    {
        // The block ends the silence before the next run starts: the simulator wakes and answers
        // the request whose sender has already given up.
        SilentAgent silent(stack);
        Outcome gaveUp = Device({"create-sensor", "Late boiler"}, {"-t", "0.5"});
        EXPECT_EQ(gaveUp.status, 4) << gaveUp.Describe();
    }
    // -v brings the DispatchResponse lines into `err`, where the order of the two replies can be
    // seen.
    Outcome next = Device({"ping"}, {"-v"});
    EXPECT_EQ(next.status, 0) << next.Describe();
    // The two replies are told apart by topic: the late one comes to the sensor inbox, the ping's
    // own to the ping inbox.
    const size_t late = next.err.find("DispatchResponse: /v1.0/" + clientId + "/sensor/inbox");
    const size_t own = next.err.find("DispatchResponse: /v1.0/" + clientId + "/ping/info/inbox");
    ASSERT_NE(late, std::string::npos) << next.err;
    // Searched from the late reply on, so that an earlier mention of the name does not count.
    EXPECT_NE(next.err.find("Late boiler", late), std::string::npos) << next.err;
    EXPECT_LT(late, own) << next.err;
}

// The device is not provisioned here, and a well-formed ping would end with 5. That each row ends
// with 2 shows that the arguments are checked before the identity. The rows include a metric name
// used twice in one command and an option that ping does not take.
TEST_F(KavroDeviceTest, UsageErrorsEndWithStatusTwoBeforeAnythingIsSent) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"no-such-command"},
             {"create-sensor"},
             {"describe", "s"},
             {"push", "s", "no-equals-sign"},
             {"create-metrics", "s", "nameonly"},
             {"create-metrics", "s", "t:furlongs"},
             {"create-metrics", "s", "t:celsius", "t:double"},
             {"update-metrics", "s", "m"},
             {"report-error", "notanumber", "text"},
             {"check-cert", "neither"},
             {"ping", "--time", "5"},
             {"ping", "-t", "0"},
         }) {
        Outcome outcome = Device(arguments);
        EXPECT_EQ(outcome.status, 2) << arguments[0] << ": " << outcome.Describe();
    }
}

TEST_F(KavroDeviceTest, ACertificateCheckRenewsADueCertificate) {
    std::string clientId = Provision();
    Outcome notDue = Device({"check-cert"});
    ASSERT_EQ(notDue.status, 0) << notDue.Describe();
    EXPECT_FALSE(json_object_get_boolean(Member(notDue.json.get(), "renewed"))) << notDue.Describe();

    ASSERT_TRUE(stack.SetClientExpiry(10, clientId)) << stack.LastOutput();
    Outcome due = Device({"check-cert", "client"});
    ASSERT_EQ(due.status, 0) << due.Describe();
    EXPECT_TRUE(json_object_get_boolean(Member(due.json.get(), "renewed"))) << due.Describe();
    // Listed in the order of issue: the certificate from the provisioning first, the renewal
    // second. A count of exactly two also shows that the first check, when nothing was due, had
    // none issued.
    std::vector<IssuedCertificate> issued = stack.Settled().IssuedFor(clientId);
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[1].kind, "renewal");
    // The renewed credentials work.
    EXPECT_EQ(Device({"ping"}).status, 0);

    Outcome authority = Device({"check-cert", "ca"});
    EXPECT_EQ(authority.status, 0) << authority.Describe();
    EXPECT_EQ(authority.Field("certificate"), "ca");
}

TEST_F(KavroDeviceTest, ListenPrintsTheAgentsCommandsUntilSigintOrSigterm) {
    std::string clientId = Provision();
    // A Child, as listen does not end by itself and its lines are needed while it runs.
    Child listener({KAVRO_DEVICE_BINARY, "-c", config, "--json", "listen"});
    std::optional<std::string> ready = listener.ReadLine();
    // Waiting for this line keeps the order: the jobs are sent only once the tool says that it
    // listens.
    ASSERT_TRUE(ready.has_value());
    Json readyJson = ParseJson(*ready);
    ASSERT_EQ(Text(readyJson.get(), "event"), "listening") << *ready;
    EXPECT_EQ(Text(readyJson.get(), "clientId"), clientId);

    ASSERT_TRUE(stack.JobCreate(clientId, R"({"name":"CPU load","sensorId":"cpu-1","frequency":30,)"
                                          R"("monitoringService":"cpu","metrics":[{"metricId":"load"}]})"))
        << stack.LastOutput();
    ASSERT_TRUE(stack.JobDelete(clientId, "cpu-1")) << stack.LastOutput();
    // Both commands have been sent by now. The lines wait in the pipe or the buffer and are read
    // in the order in which they were printed.
    std::optional<std::string> created = listener.ReadLine();
    std::optional<std::string> deleted = listener.ReadLine();
    ASSERT_TRUE(created.has_value() && deleted.has_value());
    Json createdJson = ParseJson(*created);
    EXPECT_EQ(Text(createdJson.get(), "event"), "create-sensor-job") << *created;
    json_object* sensor = Member(createdJson.get(), "sensor");
    EXPECT_EQ(Text(sensor, "sensorId"), "cpu-1") << *created;
    EXPECT_EQ(Text(sensor, "monitoringService"), "cpu") << *created;
    EXPECT_EQ(Text(sensor, "frequency"), "30") << *created;
    Json deletedJson = ParseJson(*deleted);
    EXPECT_EQ(Text(deletedJson.get(), "event"), "delete-sensor-job") << *deleted;
    EXPECT_EQ(Text(deletedJson.get(), "sensorId"), "cpu-1") << *deleted;

    listener.Signal(SIGINT);
    // Wait gives -1 for a program that a signal killed, so 0 means that the tool took the signal
    // and ended in order.
    EXPECT_EQ(listener.Wait(), 0);

    // SIGTERM ends it the same way.
    Child terminated({KAVRO_DEVICE_BINARY, "-c", config, "--json", "listen"});
    // The line shows that the tool is up and listening. A SIGTERM sent right after the start could
    // meet the default action, and Wait would give -1.
    ASSERT_TRUE(terminated.ReadLine().has_value());
    terminated.Signal(SIGTERM);
    EXPECT_EQ(terminated.Wait(), 0);
}

// One typo in CaFile (or a comment after its value, which is part of it)
// leaves the device's identity as it was, and the message says which file
// and why; once the file is right again, the device carries on.
TEST_F(KavroDeviceTest, AMistakeInCaFileKeepsTheIdentityAndSaysWhy) {
    std::string clientId = Provision();
    ASSERT_FALSE(clientId.empty());
    const std::string folder = stack.Temp() / "device/certs";
    const std::string key = kavro_test::ReadFile(folder + "/priv_key.key");
    const std::string certificate = kavro_test::ReadFile(folder + "/cert.crt");
    const std::string good = kavro_test::ReadFile(config);
    // The / binds tighter than the +, so the path is put together first and "CaFile " goes before
    // it.
    const std::string caLine = "CaFile " + stack.Temp() / "device/ca.crt";
    // Asserted, because the replacement in the loop uses the position found: without a match,
    // replace would throw.
    ASSERT_NE(good.find(caLine), std::string::npos) << good;
    // `value` is what follows "CaFile " in the configuration. An empty `warning` means that no
    // further text is looked for in `err`.
    const struct {
        const char* mistake;
        std::string value;
        std::string warning;
    } mistakes[] = {
        {"a typo", stack.Temp() / "device/cacert.pem", ""},
        {"a comment after the value", stack.Temp() / "device/ca.crt  # the agent's authority",
         "a comment after a value is part of it"},
    };
    const std::string typoConfig = stack.Temp() / "typo.conf";
    for (const auto& m : mistakes) {
        SCOPED_TRACE(m.mistake);
        // Starts from the good text each time, so one mistake does not carry over to the next.
        // Only the CaFile line differs, and the run works on the same certificate folder.
        std::string text = good;
        text.replace(text.find(caLine), caLine.size(), "CaFile " + m.value);
        kavro_test::WriteFile(typoConfig, text);
        Finished typo = RunProgram({KAVRO_DEVICE_BINARY, "-c", typoConfig, "-t", "15", "--json", "ping"},
                                   stack.Temp().path(), false);
        EXPECT_EQ(typo.exitStatus, 3) << typo.out << typo.err;
        Json outcome = ParseJson(typo.out);
        EXPECT_EQ(Text(outcome.get(), "errorName"), "TlsSetFailed") << typo.out;
        std::string message = Text(outcome.get(), "message");
        // The message has to quote the value in full. In the second case that includes the
        // comment, which shows the reader why no such file exists.
        EXPECT_NE(message.find("\"" + m.value + "\" cannot be read: No such file or directory"), std::string::npos)
            << message;
        EXPECT_NE(typo.err.find(m.value), std::string::npos) << typo.err;
        if (!m.warning.empty()) {
            EXPECT_NE(typo.err.find(m.warning), std::string::npos) << typo.err;
        }
        // Key and certificate must be the same bytes as before the run, and no cert.crt.stale may
        // have appeared beside them.
        EXPECT_EQ(kavro_test::ReadFile(folder + "/priv_key.key"), key);
        EXPECT_EQ(kavro_test::ReadFile(folder + "/cert.crt"), certificate);
        EXPECT_FALSE(kavro_test::FileExists(folder + "/cert.crt.stale"));
    }
    // Uses `config`, which was never changed; the mistakes went into a file of their own.
    Outcome fixed = Device({"ping"});
    EXPECT_EQ(fixed.status, 0) << fixed.Describe();
    EXPECT_EQ(Device({"id"}).Field("clientId"), clientId);
}

// A certificate folder that cannot be looked into is not "not provisioned":
// the message names it with the system's reason.
TEST(KavroDevice, AnUnreadableCertificateFolderIsNamedWithTheReason) {
    kavro_test::TempDir temp;
    std::string config = temp / "device.conf";
    std::string folder = temp / "certs";
    ASSERT_EQ(symlink(folder.c_str(), folder.c_str()), 0);  // a loop of links stops root too
    kavro_test::WriteFile(temp / "ca.crt", "authority");
    kavro_test::WriteFile(config, "MqttHost 127.0.0.1\nMqttPort 1\nMqttProvisionPort 2\nCaFile " + (temp / "ca.crt") +
                                      "\nCertFolder " + folder + "\n");
    // Both must end with 3 and the reason: ping must not answer 5 as for an empty folder, and
    // provision must not treat the device as a new one.
    for (const char* command : {"ping", "provision"}) {
        SCOPED_TRACE(command);
        Finished refused = RunProgram({KAVRO_DEVICE_BINARY, "-c", config, "--json", command}, temp.path(), false);
        EXPECT_EQ(refused.exitStatus, 3) << refused.out << refused.err;
        std::string message = Text(ParseJson(refused.out).get(), "message");
        EXPECT_NE(message.find(folder), std::string::npos) << message;
        EXPECT_NE(message.find("Too many levels of symbolic links"), std::string::npos) << message;
    }
}

TEST(KavroDevice, ARefusedConfigurationEndsWithStatusThreeAndTheLibrarysReason) {
    kavro_test::TempDir temp;
    std::string config = temp / "device.conf";
    kavro_test::WriteFile(config, "MqttHost 127.0.0.1\nMqttPort eighty\nMqttProvisionPort 8884\nCaFile " +
                                      (temp / "ca.crt") + "\nCertFolder " + (temp / "certs") + "\n");
    Finished refused = RunProgram({KAVRO_DEVICE_BINARY, "-c", config, "--json", "ping"}, temp.path(), false);
    EXPECT_EQ(refused.exitStatus, 3) << refused.out << refused.err;
    Json outcome = ParseJson(refused.out);
    EXPECT_EQ(Text(outcome.get(), "errorName"), "WrongConfigParams") << refused.out;
    std::string message = Text(outcome.get(), "message");
    EXPECT_NE(message.find("line 2"), std::string::npos) << message;
    EXPECT_NE(message.find("MqttPort"), std::string::npos) << message;
    EXPECT_NE(refused.err.find("MqttPort"), std::string::npos) << refused.err;
}

TEST(KavroDevStack, WorksFromAnyFolderWithAbsolutePathsInWhatItWrites) {
    kavro_test::TempDir temp;
    std::string home = temp / "home";
    std::string elsewhere = temp / "elsewhere";
    mkdir(home.c_str(), 0700);
    mkdir(elsewhere.c_str(), 0700);
    // "-d stack" is relative, so the folder depends on workDir: started from `home`, the stack
    // lies in home/stack.
    auto tool = [&](const std::vector<std::string>& arguments, const std::string& workDir) {
        std::vector<std::string> argv = {KAVRO_DEV_STACK_TOOL, "-d", "stack"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProgram(argv, temp.path(), true, workDir);
    };
    // A relative folder, from `home`; the simulator and the owner given, so
    // that the stack cannot outlive the test.
    Finished started = tool({"start", "--sim", KAVRO_AGENT_SIM_BINARY, "--owner", std::to_string(getpid()), "--broker",
                             kavro_e2e::BrokerName()},
                            home);
    ASSERT_EQ(started.exitStatus, 0) << started.out;
    std::string dir = home + "/stack";
    // Stops the stack however the test ends, also when an ASSERT_ returns early. It is declared
    // after `temp` and so destroyed before it, while the folder still exists. After the explicit
    // stop below it runs once more, and its result is not looked at.
    struct Stop {
        std::string dir;
        ~Stop() { RunProgram({KAVRO_DEV_STACK_TOOL, "-d", dir, "stop"}, dir); }
    } stop{dir};

    // Every path it wrote and hands out is absolute (the access list's
    // topics aside).
    const std::string brokerConf = "/" + kavro_e2e::BrokerName() + ".conf";
    for (const std::string& file : {brokerConf, std::string("/stack.env"), std::string("/device/kavro.conf")}) {
        std::string text = kavro_test::ReadFile(dir + file);
        // A missing or empty file would otherwise pass, as it has no line to object to.
        EXPECT_FALSE(text.empty()) << file;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            for (char& c : line) {
                // Splits KEY=/path into two words. Left whole, "KEY=/path" would hold a slash
                // without starting with one and be taken for a relative path.
                c = c == '=' ? ' ' : c;
            }
            std::istringstream tokens(line);
            std::string token;
            while (tokens >> token) {
                // A web address is no path.
                EXPECT_TRUE(token.find('/') == std::string::npos || token[0] == '/' ||
                            token.find("://") != std::string::npos)
                    << file << ": " << line;
            }
        }
    }
    // The line breaks on both sides ask for the setting as a line of its own, not as part of a
    // longer or commented one.
    EXPECT_NE(kavro_test::ReadFile(dir + brokerConf).find("\nset_tcp_nodelay true\n"), std::string::npos);

    // From another folder, by its absolute path: status, env, and a device.
    Finished status = RunProgram({KAVRO_DEV_STACK_TOOL, "-d", dir, "status"}, temp.path(), true, elsewhere);
    EXPECT_EQ(status.exitStatus, 0) << status.out;
    Finished env = RunProgram({KAVRO_DEV_STACK_TOOL, "-d", dir, "env"}, temp.path(), true, elsewhere);
    ASSERT_EQ(env.exitStatus, 0) << env.out;
    // The line in full, quotes included: a shell can evaluate it, and the path is absolute
    // although the stack was started with a relative one.
    std::string configLine = "export KAVRO_DEVICE_CONFIG='" + dir + "/device/kavro.conf'\n";
    EXPECT_NE(env.out.find(configLine), std::string::npos) << env.out;
    Finished provisioned = RunProgram({KAVRO_DEVICE_BINARY, "-c", dir + "/device/kavro.conf", "-t", "15", "provision"},
                                      temp.path(), true, elsewhere);
    EXPECT_EQ(provisioned.exitStatus, 0) << provisioned.out;
    Finished control = RunProgram({KAVRO_DEV_STACK_TOOL, "-d", dir, "control", "state"}, temp.path(), true, elsewhere);
    EXPECT_EQ(control.exitStatus, 0) << control.out;
    // Shows that the provisioning above arrived at this stack's simulator.
    EXPECT_NE(control.out.find("\"provision\""), std::string::npos) << control.out;

    Finished stopped = RunProgram({KAVRO_DEV_STACK_TOOL, "-d", dir, "stop"}, temp.path(), true, elsewhere);
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.out;
    // For the stack tool, status 3 says that the stack does not run; it was 0 before the stop.
    EXPECT_EQ(RunProgram({KAVRO_DEV_STACK_TOOL, "-d", dir, "status"}, temp.path(), true, elsewhere).exitStatus, 3);
}

// From the source tree, the stack runs the plain build's simulator, not a
// sanitizer build's that sorts before it, and its first line says which.
TEST(KavroDevStack, FromTheSourceTreeRunsThePlainBuildsSimulatorAndNamesIt) {
    struct Case {
        std::vector<std::string> builds;  // the build folders with a simulator
        std::string chosen;
    };
    // In the first row the plain build wins, although both sanitizer builds sort before it. In the
    // second there is no plain build, and build-asan is taken because it sorts first, although it
    // is created last.
    const Case cases[] = {
        {{"build-asan", "build-tsan", "build"}, "build"},
        {{"build-tsan", "build-asan"}, "build-asan"},
    };
    // A simulator named in the environment of the test run must not decide the choice.
    unsetenv("KAVRO_AGENT_SIM");
    for (const Case& c : cases) {
        kavro_test::TempDir temp;
        const std::string tree = temp / "tree";
        const std::string script = tree + "/tools/kavro-dev-stack/kavro-dev-stack";
        // The script is copied into a tree of its own, so that the build folders it finds beside
        // itself are the ones made here and not those of the real source tree.
        ASSERT_EQ(
            system(
                ("mkdir -p " + tree + "/tools/kavro-dev-stack && cp " + KAVRO_DEV_STACK_TOOL + " " + script).c_str()),
            0);
        for (const std::string& build : c.builds) {
            // A simulator that makes no PKI: the start ends right after it
            // has named the simulator.
            const std::string sim = tree + "/" + build + "/tools/agent-sim/kavro-agent-sim";
            ASSERT_EQ(system(("mkdir -p " + tree + "/" + build + "/tools/agent-sim").c_str()), 0);
            kavro_test::WriteFile(sim, "#!/bin/sh\nexit 1\n");
            chmod(sim.c_str(), 0755);
        }
        // No --sim here, unlike in the test above: the choice is left to the script.
        Finished started = RunProgram({script, "-d", temp / "stack", "start"}, temp.path(), false);
        EXPECT_NE(started.exitStatus, 0) << started.out << started.err;
        // If the output has no line break, find gives npos and substr takes all of it, so the
        // comparison still shows what was printed.
        const std::string firstLine = started.out.substr(0, started.out.find('\n'));
        EXPECT_EQ(firstLine, "kavro-dev-stack: simulator " + tree + "/" + c.chosen + "/tools/agent-sim/kavro-agent-sim")
            << started.out << started.err;
    }
}

}  // namespace
}  // namespace kavro_e2e
