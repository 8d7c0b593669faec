// SPDX-License-Identifier: MIT
// The network loop of the default connection table against a real mosquitto
// broker over TLS: losses of every kind, a broker that is not there yet or
// refuses, and stops and destroys from any thread, the loop's own included.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "transport/mosquitto_wrapper.h"
#include "transport/supervised_loop.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>

namespace {

using kavro_test::Events;
using kavro_test::TempDir;
using kavro_test::WriteFile;
using namespace std::chrono_literals;

constexpr auto kBrokerWait = 10s;
// How long the loop may take to notice a loss or to be back after the broker.
constexpr auto kReconnectWait = 15s;
// A loop that still ran would try again within about a second; this long
// without an attempt means it has ended.
constexpr auto kNoAttemptWait = 3s;

// Runs a shell command quietly; true when it exited with 0.
bool Run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A throwaway authority and a broker certificate for 127.0.0.1 and localhost.
void MakePki(const TempDir& dir) {
    const std::string d = dir.path();
    ASSERT_TRUE(
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=loop-ca"
            " -keyout " +
            d + "/ca.key -out " + d + "/ca.crt"));
    ASSERT_TRUE(Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " +
                    d + "/broker.key -out " + d + "/broker.csr"));
    WriteFile(dir / "san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ASSERT_TRUE(Run("openssl x509 -req -days 1 -in " + d + "/broker.csr -CA " + d + "/ca.crt -CAkey " + d +
                    "/ca.key -CAcreateserial -extfile " + d + "/san.cnf -out " + d + "/broker.crt"));
}

// A loopback port that nothing listens on right now.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

size_t ThreadCount() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
    }
    return count;
}

// For what no handler reports (a thread that has ended by itself).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The threads of the process once it has made one: sanitizer runtimes start
// helper threads of their own with the first thread that the program makes.
size_t SettledThreadCount() {
    long tid = 0;
    std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
    std::string task = "/proc/self/task/" + std::to_string(tid);
    WaitUntil([&task] { return access(task.c_str(), F_OK) != 0; }, 5s);
    return ThreadCount();
}

