// SPDX-License-Identifier: MIT
// Devices on bad links and on a broker cluster, run by soak.sh beside this
// file (as root: it makes the network namespaces, the link between them and
// its faults, and runs this program in the broker's namespace). Every case
// pushes numbered requests (client error reports whose code is the number)
// and compares what the library accepted with what the simulator received:
// every accepted push arrives, once. Timings are printed; the only timed
// bound is the one a case is about (a partition noticed within 1.5x the
// keep-alive, which the loop's own watch of the silence sets) and a
// request's round trip beside a bare libmosquitto client's on the same link
// (at most 1.1x its first quartile, the exchanges that met no
// retransmission). The medians are printed with their goal (1.1x), not
// failed on: at 5 % loss about half the exchanges wait for a retransmission,
// and the median of either client falls on one side of that step or the
// other from run to run.
//
// What soak.sh hands over in the environment:
//   KAVRO_LINK_DEVICE_NS    the devices' namespace (a file in /run/netns)
//   KAVRO_LINK_DEVICE_NAME  its name, for "ip netns exec"
//   KAVRO_LINK_PEER         this namespace's address on the link (for ping)
//   KAVRO_LINK_IFACE        this namespace's end of the link (for the cuts)
//   KAVRO_LINK_CONTROL      the management socket of the link's wirefilter
//   KAVRO_SOAK_PUSH_SECONDS how long the lossy link is pushed on
//   KAVRO_SOAK_FLAP_SECONDS how long the link flaps
//   KAVRO_SOAK_CLUSTER      set: the cluster case runs (in a namespace of
//                           its own, with no link)
// A case whose settings are absent is skipped.
#include <fcntl.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_device.h"
#include "e2e_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavro_e2e::Device;
using kavro_e2e::DeviceConfig;
using kavro_e2e::Stack;
using kavro_e2e::StackOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// Long enough for any answer across a 300 ms link that loses packets.
constexpr seconds kSlowAnswer(60);
constexpr seconds kDrainTimeout(180);

std::string Env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

int EnvSeconds(const char* name, int fallback) {
    std::string value = Env(name);
    return value.empty() ? fallback : std::stoi(value);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value below which a share `q` of `values` lies, between the two
// nearest when it falls between them.
double Quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    double at = q * static_cast<double>(values.size() - 1);
    size_t below = static_cast<size_t>(at);
    size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (at - static_cast<double>(below)) * (values[above] - values[below]);
}

double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

double Mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The calling thread in another network namespace for the length of a scope.
// Sockets keep the namespace they were made in, and threads started meanwhile
// stay in it: a client made and connected here reaches the broker only
// through the link, for its whole life.
class InNamespace {
public:
    explicit InNamespace(const std::string& path) {
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            close(target);
        }
    }
    ~InNamespace() {
        if (ok_ && setns(own_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot go back to the test's own network namespace";
        }
        if (own_ >= 0) {
            close(own_);
        }
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int own_ = -1;
    bool ok_ = false;
};

// A bare libmosquitto client with the library's socket option (no Nagle
// delay), for the round trip that the link itself gives a request: the QoS 2
// exchange out, the agent's answer, the QoS 2 exchange back.
class BareClient {
public:
    explicit BareClient(const std::string& id) : mosq_(mosquitto_new(id.c_str(), true, this)) {
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* client = static_cast<BareClient*>(self);
            std::lock_guard<std::mutex> lock(client->mutex_);
            if (message->topic != nullptr && client->answers_ == message->topic) {
                ++client->messages_;
                client->changed_.notify_all();
            }
        });
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            auto* client = static_cast<BareClient*>(self);
            std::lock_guard<std::mutex> lock(client->mutex_);
            client->connack_ = rc;
            client->changed_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* client = static_cast<BareClient*>(self);
            std::lock_guard<std::mutex> lock(client->mutex_);
            client->subscribed_ = true;
            client->changed_.notify_all();
        });
    }
    ~BareClient() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    // Connects (its socket made in the calling thread's namespace) and
    // subscribes to `filter`, which takes the answers on `answers` and
    // perhaps more.
    bool Connect(const Stack& stack, const std::string& cert, const std::string& key, const std::string& filter,
                 const std::string& answers) {
        answers_ = answers;
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_tls_set(mosq_, stack.CaFile().c_str(), nullptr, cert.c_str(), key.c_str(), nullptr) != 0 ||
            mosquitto_connect(mosq_, stack.Host().c_str(), stack.MainPort(), 30) != 0 ||
            mosquitto_loop_start(mosq_) != 0) {
            return false;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kSlowAnswer, [this] { return connack_ >= 0; }) || connack_ != 0) {
            return false;
        }
        lock.unlock();
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 2);
        lock.lock();
        return changed_.wait_for(lock, kSlowAnswer, [this] { return subscribed_; });
    }
    void Disconnect() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
    }
    // Publishes with QoS 2 and waits for the next answer.
    bool Ask(const std::string& topic, const std::string& payload) {
        std::unique_lock<std::mutex> lock(mutex_);
        size_t before = messages_;
        lock.unlock();
        if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 2,
                              false) != 0) {
            return false;
        }
        lock.lock();
        return changed_.wait_for(lock, kSlowAnswer, [&] { return messages_ > before; });
    }

