// SPDX-License-Identifier: MIT
// What a device program's KAVRO_Error_Success is worth across losses: numbered
// requests pushed before, during and after a cut link or a broker restart,
// and what the agent then has. A request the library accepted arrives (once);
// one it refused never does; an outage holds at most MqttQueueLimit messages.
#include <json-c/json.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "e2e_device.h"
#include "e2e_support.h"
#include "tcp_proxy.h"

namespace {

using kavro_e2e::BackOnline;
using kavro_e2e::Call;
using kavro_e2e::Device;
using kavro_e2e::DeviceConfig;
using kavro_e2e::StackTest;
using kavro_e2e::TcpProxy;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// Reconnection comes a second after a loss; an outage's backlog then drains.
constexpr std::chrono::seconds kBackTimeout(10);
constexpr std::chrono::seconds kDrainTimeout(60);

// Numbered requests (client error reports whose code is the number) and the
// library's answer to each; what the simulator recorded, compared with them.
class Ledger {
public:
    explicit Ledger(Device& device) : device_(device) {}

    // Pushes the numbers [from, to) as fast as the library takes them.
    void Push(int from, int to) {
        for (int number = from; number < to; ++number) {
            KAVRO_Error err = KAVRO_ReportClientError(device_.client(), number, "numbered");
            results_[number] = err;
            (err == KAVRO_Error_Success ? accepted_ : refused_).insert(number);
        }
    }

    const std::set<int>& accepted() const { return accepted_; }
    const std::set<int>& refused() const { return refused_; }
    size_t CountOf(KAVRO_Error err) const {
        size_t count = 0;
        for (const auto& [number, result] : results_) {
            count += result == err;
        }
        return count;
    }

    // How often each number reached the simulator so far.
    static std::map<int, int> Arrivals(const kavro_e2e::SimState& state, const std::string& clientId) {
        std::map<int, int> arrivals;
        for (const auto& report : state.reports) {
            int number = static_cast<int>(kavro_e2e::NumberedReport(report.body));
            if (report.clientId == clientId && number >= 0) {
                ++arrivals[number];
            }
        }
        return arrivals;
    }

    // Returns once a ping has gone the whole way behind what was pushed so
    // far: the broker's queue towards the simulator is short again (it drops
    // what goes beyond its max_queued_messages).
    // A full queue takes the ping once the broker has confirmed some of it.
    void Drain() {
        KAVRO_Error sent = KAVRO_Error_Busy;
        kavro_e2e::WaitUntil(
            [&] {
                sent = KAVRO_CheckConnection(device_.client());
                return sent != KAVRO_Error_Busy;
            },
            kDrainTimeout);
        ASSERT_EQ(sent, KAVRO_Error_Success);
        // Behind a backlog that the simulator works through one by one.
        EXPECT_TRUE(device_.Next("OnCheckConnection", kDrainTimeout)) << device_.History();
    }

    // Waits until every number in `expected` reached the simulator, then lets
    // one ping go the whole way behind them, so that anything still queued
    // ahead of it has arrived too; gives what the simulator has then.
    std::map<int, int> Settle(kavro_e2e::Stack& stack, const std::set<int>& expected) {
        std::string id = device_.Id();
        stack.WaitForState(
            [&](const kavro_e2e::SimState& state) {
                std::map<int, int> arrivals = Arrivals(state, id);
                for (int number : expected) {
                    if (arrivals.count(number) == 0) {
                        return false;
                    }
                }
                return true;
            },
            kDrainTimeout);
        Drain();
        return Arrivals(stack.Settled(), id);
    }