// A mosquitto broker on one loopback port with TLS. It is killed on every
// path: by the destructor, and by the kernel if the test process dies.
class Broker {
public:
    Broker(const TempDir& dir, int port, bool anonymous = true)
        : config_(dir / (anonymous ? "broker.conf" : "refusing-broker.conf")) {
        std::string text = "listener " + std::to_string(port) + " 127.0.0.1\n" + "allow_anonymous " +
                           (anonymous ? "true" : "false") + "\n" + "cafile " + (dir / "ca.crt") + "\n" + "certfile " +
                           (dir / "broker.crt") + "\n" + "keyfile " + (dir / "broker.key") + "\n" +
                           "persistence false\n";
        if (geteuid() == 0) {
            text += "user root\n";  // else it drops to a user that cannot read the test folder
        }
        WriteFile(config_, text);
    }
    ~Broker() { Stop(SIGKILL); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts the broker and waits until it listens.
    void Start() {
        ASSERT_EQ(pid_, -1) << "broker already running";
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t parent = getpid();
        std::string program = "/usr/sbin/mosquitto";
        std::string option = "-c";
        char* argv[] = {program.data(), option.data(), config_.data(), nullptr};
        pid_ = fork();
        ASSERT_NE(pid_, -1);
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            execv(argv[0], argv);
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
        log_.clear();
        ASSERT_TRUE(ReadUntil([this] { return log_.find(" running") != std::string::npos; }, kBrokerWait))
            << "broker did not start:\n"
            << log_;
    }

    // Ends the broker with `sig` and waits until it has gone.
    void Stop(int sig) {
        if (pid_ == -1) {
            return;
        }
        kill(pid_, sig);
        // Its output closes when it exits.
        if (!ReadUntil([] { return false; }, kBrokerWait)) {
            kill(pid_, SIGKILL);
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close(output_);
        output_ = -1;
    }

    const std::string& Log() {
        ReadUntil([] { return true; }, 0ms);
        return log_;
    }

private:
    // Reads the broker's output until `done` holds (true) or the output ends
    // or the time is up (false).
    bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            struct pollfd wait = {output_, POLLIN, 0};
            if (poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) {
                return false;
            }
            char buffer[4096];
            ssize_t n = read(output_, buffer, sizeof(buffer));
            if (n <= 0) {
                return true;  // ended: nothing more will come
            }
            log_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    std::string config_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::string log_;
};

// What the handlers of one connection saw, and what they do on the network
// thread.
struct Probe {
    Events events;
    std::atomic<int> attempts{0};  // "sending CONNECT" lines: one per attempt
    std::atomic<int> messages{0};
    std::function<void(int)> onConnect;
    bool leaveWouldBlock = false;
};

Probe& ProbeOf(void* obj) { return *static_cast<Probe*>(obj); }

void OnConnect(struct mosquitto*, void* obj, int result) {
    ProbeOf(obj).events.Add("connect " + std::to_string(result));
    if (ProbeOf(obj).onConnect) {
        ProbeOf(obj).onConnect(result);
    }
}
void OnDisconnect(struct mosquitto*, void* obj, int result) {
    ProbeOf(obj).events.Add(result == 0 ? "disconnect 0" : "lost");
}
void OnLog(struct mosquitto*, void* obj, int, const char* text) {
    if (strstr(text, "sending CONNECT") != nullptr) {
        ++ProbeOf(obj).attempts;
        ProbeOf(obj).events.Add("attempt");
    }
}
void OnSubscribe(struct mosquitto*, void* obj, int, int, const int*) { ProbeOf(obj).events.Add("subscribed"); }
void OnMessage(struct mosquitto*, void* obj, const struct mosquitto_message*) {
    if (ProbeOf(obj).leaveWouldBlock) {
        // A handler whose last system call would have blocked (a
        // non-blocking read, a full socket of the device's own): libmosquitto
        // reads errno after it and stops reading for this pass.
        errno = EAGAIN;
    }
    int count = ++ProbeOf(obj).messages;
    if (count % 50 == 0) {
        ProbeOf(obj).events.Add("messages " + std::to_string(count));
    }
}

bool CountReaches(const Events& events, const std::string& event, size_t count,
                  std::chrono::milliseconds timeout = kReconnectWait) {
    return events.WaitFor(
        [&](const std::vector<std::string>& list) {
            return static_cast<size_t>(std::count(list.begin(), list.end(), event)) >= count;
        },
        timeout);
}

std::string Seen(const Events& events) {
    std::string text;
    for (const auto& e : events.Snapshot()) {
        text += e + "; ";
    }
    return text;
}

class NetworkLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MosquittoLibInit(); }
    static void TearDownTestSuite() { MosquittoLibCleanup(); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakePki(dir));
        ASSERT_GT(port, 0);
        threadsBefore = SettledThreadCount();
        table = CreateMosquittoClient(nullptr, "loop-test", 1, &probe);
        ASSERT_NE(table, nullptr);
        table->mosquittoLogCallbackSetFunction(table, OnLog);
        table->mosquittoConnectCallbackSetFunction(table, OnConnect);
        table->mosquittoDisconnectConnectCallbackSetFunction(table, OnDisconnect);
        table->mosquittoSubscribeCallbackSetFunction(table, OnSubscribe);
        table->mosquittMessageCallbackSetFunction(table, OnMessage);
        ASSERT_EQ(table->mosquittoReconnectDelaySetFunction(table, 1, 1, 0), MOSQ_ERR_SUCCESS);
        std::string ca = dir / "ca.crt";
        ASSERT_EQ(table->mosquittoTlsSetFunction(table, ca.c_str(), nullptr, nullptr, nullptr, nullptr),
                  MOSQ_ERR_SUCCESS);
    }

    void TearDown() override {
        DestroyMosquittoClient(table);
        EXPECT_TRUE(ThreadsBackToBefore()) << "a loop thread outlived its table";
        if (HasFailure()) {
            std::cerr << "handlers saw: " << Seen(probe.events) << "\nbroker:\n" << broker.Log();
        }
    }

    // The keep-alive is far longer than any wait here, so that no recovery
    // in these tests comes from libmosquitto's keep-alive timer.
    void StartLoop() {
        ASSERT_EQ(table->mosquittoConnectAsyncFunction(table, "127.0.0.1", port, 120), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_SUCCESS);
    }

    void Connect() {
        ASSERT_NO_FATAL_FAILURE(StartLoop());
        ASSERT_TRUE(CountReaches(probe.events, "connect 0", 1)) << Seen(probe.events);
    }

    // A joined thread may still be listed for a moment while the kernel
    // finishes its exit; a thread that leaked stays.
    bool ThreadsBackToBefore() {
        return WaitUntil([this] { return ThreadCount() == threadsBefore; }, kReconnectWait);
    }

    TempDir dir;
    int port = FreePort();
    Broker broker{dir, port};
    Probe probe;
    MosquittoInterface* table = nullptr;
    size_t threadsBefore = 0;
};