private:
    mosquitto* mosq_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;
    bool subscribed_ = false;
    std::string answers_;
    size_t messages_ = 0;
};

// The numbered pushes of one device and the library's answer to each.
class Ledger {
public:
    explicit Ledger(Device& device) : device_(device) {}

    // Pushes the next number; false when the library refused it.
    bool Push() {
        int number = next_++;
        KAVRO_Error err = KAVRO_ReportClientError(device_.client(), number, "numbered");
        std::lock_guard<std::mutex> lock(mutex_);
        (err == KAVRO_Error_Success ? accepted_ : refused_).insert(number);
        return err == KAVRO_Error_Success;
    }
    size_t Accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_.size();
    }
    size_t Refused() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return refused_.size();
    }

    std::map<int, int> Arrivals(const kavro_e2e::SimState& state) const {
        std::map<int, int> arrivals;
        std::string id = device_.Id();
        for (const auto& report : state.reports) {
            int number = static_cast<int>(kavro_e2e::NumberedReport(report.body));
            if (report.clientId == id && number >= 0) {
                ++arrivals[number];
            }
        }
        return arrivals;
    }
    bool AllArrived(const kavro_e2e::SimState& state) const {
        std::map<int, int> arrivals = Arrivals(state);
        std::lock_guard<std::mutex> lock(mutex_);
        return std::all_of(accepted_.begin(), accepted_.end(), [&](int n) { return arrivals.count(n) > 0; });
    }

    // Every accepted number arrived once; nothing refused and nothing twice.
    ::testing::AssertionResult Check(const std::map<int, int>& arrivals) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream faults;
        size_t lost = 0, sentAnyway = 0, twice = 0;
        for (int number : accepted_) {
            if (arrivals.count(number) == 0 && lost++ < 20) {
                faults << " accepted " << number << " never arrived;";
            }
        }
        for (const auto& [number, count] : arrivals) {
            if (refused_.count(number) > 0 && sentAnyway++ < 20) {
                faults << " refused " << number << " arrived;";
            }
            if (count > 1 && twice++ < 20) {
                faults << " " << number << " arrived " << count << " times;";
            }
        }
        if (lost + sentAnyway + twice == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << device_.Id() << ": " << lost << " accepted lost, " << sentAnyway
                                             << " refused sent, " << twice << " duplicated of " << accepted_.size()
                                             << " accepted and " << refused_.size() << " refused:" << faults.str();
    }

private:
    Device& device_;
    int next_ = 0;
    mutable std::mutex mutex_;
    std::set<int> accepted_;
    std::set<int> refused_;
};

