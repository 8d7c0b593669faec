// SPDX-License-Identifier: MIT
// The outbox across crashes: a device program (outbox_child) reports
// numbered values while the test cuts and restores its link and kills it
// with SIGKILL at random moments, over and over; each next run reconnects
// and goes on. A subscriber on the broker, beside the agent, then must have
// every value whose call returned success before a kill, in the order they
// were made, nothing that is not one of them, and each twice at most as
// often as a crash could leave it in flight.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_device.h"
#include "e2e_support.h"
#include "tcp_proxy.h"

extern char** environ;

namespace {

using kavro_e2e::DeviceConfig;
using kavro_e2e::MqttProbe;
using kavro_e2e::StackTest;
using kavro_e2e::TcpProxy;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// Runs of the program per OutboxSyncMs setting, each killed; with the two
// settings the test kills at least 200 of them.
constexpr int kRunsPerSetting = 100;
// The numbers of run k start at k * kRunSpan, so a later run's numbers are
// larger: the order of the values is the order of the numbers.
constexpr int kRunSpan = 100000;
// The records a crash can leave between the broker's receipt and its
// confirmation: the library's window.
constexpr int kWindow = 64;

// The program's run: its pid and what it has said so far.
class ChildRun {
public:
    ChildRun(const std::string& config, long first, const char* mode) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        std::string firstText = std::to_string(first);
        std::vector<char*> argv = {const_cast<char*>(KAVRO_OUTBOX_CHILD), const_cast<char*>(config.c_str()),
                                   const_cast<char*>(firstText.c_str()), const_cast<char*>(mode), nullptr};
        if (posix_spawn(&pid_, KAVRO_OUTBOX_CHILD, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
    }
    ~ChildRun() {
        Kill();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Started() const { return pid_ > 0 && fd_ >= 0; }

    // Reads what the program says until `until` (or its end of output).
    void ReadUntil(Clock::time_point until) {
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
            if (left <= 0 || eof_) {
                return;
            }
            pollfd watch{fd_, POLLIN, 0};
            if (poll(&watch, 1, static_cast<int>(left)) > 0) {
                Take();
            }
        }
    }
    // SIGKILL, then everything it wrote before it died.
    void Kill() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGKILL);
        Reap();
    }
    // Waits for the program's end (bounded by `timeout`, then killed).
    int Wait(milliseconds timeout) {
        Clock::time_point until = Clock::now() + timeout;
        while (!eof_ && Clock::now() < until) {
            ReadUntil(std::min(until, Clock::now() + milliseconds(100)));
        }
        if (!eof_) {
            kill(pid_, SIGKILL);
        }
        return Reap();
    }

    const std::vector<long>& accepted() const { return accepted_; }
    bool connected() const { return connected_; }

private:
    int Reap() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        while (!eof_) {
            Take();
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Take() {
        char buffer[4096];
        ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            eof_ = true;
            return;
        }
        pending_.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
            std::string line = pending_.substr(0, end);
            if (line == "C") {
                connected_ = true;
            } else if (line.rfind("A ", 0) == 0) {
                accepted_.push_back(std::stol(line.substr(2)));
            }
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool eof_ = false;
    bool connected_ = false;
    std::string pending_;
    std::vector<long> accepted_;
};

class OutboxCrash : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        proxy_ = std::make_unique<TcpProxy>(stack.MainPort());
        ASSERT_TRUE(proxy_->Listen());
        proxy_->Forward();
    }
    void TearDown() override {
        proxy_.reset();
        StackTest::TearDown();
    }
    // The device's configuration with an outbox, through the proxy.
    std::string Config(int syncMs) {
        DeviceConfig settings;
        settings.port = proxy_->port();
        settings.moreLines = {"OutboxFolder " + (stack.Temp() / "device/outbox"),
                              "OutboxSyncMs " + std::to_string(syncMs)};
        return stack.WriteDeviceConfig("device", settings);
    }
    void SetLink(bool up) {
        proxy_->Forward(up);
        if (!up) {
            proxy_->Cut();
        }
    }

    std::unique_ptr<TcpProxy> proxy_;
};