class BrokerLoss : public NetworkLoop, public ::testing::WithParamInterface<int> {};

TEST_P(BrokerLoss, IsReportedOnceAndTheLoopConnectsAgainWhenTheBrokerIsBack) {
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(Connect());

    broker.Stop(GetParam());
    ASSERT_TRUE(CountReaches(probe.events, "lost", 1)) << Seen(probe.events);
    // Still trying while nothing listens.
    int attempts = probe.attempts;
    ASSERT_TRUE(probe.events.WaitFor([&](const std::vector<std::string>&) { return probe.attempts >= attempts + 2; },
                                     kReconnectWait))
        << Seen(probe.events);

    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_TRUE(CountReaches(probe.events, "connect 0", 2)) << Seen(probe.events);
    EXPECT_EQ(probe.events.CountOf("lost"), 1u) << Seen(probe.events);

    ASSERT_EQ(table->mosquittoDisconnectFunction(table), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(table->mosquittoLoopStopFunction(table, 0), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(probe.events.CountOf("disconnect 0"), 1u) << "the stop returned before the disconnect was delivered";
}

INSTANTIATE_TEST_SUITE_P(KilledOrTerminated, BrokerLoss, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "Killed" : "Terminated");
                         });

TEST_F(NetworkLoop, AFirstAttemptWithNothingListeningConnectsOnceTheBrokerStarts) {
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(
        probe.events.WaitFor([&](const std::vector<std::string>&) { return probe.attempts >= 2; }, kReconnectWait))
        << "no second attempt while nothing listened: " << Seen(probe.events);

    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_TRUE(CountReaches(probe.events, "connect 0", 1)) << Seen(probe.events);
    EXPECT_EQ(probe.events.CountOf("lost"), 0u) << "an attempt that failed is not a loss: " << Seen(probe.events);
}

TEST_F(NetworkLoop, ABrokerThatRefusesIsAskedAgainAndNoLossIsReported) {
    Broker refusing(dir, port, /*anonymous=*/false);
    ASSERT_NO_FATAL_FAILURE(refusing.Start());
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(CountReaches(probe.events, "connect 5", 2)) << Seen(probe.events);  // not authorised
    EXPECT_EQ(probe.events.CountOf("lost"), 0u) << Seen(probe.events);
}