// Waits until every accepted push of every ledger has arrived, then lets a
// ping of each device go the whole way behind them, and checks the record.
void SettleAndCheck(Stack& stack, const std::vector<std::pair<Device*, Ledger*>>& devices) {
    stack.WaitForState(
        [&](const kavro_e2e::SimState& state) {
            return std::all_of(devices.begin(), devices.end(),
                               [&](const auto& entry) { return entry.second->AllArrived(state); });
        },
        kDrainTimeout);
    for (const auto& [device, ledger] : devices) {
        KAVRO_Error sent = KAVRO_Error_Busy;
        kavro_e2e::WaitUntil(
            [&] {
                sent = KAVRO_CheckConnection(device->client());
                return sent != KAVRO_Error_Busy;
            },
            kDrainTimeout);
        ASSERT_EQ(sent, KAVRO_Error_Success);
        EXPECT_TRUE(device->Next("OnCheckConnection", kDrainTimeout)) << device->History();
    }
    kavro_e2e::SimState state = stack.Settled();
    for (const auto& [device, ledger] : devices) {
        EXPECT_TRUE(ledger->Check(ledger->Arrivals(state)));
    }
}

// Pushes one number every `period` on its own thread until stopped.
class Pusher {
public:
    Pusher(Ledger& ledger, milliseconds period)
        : thread_([this, &ledger, period] {
              auto next = Clock::now();
              while (!stop_) {
                  ledger.Push();
                  next += period;
                  std::unique_lock<std::mutex> lock(mutex_);
                  wake_.wait_until(lock, next, [this] { return stop_.load(); });
              }
          }) {}
    ~Pusher() { Stop(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

size_t EntriesIn(const char* folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The devices sit in a namespace of their own, behind the link.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        deviceNs_ = Env("KAVRO_LINK_DEVICE_NS");
        if (deviceNs_.empty() || Env("KAVRO_LINK_IFACE").empty()) {
            GTEST_SKIP() << "no link (soak.sh sets one up)";
        }
        ASSERT_TRUE(stack.Start()) << stack.Diagnostics();
        ASSERT_TRUE(SetLink("delay 0")) << "the link's wirefilter does not answer";
        ASSERT_TRUE(SetLink("loss 0"));
    }
    void TearDown() override {
        Heal();
        device_.reset();
        if (stack.Started()) {
            EXPECT_TRUE(stack.Stop()) << stack.Diagnostics();
        }
    }

    // A provisioned device in the devices' namespace, connected.
    Device& ConnectedDevice(int keepAlive, milliseconds connectTimeout = seconds(20)) {
        DeviceConfig settings;
        settings.keepAlive = keepAlive;
        std::string config = stack.WriteDeviceConfig("device", settings);
        InNamespace inside(deviceNs_);
        EXPECT_TRUE(inside.ok()) << "cannot enter " << deviceNs_;
        device_ = std::make_unique<Device>(config);
        EXPECT_NE(device_->client(), nullptr) << device_->CreateResult();
        EXPECT_TRUE(device_->Provision());
        if (connectTimeout.count() > 0) {
            EXPECT_EQ(KAVRO_Connect(device_->client()), KAVRO_Error_Success);
            EXPECT_TRUE(device_->Connected(connectTimeout));
        }
        return *device_;
    }

    // A command of the link's wirefilter ("delay 300+100": 200 to 400 ms
    // each way, evenly spread; "loss 5": 5 % each way) on its management
    // socket, which answers each line with a code and a prompt.
    static bool SetLink(const std::string& command) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = Env("KAVRO_LINK_CONTROL");
        if (fd < 0 || path.size() >= sizeof address.sun_path) {
            return false;
        }
        path.copy(address.sun_path, path.size());
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        auto untilPrompt = [fd] {
            std::string text;
            char buffer[512];
            while (text.size() < 2 || text.compare(text.size() - 2, 2, "$ ") != 0) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    return std::string();
                }
                text.append(buffer, static_cast<size_t>(n));
            }
            return text;
        };
        std::string line = command + "\n";
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && !untilPrompt().empty() &&
                  write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  untilPrompt().find("1000 Success") != std::string::npos;
        close(fd);
        return ok;
    }

    // A partition that drops every packet on the link without a word: no
    // reset, no ICMP, as a modem that lost its cell.
    void Cut() {
        std::string rules = stack.Temp() / "cut.nft";
        std::string iface = Env("KAVRO_LINK_IFACE");
        kavro_test::WriteFile(rules,
                              "table inet kavro_cut {\n"
                              "  chain in { type filter hook prerouting priority -400; iifname \"" +
                                  iface +
                                  "\" drop; }\n"
                                  "  chain out { type filter hook output priority -400; oifname \"" +
                                  iface + "\" drop; }\n}\n");
        kavro_e2e::Finished done = kavro_e2e::RunProgram({"/usr/sbin/nft", "-f", rules}, stack.Temp().path());
        ASSERT_EQ(done.exitStatus, 0) << done.out;
        cut_ = true;
    }
    void Heal() {
        if (cut_) {
            kavro_e2e::Finished done =
                kavro_e2e::RunProgram({"/usr/sbin/nft", "delete", "table", "inet", "kavro_cut"}, stack.Temp().path());
            EXPECT_EQ(done.exitStatus, 0) << done.out;
            cut_ = false;
        }
    }

    // The round trips of ICMP echoes across the link, in seconds.
    std::vector<double> PingTimes(int count) {
        kavro_e2e::Finished done =
            kavro_e2e::RunProgram({"/usr/sbin/ip", "netns", "exec", Env("KAVRO_LINK_DEVICE_NAME"), "ping", "-n", "-c",
                                   std::to_string(count), "-i", "0.2", Env("KAVRO_LINK_PEER")},
                                  stack.Temp().path());
        std::vector<double> times;
        std::istringstream lines(done.out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t at = line.find("time=");
            if (at != std::string::npos) {
                times.push_back(std::stod(line.substr(at + 5)) / 1000);
            }
        }
        return times;
    }

    Stack stack;
    std::string deviceNs_;
    std::unique_ptr<Device> device_;
    bool cut_ = false;
};