TEST_F(OutboxCrash, EveryAcceptedValueArrivesInOrderAcrossKills) {
    std::string clientId;
    {
        kavro_e2e::Device device(Config(0));
        ASSERT_NE(device.client(), nullptr) << device.CreateResult();
        ASSERT_TRUE(device.Provision());
        clientId = device.Id();
    }
    MqttProbe agentSide("outbox-crash-watch");
    ASSERT_EQ(agentSide.Connect(stack.Host(), stack.SimPort(), stack.CaFile(), stack.SimCertFile(), stack.SimKeyFile()),
              0);
    const std::string topic = "/v1.0/" + clientId + "/error";
    ASSERT_EQ(agentSide.Subscribe(topic, 2), 2);

    // The subscriber is the agent side here: the simulator, which records
    // every report, is held (SIGSTOP) until the end, so that its growing
    // record does not slow the broker's side of the run.
    struct HeldSimulator {
        pid_t pid;
        ~HeldSimulator() { kill(pid, SIGCONT); }
    } held{static_cast<pid_t>(std::stoi(kavro_test::ReadFile(stack.Dir() + "/sim.pid")))};
    kill(held.pid, SIGSTOP);

    std::mt19937 random(20270104);
    std::uniform_int_distribution<int> life(30, 400);
    std::uniform_int_distribution<int> percent(0, 99);
    std::set<long> accepted;
    long highest = 0;  // the highest number any run was told was accepted
    int kills = 0;
    int connectedRuns = 0;
    bool linkUp = true;
    Clock::time_point restoreAt = Clock::time_point::max();
    for (int syncMs : {0, 1000}) {
        std::string config = Config(syncMs);
        for (int i = 0; i < kRunsPerSetting; ++i) {
            long first = static_cast<long>(kills + 1) * kRunSpan;
            ChildRun run(config, first, "push");
            ASSERT_TRUE(run.Started());
            // Every other run is killed only once it has connected: each
            // next run must reconnect, whatever the last one left.
            bool untilConnected = i % 2 == 0;
            Clock::time_point connectBy = Clock::now() + std::chrono::seconds(20);
            Clock::time_point killAt = Clock::now() + milliseconds(life(random));
            // A third of the runs lose their link for a while, which may end
            // in a later run's life.
            Clock::time_point cutAt = Clock::time_point::max();
            if (linkUp && percent(random) < 33) {
                cutAt = Clock::now() + milliseconds(life(random) / 2);
            }
            while (Clock::now() < killAt || (untilConnected && !run.connected() && Clock::now() < connectBy)) {
                Clock::time_point next = std::min({killAt, cutAt, restoreAt});
                if (untilConnected && !run.connected()) {
                    // The link comes back in time for the connection.
                    next = std::min({connectBy, cutAt, restoreAt, Clock::now() + milliseconds(20)});
                    killAt = std::max(killAt, Clock::now() + milliseconds(life(random) / 4));
                }
                run.ReadUntil(next);
                if (Clock::now() >= cutAt) {
                    SetLink(linkUp = false);
                    cutAt = Clock::time_point::max();
                    restoreAt = Clock::now() + milliseconds(life(random));
                }
                if (Clock::now() >= restoreAt) {
                    SetLink(linkUp = true);
                    restoreAt = Clock::time_point::max();
                }
            }
            run.Kill();
            ++kills;
            connectedRuns += run.connected() ? 1 : 0;
            ASSERT_TRUE(run.connected() || !untilConnected) << "run " << kills << " did not reconnect in 20 s";
            for (long number : run.accepted()) {
                ASSERT_GT(number, highest) << "the numbers of the runs rise";
                highest = number;
                accepted.insert(number);
            }
        }
    }
    SetLink(true);
    // A last run that is not killed sends what the others left.
    ChildRun last(Config(1000), 0, "drain");
    ASSERT_TRUE(last.Started());
    EXPECT_EQ(last.Wait(std::chrono::seconds(90)), 0) << "the last run did not empty the outbox";

    auto arrived = [&] {
        std::set<long> seen;
        for (const MqttProbe::Message& message : agentSide.Messages()) {
            seen.insert(kavro_e2e::NumberedReport(message.payload));
        }
        for (long number : accepted) {
            if (seen.count(number) == 0) {
                return false;
            }
        }
        return true;
    };
    kavro_e2e::WaitUntil(arrived, std::chrono::seconds(30));

    std::vector<long> order;  // first arrivals
    std::map<long, int> arrivals;
    int corrupt = 0;
    for (const MqttProbe::Message& message : agentSide.Messages()) {
        long number = kavro_e2e::NumberedReport(message.payload);
        // Only numbers a run made: its own span, below what it could reach.
        if (number < kRunSpan || number % kRunSpan >= kRunSpan / 2 || message.topic != topic) {
            ++corrupt;
            continue;
        }
        if (arrivals[number]++ == 0) {
            order.push_back(number);
        }
    }
    EXPECT_EQ(corrupt, 0);
    std::vector<long> missing;
    for (long number : accepted) {
        if (arrivals.count(number) == 0) {
            missing.push_back(number);
        }
    }
    std::ostringstream ranges;
    for (size_t i = 0; i < missing.size() && i < 2000; ++i) {
        size_t j = i;
        while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) {
            ++j;
        }
        ranges << " " << missing[i] << (j > i ? "-" + std::to_string(missing[j]) : "");
        i = j;
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << accepted.size()
                                 << " accepted values never arrived:" << ranges.str();
    long previous = 0;
    int outOfOrder = 0;
    for (long number : order) {
        if (number < previous) {
            ADD_FAILURE() << number << " arrived after " << previous;
        }
        outOfOrder += number < previous ? 1 : 0;
        previous = std::max(previous, number);
    }
    EXPECT_EQ(outOfOrder, 0) << "values arrived before older ones";
    int duplicates = 0;
    int most = 0;
    for (const auto& [number, count] : arrivals) {
        duplicates += count - 1;
        most = std::max(most, count);
    }
    // A crash can leave at most a window in flight, each of which the next
    // run sends again.
    EXPECT_LE(duplicates, kWindow * kills);
    EXPECT_LE(most, 1 + kills);
    EXPECT_GE(kills, 200);
    RecordProperty("connected", connectedRuns);
    RecordProperty("kills", kills);
    RecordProperty("accepted", static_cast<int>(accepted.size()));
    RecordProperty("duplicates", duplicates);
}

}  // namespace