double ProcessCpuSeconds() {
    struct timespec used {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Without a keep-alive (the configuration's default) libmosquitto cuts its
// own wait to nothing once a second has passed since the last packet; an idle
// connection must sleep all the same, and still answer at once.
TEST_F(NetworkLoop, AnIdleConnectionWithoutKeepAliveSleeps) {
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_EQ(table->mosquittoConnectAsyncFunction(table, "127.0.0.1", port, 0), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(CountReaches(probe.events, "connect 0", 1)) << Seen(probe.events);

    const double before = ProcessCpuSeconds();
    EXPECT_FALSE(CountReaches(probe.events, "lost", 1, kNoAttemptWait)) << Seen(probe.events);
    EXPECT_LT(ProcessCpuSeconds() - before, 0.5) << "the loop kept a core busy while the connection was idle";

    ASSERT_EQ(table->mosquittoSubscribeFunction(table, nullptr, "idle/#", 1), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(CountReaches(probe.events, "subscribed", 1)) << Seen(probe.events);
}

// An idle connection sleeps until its keep-alive is due: over an idle
// window the loop goes to sleep a few times per keep-alive at most (to send
// the PINGREQ, to read the PINGRESP, and a second on where libmosquitto's
// clock had not turned yet), never on a period of its own. Counted, not
// timed: a loop that woke on a fixed short period sleeps many times more.
// The short keep-alive also shows that the broker, which drops a client
// silent for one and a half keep-alives, still hears from an idle one.
// libmosquitto takes no keep-alive below 5 s.
struct IdleCase {
    int keepAlive;
    std::chrono::seconds idle;  // past one and a half keep-alives where it is short
};

void PrintTo(const IdleCase& c, std::ostream* out) {
    *out << "keep-alive " << c.keepAlive << " s, idle " << c.idle.count() << " s";
}

class IdleSleep : public NetworkLoop, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleSleep, TheLoopSleepsUntilTheKeepAliveIsDue) {
    const int keepAlive = GetParam().keepAlive;
    const std::chrono::seconds kIdle = GetParam().idle;
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_EQ(table->mosquittoConnectAsyncFunction(table, "127.0.0.1", port, keepAlive), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(CountReaches(probe.events, "connect 0", 1)) << Seen(probe.events);

    const unsigned long before = kavro::NetworkLoopSleeps();
    const long periods = keepAlive > 0 ? kIdle.count() / keepAlive + 1 : 0;
    const unsigned long bound = 2 + 3 * static_cast<unsigned long>(periods);
    EXPECT_FALSE(CountReaches(probe.events, "lost", 1, kIdle)) << Seen(probe.events);
    EXPECT_LE(kavro::NetworkLoopSleeps() - before, bound) << "keep-alive " << keepAlive << " s";

    ASSERT_EQ(table->mosquittoSubscribeFunction(table, nullptr, "idle/#", 1), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(CountReaches(probe.events, "subscribed", 1)) << Seen(probe.events);
}

INSTANTIATE_TEST_SUITE_P(KeepAlives, IdleSleep, ::testing::Values(IdleCase{0, 4s}, IdleCase{5, 9s}, IdleCase{60, 4s}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                             return "KeepAlive" + std::to_string(info.param.keepAlive);
                         });

// A broker slow to answer the handshake: the connection is made only after
// the first TLS step found the socket still connecting (libmosquitto's flag
// for a step that waits to write then stays set through the handshake), and
// the ClientHello then gets no answer. The loop waits for the answer instead
// of spinning on a writable socket: a few waits, not thousands, while the
// broker is silent. Counted, not timed.
TEST_F(NetworkLoop, AHandshakeWaitingForTheBrokerDoesNotSpin) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // A backlog that one waiting connection fills: the device's SYN is
    // dropped until the test takes that one.
    ASSERT_EQ(listen(listener, 0), 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ASSERT_EQ(table->mosquittoConnectAsyncFunction(table, "127.0.0.1", ntohs(address.sin_port), 60), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_SUCCESS);
    int first = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(first, 0);
    struct pollfd arrival = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&arrival, 1, 10000), 1) << "the device's connection never arrived";
    int device = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(device, 0);
    struct pollfd hello = {device, POLLIN, 0};
    ASSERT_EQ(poll(&hello, 1, 10000), 1) << "no ClientHello";

    // Counted are the waits that the socket ended, looks included: the
    // silent broker ends none, whereas a loop polling for writing on the
    // writable socket is ended by it on every pass. Neither the sleeps nor
    // all passes tell: the passes include the looks right after the
    // handshake's last step (as many as fit in the looking time, so they vary
    // with the machine's load), and a spinning loop reads on every pass, so
    // it goes on looking and never sleeps.
    const unsigned long before = kavro::NetworkLoopSocketWakes();
    EXPECT_FALSE(WaitUntil([&] { return kavro::NetworkLoopSocketWakes() - before > 2; }, 1000ms))
        << kavro::NetworkLoopSocketWakes() - before << " waits ended by the socket while the broker was silent";
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 1), MOSQ_ERR_SUCCESS);
    close(device);
    close(first);
    close(filler);
    close(listener);
}

// A steady reconnection delay of a second is spread from half a second to
// one and a half, so that a fleet that lost its broker at one moment does not
// come back at one moment: the loop draws each wait (the drawing itself is
// Backoff.ASteadyWaitIsSpreadAroundItself).
TEST_F(NetworkLoop, ASteadyReconnectionDelayIsSpread) {
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(
        probe.events.WaitFor([&](const std::vector<std::string>&) { return probe.attempts >= 4; }, kReconnectWait))
        << Seen(probe.events);
    ASSERT_EQ(table->mosquittoLoopStopFunction(table, 1), MOSQ_ERR_SUCCESS);
    const std::vector<std::chrono::milliseconds> waits = kavro::NetworkLoopRetryWaits();
    ASSERT_GE(waits.size(), 3u);
    std::string seen;
    for (auto wait : waits) {
        seen += std::to_string(wait.count()) + " ms; ";
        EXPECT_GE(wait, 500ms) << seen;
        EXPECT_LT(wait, 1500ms) << seen;
    }
    // Three draws at a millisecond's resolution are all alike about once in
    // a million runs.
    EXPECT_NE(std::count(waits.begin(), waits.end(), waits.front()), static_cast<long>(waits.size()))
        << "every wait the same: " << seen;
}

TEST_F(NetworkLoop, ARequestedDisconnectEndsTheLoopByItself) {
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(table->mosquittoDisconnectFunction(table), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(probe.events.WaitForEvent("disconnect 0", kReconnectWait)) << Seen(probe.events);
    EXPECT_TRUE(ThreadsBackToBefore());
    EXPECT_EQ(probe.events.CountOf("connect 0"), 1u);

    // The ended thread is still joined by the stop, and only once.
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 0), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 0), MOSQ_ERR_INVAL);
}