// 300 ms +- 100 ms each way and 5 % of the packets lost, both ways.
TEST_F(LinkTest, LossyLinkLosesNoPushAndAddsNothingToTheRoundTrip) {
    const int pushSeconds = EnvSeconds("KAVRO_SOAK_PUSH_SECONDS", 180);
    const int pairs = 80;
    const int echoes = 30;
    // Provisioned on the clean link; connected once the link is bad. The
    // bare client has an identity of its own, so that each client gets only
    // the answers to its own requests while both are connected.
    Device& device = ConnectedDevice(30, milliseconds(0));
    std::string bareId;
    {
        InNamespace inside(deviceNs_);
        Device identity(stack.WriteDeviceConfig("bare"));
        ASSERT_TRUE(identity.Provision());
        bareId = identity.Id();
    }
    ASSERT_TRUE(SetLink("delay 300+100"));
    ASSERT_TRUE(SetLink("loss 5"));

    std::vector<double> icmp = PingTimes(echoes);
    ASSERT_GE(icmp.size(), echoes / 2u) << "the link lost most echoes";

    // The bare client subscribes as the library does, to its whole tree:
    // each request then comes back to its sender too, a QoS 2 exchange of
    // its own beside the answer's, on both connections alike.
    BareClient bare(bareId + "-bare");
    {
        InNamespace inside(deviceNs_);
        ASSERT_TRUE(bare.Connect(stack, stack.Temp() / "bare/certs/cert.crt", stack.Temp() / "bare/certs/priv_key.key",
                                 "/v1.0/" + bareId + "/#", "/v1.0/" + bareId + "/ping/info/inbox"));
        ASSERT_EQ(KAVRO_Connect(device.client()), KAVRO_Error_Success);
        ASSERT_TRUE(device.Connected(kSlowAnswer));
    }
    // Both on the link at once, each pair of requests sent together, so
    // that whatever the link and the machine do over the minutes of the
    // measurement comes to both alike. A first pair is not counted: it also
    // waits for what a fresh connection still sends (the library's first
    // expiry check) and for the TCP timers' first estimates of the link.
    auto bareAsks = [&] {
        auto start = Clock::now();
        EXPECT_TRUE(bare.Ask("/v1.0/" + bareId + "/ping", "{\"request\":\"CheckProvisioning\"}"))
            << "no answer to the bare client's ping";
        return Seconds(Clock::now() - start);
    };
    auto libraryAsks = [&] {
        auto start = Clock::now();
        EXPECT_TRUE(device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection"));
        return Seconds(Clock::now() - start);
    };
    std::vector<double> bareTimes, libraryTimes;
    for (int i = 0; i <= pairs && !HasFailure(); ++i) {
        double bareTime = 0;
        std::thread asking([&] { bareTime = bareAsks(); });
        double libraryTime = libraryAsks();
        asking.join();
        if (i > 0) {
            bareTimes.push_back(bareTime);
            libraryTimes.push_back(libraryTime);
        }
    }
    ASSERT_FALSE(HasFailure());
    bare.Disconnect();

    Ledger ledger(device);
    auto pushing = Clock::now();
    {
        Pusher pusher(ledger, milliseconds(100));
        std::this_thread::sleep_until(pushing + seconds(pushSeconds));
    }
    SetLink("loss 0");
    SettleAndCheck(stack, {{&device, &ledger}});

    // About half the exchanges meet a retransmission (a second or more
    // each; "slow": a quarter above the bare client's first quartile): the
    // median falls on one side of that step or the other from run to run,
    // for either client. The first quartile is an exchange that met none,
    // the link's delays alone: what the library adds to each exchange shows
    // there, whatever the losses drew.
    const double quickest = Quantile(bareTimes, 0.25);
    auto slow = [&](const std::vector<double>& times) {
        return 100.0 *
               static_cast<double>(
                   std::count_if(times.begin(), times.end(), [&](double t) { return t > 1.25 * quickest; })) /
               static_cast<double>(times.size());
    };
    const double ratio = Median(libraryTimes) / Median(bareTimes);
    const double fastRatio = Quantile(libraryTimes, 0.25) / quickest;
    printf(
        "lossy link: ICMP round trip median %.3f s (%zu of %d echoes); a ping request's round trip, %d pairs sent "
        "together: a bare libmosquitto client median %.3f s, quartiles %.3f-%.3f, mean %.3f, %.0f %% slow; the "
        "library median %.3f s, quartiles %.3f-%.3f, mean %.3f, %.0f %% slow; ratio of medians %.3f, of first "
        "quartiles %.3f, of means %.3f; %zu pushes accepted, %zu refused in %d s, %zu reconnections\n",
        Median(icmp), icmp.size(), echoes, pairs, Median(bareTimes), Quantile(bareTimes, 0.25),
        Quantile(bareTimes, 0.75), Mean(bareTimes), slow(bareTimes), Median(libraryTimes), Quantile(libraryTimes, 0.25),
        Quantile(libraryTimes, 0.75), Mean(libraryTimes), slow(libraryTimes), ratio, fastRatio,
        Mean(libraryTimes) / Mean(bareTimes), ledger.Accepted(), ledger.Refused(), pushSeconds,
        device.CountOf("OnConnect") - 1);
    printf("lossy link: the ratio of medians %s its goal of 1.1x\n", ratio <= 1.1 ? "meets" : "MISSES");
    EXPECT_LE(fastRatio, 1.1) << "the library adds to an exchange that met no retransmission";
}

// Twice the keep-alive without a packet through, then healed.
TEST_F(LinkTest, SilentPartitionIsNoticedWithinTheKeepAliveAndPushesArriveAfter) {
    const int keepAlive = 10;
    Device& device = ConnectedDevice(keepAlive);
    Ledger ledger(device);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ledger.Push());
    }
    ASSERT_TRUE(stack.WaitForState([&](const kavro_e2e::SimState& state) { return ledger.AllArrived(state); }));

    double noticed = -1;
    size_t duringCut = 0;
    {
        Pusher pusher(ledger, milliseconds(200));
        // A moment of traffic before the cut, as a device that reports.
        std::this_thread::sleep_for(seconds(2));
        Cut();
        auto cut = Clock::now();
        size_t before = ledger.Accepted();
        if (device.Next("OnDisconnect", seconds(2 * keepAlive))) {
            noticed = Seconds(Clock::now() - cut);
        }
        std::this_thread::sleep_until(cut + seconds(2 * keepAlive));
        Heal();
        duringCut = ledger.Accepted() - before;
        EXPECT_TRUE(kavro_e2e::BackOnline(device, seconds(3 * keepAlive)));
        std::this_thread::sleep_for(seconds(2));
    }
    SettleAndCheck(stack, {{&device, &ledger}});
    printf(
        "silent partition of %d s (keep-alive %d s): noticed after %.2f s (%.2fx the keep-alive); %zu pushes "
        "accepted during it, %zu in all, %zu refused\n",
        2 * keepAlive, keepAlive, noticed, noticed / keepAlive, duringCut, ledger.Accepted(), ledger.Refused());
    EXPECT_GE(noticed, 0) << "the loss was never noticed\n" << device.History();
    EXPECT_LE(noticed, 1.5 * keepAlive) << device.History();
    EXPECT_GT(duringCut, 0u);
}