    // Nothing refused arrived.
    ::testing::AssertionResult CheckRefused(const std::map<int, int>& arrivals) const {
        std::ostringstream faults;
        size_t sentAnyway = 0;
        for (const auto& [number, count] : arrivals) {
            if (refused_.count(number) > 0 && sentAnyway++ < 20) {
                faults << " refused " << number << " (" << results_.at(number) << ") arrived;";
            }
        }
        if (sentAnyway == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << sentAnyway << " of " << refused_.size() << " refused arrived:" << faults.str();
    }

    // Every number in `mustArrive` arrived exactly once, nothing refused
    // arrived, and nothing arrived twice.
    ::testing::AssertionResult Check(const std::map<int, int>& arrivals, const std::set<int>& mustArrive) const {
        std::ostringstream faults;
        size_t lost = 0, sentAnyway = 0, twice = 0;
        for (int number : mustArrive) {
            if (arrivals.count(number) == 0 && lost++ < 20) {
                faults << " accepted " << number << " never arrived;";
            }
        }
        for (const auto& [number, count] : arrivals) {
            if (refused_.count(number) > 0 && sentAnyway++ < 20) {
                faults << " refused " << number << " (" << results_.at(number) << ") arrived;";
            }
            if (count > 1 && twice++ < 20) {
                faults << " " << number << " arrived " << count << " times;";
            }
        }
        if (lost + sentAnyway + twice == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << lost << " accepted lost, " << sentAnyway << " refused sent, " << twice << " duplicated of "
               << accepted_.size() << " accepted and " << refused_.size() << " refused:" << faults.str();
    }

private:
    Device& device_;
    std::map<int, KAVRO_Error> results_;
    std::set<int> accepted_;
    std::set<int> refused_;
};

// A device that reaches the main port through a proxy of the test's.
class DeliveryTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        proxy_ = std::make_unique<TcpProxy>(stack.MainPort());
        ASSERT_TRUE(proxy_->Listen());
        proxy_->Forward();
    }
    void TearDown() override {
        device_.reset();
        proxy_.reset();
        StackTest::TearDown();
    }

    // Provisions and connects a device through the proxy.
    Device& ConnectedDevice(std::vector<std::string> moreLines = {}) {
        DeviceConfig settings;
        settings.port = proxy_->port();
        settings.moreLines = std::move(moreLines);
        device_ = std::make_unique<Device>(stack.WriteDeviceConfig("device", settings));
        EXPECT_NE(device_->client(), nullptr) << device_->CreateResult();
        EXPECT_TRUE(device_->Provision());
        EXPECT_TRUE(device_->Connect());
        return *device_;
    }