TEST_F(NetworkLoop, AForcedStopBetweenAttemptsEndsTheLoop) {
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(
        probe.events.WaitFor([&](const std::vector<std::string>&) { return probe.attempts >= 2; }, kReconnectWait));
    ASSERT_EQ(table->mosquittoLoopStopFunction(table, 1), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(ThreadsBackToBefore());

    ASSERT_NO_FATAL_FAILURE(broker.Start());
    int attempts = probe.attempts;
    EXPECT_FALSE(CountReaches(probe.events, "attempt", static_cast<size_t>(attempts) + 1, kNoAttemptWait))
        << "the loop tried again after its stop: " << Seen(probe.events);
    EXPECT_EQ(probe.events.CountOf("connect 0"), 0u);
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 1), MOSQ_ERR_INVAL);
}

TEST_F(NetworkLoop, AGracefulStopWithoutARequestedDisconnectDoesNotWaitForOne) {
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(table->mosquittoLoopStopFunction(table, 0), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(ThreadsBackToBefore());
    EXPECT_EQ(probe.events.CountOf("disconnect 0") + probe.events.CountOf("lost"), 0u) << Seen(probe.events);
}

// A device callback that disconnects, or a renewal, runs on the loop's own
// thread: the stop there cannot wait for the thread.
struct InHandlerCase {
    const char* name;
    bool disconnectFirst;
    int force;
};
void PrintTo(const InHandlerCase& c, std::ostream* out) { *out << c.name; }

class StopInHandler : public NetworkLoop, public ::testing::WithParamInterface<InHandlerCase> {};

TEST_P(StopInHandler, ReturnsAndTheThreadEndsAfterTheHandler) {
    const InHandlerCase& c = GetParam();
    probe.onConnect = [this, &c](int) {
        if (c.disconnectFirst) {
            probe.events.Add("disconnect asked " + std::to_string(table->mosquittoDisconnectFunction(table)));
        }
        probe.events.Add("stopped " + std::to_string(table->mosquittoLoopStopFunction(table, c.force)));
    };
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(probe.events.WaitForEvent("stopped 0", kReconnectWait)) << Seen(probe.events);
    if (c.disconnectFirst) {
        EXPECT_EQ(probe.events.CountOf("disconnect asked 0"), 1u) << Seen(probe.events);
        EXPECT_TRUE(probe.events.WaitForEvent("disconnect 0", kReconnectWait)) << Seen(probe.events);
    }
    EXPECT_TRUE(ThreadsBackToBefore());
    // TearDown destroys the table, which joins the ended thread.
}

INSTANTIATE_TEST_SUITE_P(Cases, StopInHandler,
                         ::testing::Values(InHandlerCase{"Forced", false, 1}, InHandlerCase{"Graceful", false, 0},
                                           InHandlerCase{"GracefulAfterADisconnect", true, 0}),
                         [](const ::testing::TestParamInfo<InHandlerCase>& info) { return info.param.name; });

TEST_F(NetworkLoop, AStopInAHandlerIsJoinedByTheNextStart) {
    probe.onConnect = [this](int) {
        if (probe.events.CountOf("connect 0") == 1) {
            table->mosquittoLoopStopFunction(table, 1);
        }
    };
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(ThreadsBackToBefore());
    // The connection is still up but unserviced; a new loop takes it over.
    ASSERT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(table->mosquittoDisconnectFunction(table), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(probe.events.WaitForEvent("disconnect 0", kReconnectWait)) << Seen(probe.events);
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 0), MOSQ_ERR_SUCCESS);
}