// Up ten seconds, silently down ten seconds, over and over.
TEST_F(LinkTest, FlappingLinkLeaksNothingAndEveryPushArrives) {
    const int flapSeconds = EnvSeconds("KAVRO_SOAK_FLAP_SECONDS", 300);
    // libmosquitto's least; a cut of 10 s is then always noticed.
    const int keepAlive = 5;
    Device& device = ConnectedDevice(keepAlive);
    Ledger ledger(device);
    ASSERT_TRUE(ledger.Push());
    ASSERT_TRUE(stack.WaitForState([&](const kavro_e2e::SimState& state) { return ledger.AllArrived(state); }));
    size_t descriptors = EntriesIn("/proc/self/fd");
    size_t threads = EntriesIn("/proc/self/task");
    long resident = ResidentKilobytes();

    int flaps = 0;
    {
        Pusher pusher(ledger, milliseconds(200));
        auto start = Clock::now();
        // Cut at 10 s, healed at 20 s, cut at 30 s, ...; healed at the end.
        for (int step = 1; step * 10 <= flapSeconds || cut_; ++step) {
            std::this_thread::sleep_until(start + seconds(10 * step));
            if (cut_) {
                Heal();
            } else {
                Cut();
                ++flaps;
            }
        }
        // Not stuck: each loss is followed by a connection, the last within
        // a few keep-alives of the last heal.
        EXPECT_TRUE(kavro_e2e::WaitUntil([&] { return device.CountOf("OnConnect") > device.CountOf("OnDisconnect"); },
                                         seconds(6 * keepAlive)))
            << device.History();
        std::this_thread::sleep_for(seconds(2));
    }
    SettleAndCheck(stack, {{&device, &ledger}});
    size_t descriptorsAfter = EntriesIn("/proc/self/fd");
    size_t threadsAfter = EntriesIn("/proc/self/task");
    printf(
        "flapping link for %d s (%d cuts of 10 s, keep-alive %d s): %zu losses noticed, %zu connections; %zu pushes "
        "accepted, %zu refused; descriptors %zu -> %zu, threads %zu -> %zu, resident %ld -> %ld kB\n",
        flapSeconds, flaps, keepAlive, device.CountOf("OnDisconnect"), device.CountOf("OnConnect"), ledger.Accepted(),
        ledger.Refused(), descriptors, descriptorsAfter, threads, threadsAfter, resident, ResidentKilobytes());
    EXPECT_LE(descriptorsAfter, descriptors);
    EXPECT_LE(threadsAfter, threads);
    // Each cut (10 s) outlasts the silence that tells a loss.
    EXPECT_EQ(device.CountOf("OnDisconnect"), static_cast<size_t>(flaps)) << device.History();
}

