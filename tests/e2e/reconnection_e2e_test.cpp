// A device program against a broker that goes away and comes back on the
// same ports: the losses it is told of, the connection it gets back, and a
// provisioning that starts while nobody listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_device.h"
#include "e2e_support.h"

namespace {

using kavro_e2e::Call;
using kavro_e2e::Device;
using kavro_e2e::StackTest;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// The device tries again every second: it is back a few seconds after the
// broker at the latest.
constexpr std::chrono::seconds kBackTimeout(5);

TEST_F(StackTest, TheDeviceIsToldOfEachLossAndComesBackAfterTheBroker) {
    Device device(stack.WriteDeviceConfig("device"));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_TRUE(device.Provision());
    ASSERT_TRUE(device.Connect());

    size_t losses = 0;
    for (const char* signal : {"KILL", "TERM"}) {
        SCOPED_TRACE(std::string("broker stopped with SIG") + signal);
        ASSERT_TRUE(stack.KillBroker(signal)) << stack.Diagnostics();
        std::optional<Call> lost = device.Next("OnDisconnect");
        ASSERT_TRUE(lost) << device.History();
        EXPECT_EQ(lost->err, KAVRO_Error_UnexpectedDisconnect);
        ++losses;

        // Every attempt fails while the broker is away; none of them is
        // another loss.
        ASSERT_TRUE(stack.StartBroker()) << stack.Diagnostics();
        ASSERT_TRUE(device.Connected(kBackTimeout));
        EXPECT_EQ(device.CountOf("OnDisconnect"), losses) << device.History();

        std::optional<Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->err, KAVRO_ApiError_NoError);
        std::optional<Call> created = device.Answer(KAVRO_CreateSensor(device.client(), signal), "OnCreateSensor");
        ASSERT_TRUE(created);
        EXPECT_EQ((*created)["name"], signal);
    }

    // A disconnection asked for is no loss, and the device stays away.
    ASSERT_EQ(KAVRO_Disconnect(device.client()), KAVRO_Error_Success);
    std::optional<Call> closed = device.Next("OnDisconnect");
    ASSERT_TRUE(closed) << device.History();
    EXPECT_EQ(closed->err, KAVRO_Error_Success);
    device.Delete();
    EXPECT_EQ(device.CountOf("OnConnect"), 3u) << device.History();
    EXPECT_EQ(device.CountOf("OnDisconnect"), 3u) << device.History();
}

// A port of the test's own in front of the target port. Until Listen() nothing
// listens there, so connections are refused; then each connection is reset
// at once and counted; after Forward() each is carried to the target port: a
// provisioning port that comes up while the broker and the agent behind it
// are ready.
class LatePort {
public:
    explicit LatePort(int targetPort) : target_(targetPort) {
        // A port that was free a moment ago, and nothing listens on it now.
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        if (probe >= 0) {
            close(probe);
        }
    }
    ~LatePort() {
        if (thread_.joinable()) {
            char stop = 0;
            (void)!write(wake_[1], &stop, 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    LatePort(const LatePort&) = delete;
    LatePort& operator=(const LatePort&) = delete;

    int port() const { return port_; }

    // The connections reset so far.
    int resets() const { return resets_; }
    void Forward() { forwarding_ = true; }

    // Starts listening; false when the port cannot be taken.
    bool Listen() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        sockaddr_in address = Loopback(port_);
        if (port_ == 0 || listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0 ||
            pipe(wake_) != 0) {
            return false;
        }
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // Copies what is readable on `from` to `to`; false once either side ends.
    static bool Pump(int from, int to) {
        char buffer[16384];
        ssize_t n = read(from, buffer, sizeof buffer);
        for (ssize_t written = 0; n > 0 && written < n;) {
            ssize_t w = write(to, buffer + written, static_cast<size_t>(n - written));
            if (w <= 0) {
                return false;
            }
            written += w;
        }
        return n > 0;
    }

    void Serve() {
        std::vector<std::pair<int, int>> links;  // (accepted, to the target)
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& link : links) {
                fds.push_back({link.first, POLLIN, 0});
                fds.push_back({link.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if (fds[0].revents != 0) {
                break;
            }
            std::vector<std::pair<int, int>> open;
            for (size_t i = 0; i < links.size(); ++i) {
                short in = fds[2 + 2 * i].revents, out = fds[3 + 2 * i].revents;
                bool alive = (in == 0 || Pump(links[i].first, links[i].second)) &&
                             (out == 0 || Pump(links[i].second, links[i].first));
                if (alive) {
                    open.push_back(links[i]);
                } else {
                    close(links[i].first);
                    close(links[i].second);
                }
            }
            links = open;
            if (fds[1].revents != 0) {
                int accepted = accept(listener_, nullptr, nullptr);
                if (accepted >= 0 && !forwarding_) {
                    linger reset = {1, 0};
                    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    close(accepted);
                    ++resets_;
                    continue;
                }
                int onward = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in target = Loopback(target_);
                if (accepted >= 0 && onward >= 0 &&
                    connect(onward, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                    links.emplace_back(accepted, onward);
                } else {
                    for (int fd : {accepted, onward}) {
                        if (fd >= 0) {
                            close(fd);
                        }
                    }
                }
            }
        }
        for (const auto& link : links) {
            close(link.first);
            close(link.second);
        }
    }

    int target_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> forwarding_{false};
    std::atomic<int> resets_{0};
    std::thread thread_;
};

TEST_F(StackTest, ProvisioningStartedWhileThePortRefusesCompletesOnceItAccepts) {
    LatePort late(stack.ProvisionPort());
    ASSERT_NE(late.port(), 0);
    kavro_e2e::DeviceConfig settings;
    settings.provisionPort = late.port();
    Device device(stack.WriteDeviceConfig("device", settings));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_EQ(KAVRO_ProvisionClient(device.client()), KAVRO_Error_Success);

    // The first attempt went out while nothing listened. The device tries
    // again after it, and after attempts that fail in the middle; none of
    // them is reported.
    ASSERT_TRUE(late.Listen());
    EXPECT_TRUE(kavro_e2e::WaitUntil([&] { return late.resets() >= 2; }, kBackTimeout));
    EXPECT_EQ(device.CountOf("OnProvisionClient"), 0u) << device.History();

    late.Forward();
    std::optional<Call> provisioned = device.Next("OnProvisionClient", kBackTimeout);
    ASSERT_TRUE(provisioned) << device.History() << stack.Diagnostics();
    EXPECT_EQ(provisioned->err, KAVRO_Error_Success);
    EXPECT_FALSE(device.Id().empty());
    ASSERT_TRUE(device.Connect());
    std::optional<Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->err, KAVRO_ApiError_NoError);
    EXPECT_EQ(device.CountOf("OnProvisionClient"), 1u) << device.History();
}

}  // namespace