TEST_F(NetworkLoop, ADestroyWithoutAStopJoinsTheThread) {
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(Connect());
    DestroyMosquittoClient(table);
    table = nullptr;
    EXPECT_TRUE(ThreadsBackToBefore());
}

TEST_F(NetworkLoop, ADestroyInAHandlerReleasesTheTableWhenTheLoopHasEnded) {
    // The thread is let go here and never joined: what it touches last must
    // outlive the test.
    static Events* destroyed = new Events;
    probe.onConnect = [this](int) {
        DestroyMosquittoClient(table);
        destroyed->Add("destroyed");
    };
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(destroyed->WaitForEvent("destroyed", kReconnectWait)) << Seen(probe.events);
    table = nullptr;
    // The thread releases the table as it ends (the address sanitizer run
    // sees whether it did).
    EXPECT_TRUE(ThreadsBackToBefore());
    EXPECT_EQ(probe.events.CountOf("connect 0"), 1u) << Seen(probe.events);
}

TEST_F(NetworkLoop, PublishingFromOtherThreadsWhileTheLoopRuns) {
    constexpr int kPerThread = 100;
    probe.onConnect = [this](int result) {
        if (result == 0) {
            table->mosquittoSubscribeFunction(table, nullptr, "/loop/test", 1);
        }
    };
    ASSERT_NO_FATAL_FAILURE(broker.Start());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(probe.events.WaitForEvent("subscribed", kReconnectWait)) << Seen(probe.events);

    std::atomic<int> failures{0};
    auto publisher = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            std::string payload = std::to_string(i);
            if (table->mosquittoPublishFunction(table, nullptr, "/loop/test", static_cast<int>(payload.size()),
                                                payload.data(), 1, 0) != MOSQ_ERR_SUCCESS) {
                ++failures;
            }
        }
    };
    std::thread first(publisher);
    std::thread second(publisher);
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(probe.events.WaitForEvent("messages " + std::to_string(2 * kPerThread), kReconnectWait))
        << probe.messages << " messages arrived";
}