    TcpProxy& proxy() { return *proxy_; }

private:
    std::unique_ptr<TcpProxy> proxy_;
    std::unique_ptr<Device> device_;
};

// Each round loses the link twice. First in the middle of a burst, wherever
// the exchange has got to (some messages acknowledged by the broker and
// waiting for their release), then pushes while the device knows it is
// offline and after it is back. Then on an idle link, so that the pushes
// offline meet an empty in-flight window.
TEST_F(DeliveryTest, AcrossACutLinkEveryAcceptedPushArrivesOnceAndNoRefusedOne) {
    Device& device = ConnectedDevice();
    ASSERT_FALSE(HasFailure());
    Ledger ledger(device);
    constexpr int kRounds = 6;
    constexpr int kBurst = 60;
    constexpr int kIdle = 20;
    int next = 0;
    auto push = [&](int count) {
        ledger.Push(next, next + count);
        next += count;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        proxy().CutAfter(200 + 577 * round % 1500);
        push(kBurst);
        ASSERT_TRUE(device.Next("OnDisconnect", kBackTimeout)) << device.History();
        push(kBurst);
        ASSERT_TRUE(BackOnline(device));
        push(kBurst);
        ledger.Drain();

        proxy().Cut();
        ASSERT_TRUE(device.Next("OnDisconnect", kBackTimeout)) << device.History();
        push(kIdle);
        ASSERT_TRUE(BackOnline(device));
        ledger.Drain();
    }
    std::map<int, int> arrivals = ledger.Settle(stack, ledger.accepted());
    EXPECT_TRUE(ledger.Check(arrivals, ledger.accepted()));
    // Offline is no reason to refuse: the library holds the message.
    EXPECT_EQ(ledger.refused().size(), 0u);
}

// A link that goes silent (nothing through and no reset, as a modem that
// lost its cell) is noticed within one and a half keep-alives, as the broker
// reckons it; a healthy idle link with the same keep-alive is not taken for
// one. What was pushed meanwhile arrives once the link carries again.
TEST_F(DeliveryTest, ASilentLinkIsNoticedWithinOneAndAHalfKeepAlives) {
    constexpr int kKeepAlive = 5;  // libmosquitto's least
    Device& device = ConnectedDevice({"MqttKeepAlive " + std::to_string(kKeepAlive)});
    ASSERT_FALSE(HasFailure());
    Ledger ledger(device);
    EXPECT_FALSE(device.Next("OnDisconnect", std::chrono::milliseconds(2500 * kKeepAlive))) << device.History();
    ledger.Push(0, 10);
    ledger.Drain();

    proxy().Stall(true);
    auto stalled = std::chrono::steady_clock::now();
    ledger.Push(10, 20);
    ASSERT_TRUE(device.Next("OnDisconnect", std::chrono::seconds(3 * kKeepAlive))) << device.History();
    auto noticed = std::chrono::steady_clock::now() - stalled;
    EXPECT_LE(noticed, std::chrono::milliseconds(1500 * kKeepAlive))
        << "noticed after " << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms";
    ledger.Push(20, 30);
    proxy().Stall(false);
    ASSERT_TRUE(BackOnline(device));
    std::map<int, int> arrivals = ledger.Settle(stack, ledger.accepted());
    EXPECT_TRUE(ledger.Check(arrivals, ledger.accepted()));
    EXPECT_EQ(ledger.refused().size(), 0u);
}

// A broker without persistence forgets everything when it stops: what it had
// acknowledged and not passed on yet, and the device's session. What it can
// never do is deliver what the device program was told had failed: with a
// small MqttQueueLimit, part of what is pushed while the broker is away is
// refused (KAVRO_Error_Busy), and none of that may arrive. The device comes
// back through the proxy once the simulator is subscribed again. (The broker
// is stopped on an idle link: the simulator, a libmosquitto client with a
// clean session, keeps the messages it was receiving from a killed broker
// and takes them for new ones with the same id from the next.)
TEST_F(DeliveryTest, AcrossBrokerRestartsNoRefusedPushArrives) {
    Device& device = ConnectedDevice({"MqttQueueLimit 40"});
    ASSERT_FALSE(HasFailure());
    Ledger ledger(device);
    int next = 0;
    auto push = [&](int count) {
        ledger.Push(next, next + count);
        next += count;
    };
    for (const char* signal : {"TERM", "KILL", "TERM", "KILL"}) {
        SCOPED_TRACE(std::string("broker stopped with SIG") + signal);
        push(30);
        ledger.Drain();
        ASSERT_TRUE(stack.KillBroker(signal)) << stack.Diagnostics();
        ASSERT_TRUE(device.Next("OnDisconnect", kBackTimeout)) << device.History();
        push(100);
        proxy().Forward(false);
        ASSERT_TRUE(stack.StartBroker()) << stack.Diagnostics();
        proxy().Forward();
        ASSERT_TRUE(BackOnline(device));
        push(30);
        ledger.Drain();
    }
    EXPECT_GE(ledger.CountOf(KAVRO_Error_Busy), 4 * 60u);  // at least what the outages could not hold
    std::map<int, int> arrivals = Ledger::Arrivals(stack.Settled(), device.Id());
    EXPECT_TRUE(ledger.CheckRefused(arrivals));
}

// The bound of a long outage: with MqttQueueLimit 100, the library holds at
// most 100 messages whatever the device program pushes meanwhile; the rest
// are refused with KAVRO_Error_Busy and never sent. Once the broker has
// confirmed the backlog, the room is there again.
TEST_F(DeliveryTest, ALongOutageHoldsAtMostTheQueueLimitAndDeliversIt) {
    constexpr int kLimit = 100;
    Device& device = ConnectedDevice({"MqttQueueLimit " + std::to_string(kLimit)});
    ASSERT_FALSE(HasFailure());
    Ledger ledger(device);
    proxy().Forward(false);
    proxy().Cut();
    ASSERT_TRUE(device.Next("OnDisconnect", kBackTimeout)) << device.History();
    ledger.Push(0, 20 * kLimit);
    EXPECT_EQ(ledger.CountOf(KAVRO_Error_Success), static_cast<size_t>(kLimit));
    EXPECT_EQ(ledger.CountOf(KAVRO_Error_Busy), static_cast<size_t>(19 * kLimit));
    std::set<int> held = ledger.accepted();
    EXPECT_EQ(held, [] {
        std::set<int> firstOnes;
        for (int number = 0; number < kLimit; ++number) {
            firstOnes.insert(number);
        }
        return firstOnes;
    }());

    proxy().Forward();
    ASSERT_TRUE(BackOnline(device));
    std::map<int, int> arrivals = ledger.Settle(stack, held);
    EXPECT_TRUE(ledger.Check(arrivals, held));

    // Confirmed messages leave the count: a full queue's worth is taken again.
    ledger.Push(20 * kLimit, 21 * kLimit);
    EXPECT_EQ(ledger.CountOf(KAVRO_Error_Success), static_cast<size_t>(2 * kLimit));
    arrivals = ledger.Settle(stack, ledger.accepted());
    EXPECT_TRUE(ledger.Check(arrivals, ledger.accepted()));
}

// The main connection keeps its session across a loss: what the agent sends
// while the link is down waits at the broker and reaches the device once it
// is back.
TEST_F(DeliveryTest, AnAgentCommandSentDuringAnOutageReachesTheDeviceWhenItIsBack) {
    Device& device = ConnectedDevice();
    ASSERT_FALSE(HasFailure());
    proxy().Forward(false);
    proxy().Cut();
    ASSERT_TRUE(device.Next("OnDisconnect", kBackTimeout)) << device.History();
    ASSERT_TRUE(stack.JobDelete(device.Id(), "sensor-during-outage")) << stack.LastOutput();
    proxy().Forward();
    ASSERT_TRUE(BackOnline(device));
    std::optional<Call> job = device.Next("OnDeleteSensorJob");
    ASSERT_TRUE(job) << device.History();
    EXPECT_EQ((*job)["sensorId"], "sensor-during-outage");
}

// The broker keeps the main connection's session while the device is away
// (for the replies and commands it will come back to), and a deprovisioned
// device leaves none behind. Looked at from outside: a client that asks for
// the device's session is told whether one was there.
TEST_F(DeliveryTest, TheSessionOutlivesTheConnectionButNotTheDeprovisioning) {
    auto sessionKept = [&](const std::string& id) {
        kavro_e2e::MqttProbe probe(id, false);
        EXPECT_EQ(probe.Connect(stack.Host(), stack.SimPort(), stack.CaFile(), stack.SimCertFile(), stack.SimKeyFile()),
                  0);
        bool present = probe.SessionPresent();
        probe.Disconnect();
        return present;
    };
    Device& device = ConnectedDevice();
    ASSERT_FALSE(HasFailure());
    std::string id = device.Id();
    ASSERT_EQ(KAVRO_Disconnect(device.client()), KAVRO_Error_Success);
    EXPECT_TRUE(sessionKept(id));

    ASSERT_TRUE(device.Connect());
    ASSERT_EQ(KAVRO_DeprovisionClient(device.client()), KAVRO_Error_Success);
    ASSERT_TRUE(device.Next("OnDeprovisionClient")) << device.History();
    device.Delete();
    EXPECT_FALSE(sessionKept(id));
}

// With no main connection at all there is nothing to hold a message for.
TEST_F(DeliveryTest, AfterDisconnectARequestIsRefusedAndNeverSent) {
    Device& device = ConnectedDevice();
    ASSERT_FALSE(HasFailure());
    Ledger ledger(device);
    ledger.Push(0, 10);
    ASSERT_EQ(KAVRO_Disconnect(device.client()), KAVRO_Error_Success);
    ledger.Push(10, 20);
    EXPECT_EQ(ledger.CountOf(KAVRO_Error_NoConnectionToServer), 10u);
    ASSERT_TRUE(device.Connect());
    ledger.Push(20, 30);
    std::map<int, int> arrivals = ledger.Settle(stack, ledger.accepted());
    EXPECT_TRUE(ledger.Check(arrivals, ledger.accepted()));
}

}  // namespace