// Devices through the balancer on node a, node a killed.
TEST(ClusterTest, DevicesComeBackOnTheOtherNodeWithTheirSession) {
    if (Env("KAVRO_SOAK_CLUSTER").empty()) {
        GTEST_SKIP() << "the cluster case runs from soak.sh";
    }
    const int count = 20;
    Stack stack;
    StackOptions options;
    options.clusterNodes = 2;
    ASSERT_TRUE(stack.Start(options)) << stack.Diagnostics();

    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Ledger>> ledgers;
    for (int i = 0; i < count; ++i) {
        DeviceConfig settings;
        settings.keepAlive = 10;
        devices.push_back(std::make_unique<Device>(stack.WriteDeviceConfig("device" + std::to_string(i), settings)));
        ASSERT_NE(devices.back()->client(), nullptr);
        ASSERT_TRUE(devices.back()->Provision());
        ASSERT_TRUE(devices.back()->Connect());
        ledgers.push_back(std::make_unique<Ledger>(*devices.back()));
    }
    // A device away when node a goes: its session, kept in the store that
    // both nodes share, must hand it over what came for it meanwhile.
    DeviceConfig awaySettings;
    awaySettings.keepAlive = 10;
    Device away(stack.WriteDeviceConfig("away", awaySettings));
    ASSERT_TRUE(away.Provision());
    ASSERT_TRUE(away.Connect());
    ASSERT_EQ(KAVRO_Disconnect(away.client()), KAVRO_Error_Success);

    std::vector<std::unique_ptr<Pusher>> pushers;
    for (auto& ledger : ledgers) {
        pushers.push_back(std::make_unique<Pusher>(*ledger, milliseconds(50)));
    }
    std::this_thread::sleep_for(seconds(5));

    auto killed = Clock::now();
    kavro_e2e::Finished kill =
        kavro_e2e::RunProgram({KAVRO_STACK_SCRIPT, "kill-node", stack.Dir(), "a", "KILL"}, stack.Temp().path());
    ASSERT_EQ(kill.exitStatus, 0) << kill.out;
    ASSERT_TRUE(stack.JobCreate(away.Id(), R"({"name":"Away","sensorId":"away-1","metrics":[{"metricId":"m1"}]})"))
        << stack.LastOutput();

    // Each device's return, waited for on a thread of its own.
    std::vector<double> back(count, -1);
    {
        std::vector<std::thread> waits;
        for (int i = 0; i < count; ++i) {
            waits.emplace_back([&, i] {
                if (kavro_e2e::BackOnline(*devices[i], seconds(30))) {
                    back[i] = Seconds(Clock::now() - killed);
                }
            });
        }
        for (auto& wait : waits) {
            wait.join();
        }
    }
    double allBack = *std::max_element(back.begin(), back.end());
    std::this_thread::sleep_for(seconds(5));
    for (auto& pusher : pushers) {
        pusher->Stop();
    }
    std::vector<std::pair<Device*, Ledger*>> entries;
    size_t accepted = 0, refused = 0;
    for (int i = 0; i < count; ++i) {
        entries.emplace_back(devices[i].get(), ledgers[i].get());
        accepted += ledgers[i]->Accepted();
        refused += ledgers[i]->Refused();
    }
    SettleAndCheck(stack, entries);
    std::string nodeB = kavro_test::ReadFile(stack.Dir() + "/aedes-b.log");
    size_t onB = 0;
    for (auto& device : devices) {
        onB += nodeB.find("as " + device->Id() + " (c0") != std::string::npos;
    }
    printf(
        "cluster: %d devices through the balancer, node a killed: all back on node b after %.2f s (first %.2f s, "
        "median %.2f s); %zu of %d seen on node b with a kept session; %zu pushes accepted, %zu refused\n",
        count, allBack, *std::min_element(back.begin(), back.end()), Median(back), onB, count, accepted, refused);
    EXPECT_TRUE(std::none_of(back.begin(), back.end(), [](double t) { return t < 0; })) << "not every device came back";
    EXPECT_EQ(onB, static_cast<size_t>(count));
    ASSERT_EQ(KAVRO_Connect(away.client()), KAVRO_Error_Success);
    EXPECT_TRUE(away.Connected());
    EXPECT_TRUE(away.Next("OnCreateSensorJob", seconds(10))) << away.History();
    devices.clear();
    away.Delete();
    EXPECT_TRUE(stack.Stop()) << stack.Diagnostics();
}

}  // namespace