TEST(NetworkLoopResults, StartAndStopAnswerAsLibmosquittoDoes) {
    MosquittoLibInit();
    MosquittoInterface* table = CreateMosquittoClient(nullptr, "loop-results", 1, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 1), MOSQ_ERR_INVAL) << "nothing runs yet";
    EXPECT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_INVAL) << "one loop per connection";
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 1), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(table->mosquittoLoopStopFunction(table, 0), MOSQ_ERR_INVAL);
    DestroyMosquittoClient(table);

    // A table of the caller's own without an MQTT object.
    MosquittoInterface own{};
    ASSERT_EQ(CreateMosquittoClient(&own, "id", 1, nullptr), &own);
    EXPECT_EQ(own.mosquittoLoopStartFunction(&own), MOSQ_ERR_INVAL);
    EXPECT_EQ(own.mosquittoLoopStopFunction(&own, 1), MOSQ_ERR_INVAL);
    own.mosquittoConnectCallbackSetFunction(&own, OnConnect);
    MosquittoLibCleanup();
}

}  // namespace

// --- data already inside TLS ----------------------------------------------------------
//
// A peer that answers the connection and then sends a burst of messages in
// one TLS record: OpenSSL reads the whole record with the first byte, so the
// socket is empty while most of the burst waits, decrypted, inside TLS.
// libmosquitto's read pass stops early (here after each message, as after any
// handler that leaves errno at EAGAIN), and a loop that then waited for the
// socket alone would take one message per wait.

class BurstPeer {
public:
    BurstPeer(const TempDir& dir, int burst) : burst_(burst) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener_, 1) == 0 &&
            getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        context_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context_, (dir / "broker.crt").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (dir / "broker.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            port_ = -1;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~BurstPeer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    int port() const { return port_; }

private:
    // Reads one MQTT packet (the CONNECT) whole.
    static bool ReadPacket(SSL* ssl) {
        unsigned char byte = 0;
        if (SSL_read(ssl, &byte, 1) != 1) {
            return false;
        }
        size_t remaining = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            if (SSL_read(ssl, &byte, 1) != 1) {
                return false;
            }
            remaining |= static_cast<size_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        std::vector<unsigned char> body(remaining);
        size_t got = 0;
        while (got < remaining) {
            int n = SSL_read(ssl, body.data() + got, static_cast<int>(remaining - got));
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    void Serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && ReadPacket(ssl)) {
            // CONNACK, then the burst: QoS 0 PUBLISH packets on "/b", one write.
            std::string burst = std::string("\x20\x02\x00\x00", 4);
            for (int i = 0; i < burst_; ++i) {
                const std::string payload = "m" + std::to_string(i);
                burst += '\x30';
                burst += static_cast<char>(2 + 2 + payload.size());
                burst += std::string("\x00\x02/b", 4);
                burst += payload;
            }
            (void)SSL_write(ssl, burst.data(), static_cast<int>(burst.size()));
            // Then silence (no ping: the keep-alive is long), until the end.
            while (!stop_) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    char sink[256];
                    if (SSL_read(ssl, sink, sizeof sink) <= 0) {
                        break;
                    }
                }
            }
        }
        SSL_free(ssl);
        close(fd);
    }

    int burst_;
    int listener_ = -1;
    int port_ = -1;
    SSL_CTX* context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(NetworkLoop, MessagesAlreadyInsideTlsAreReadWithoutWaitingForTheSocket) {
    constexpr int kBurst = 200;  // about 2 KB: one TLS record
    BurstPeer peer(dir, kBurst);
    ASSERT_GT(peer.port(), 0);
    probe.leaveWouldBlock = true;
    ASSERT_EQ(table->mosquittoConnectAsyncFunction(table, "127.0.0.1", peer.port(), 120), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(table->mosquittoLoopStartFunction(table), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(CountReaches(probe.events, "connect 0", 1)) << Seen(probe.events);
    // Waiting for the socket, the loop would take kBurst of its 200 ms waits.
    EXPECT_TRUE(CountReaches(probe.events, "messages " + std::to_string(kBurst), 1, 5s))
        << probe.messages.load() << " of " << kBurst << " messages";
    ASSERT_EQ(table->mosquittoDisconnectFunction(table), MOSQ_ERR_SUCCESS);
    (void)table->mosquittoLoopStopFunction(table, 1);
}
