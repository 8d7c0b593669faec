// SPDX-License-Identifier: MIT
// The simulator's web server against peers that ask too much of it: bodies
// it must not hold, and more open event streams than it has workers. Spoken
// to over plain sockets, so that the test sends exactly what it says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using kavro_e2e::StackTest;
using Clock = std::chrono::steady_clock;

// One connection to 127.0.0.1:port, closed with the object.
class Peer {
public:
    explicit Peer(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Peer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // Sends all of `data` within `timeout`; false when the server stopped
    // taking it (closed, reset, or the time ran out).
    bool Send(const std::string& data, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        size_t sent = 0;
        const auto deadline = Clock::now() + timeout;
        while (sent < data.size()) {
            ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            if (!Wait(POLLOUT, deadline)) {
                return false;
            }
        }
        return true;
    }

    // Whether an answer (or the end of the connection) is there to read
    // within `timeout`.
    bool Answered(std::chrono::milliseconds timeout) { return Wait(POLLIN, Clock::now() + timeout); }

    // The status of the answer's first line, read within `timeout`; -1 when
    // none came.
    int Status(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (received_.find("\r\n") == std::string::npos) {
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR) || !Wait(POLLIN, deadline)) {
                return -1;
            }
        }
        int status = -1;
        return sscanf(received_.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : -1;
    }

private:
    bool Wait(short events, Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd_, events, 0};
        return poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0) > 0;
    }

    int fd_;
    std::string received_;
};

// A field of /proc/PID/status in kB ("VmHWM": the most memory the process
// ever had resident).
long StatusKb(pid_t pid, const std::string& field) {
    std::istringstream lines(kavro_test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

class WebServerTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        port = std::stoi(stack.Env("KAVRO_WEB_PORT"));
        token = stack.Env("KAVRO_WEB_TOKEN");
        sim = std::stoi(kavro_test::ReadFile(stack.Dir() + "/sim.pid"));
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }

    // GET or POST `path`; the status within `timeout` (-1: no answer).
    int Ask(const std::string& method, const std::string& path, std::chrono::milliseconds timeout) {
        Peer peer(port);
        std::string body = method == "POST" ? R"({"client":"no-such-device"})" : "";
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + Host() + "\r\nX-Kavro-Token: " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
        return peer.Send(request) ? peer.Status(timeout) : -1;
    }

    int port = 0;
    std::string token;
    pid_t sim = -1;
};

// A peer announces (and would send) 128 MB. The server answers from the
// headers alone and never holds the body: the simulator's peak memory
// stays far below the size of the body.
TEST_F(WebServerTest, AnOversizedBodyIsRefusedBeforeItIsRead) {
    const size_t size = 128u << 20;
    struct Case {
        const char* what;
        std::string host;
        std::string framing;  // the body's header
        int status;
    };
    const std::string host = Host();
    const Case cases[] = {
        {"an action without the token", host, "Content-Length: " + std::to_string(size), 413},
        {"a foreign Host", "rebinding.example:" + std::to_string(port), "Content-Length: " + std::to_string(size), 403},
        {"a chunked body", host, "Transfer-Encoding: chunked", 411},
        {"a body up to the end of the connection", host, "Connection: close", 411},
    };
    const std::string piece(1 << 20, 'x');
    std::ostringstream chunk;
    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    const long before = StatusKb(sim, "VmHWM");
    ASSERT_GT(before, 0);
    for (const Case& c : cases) {
        Peer peer(port);
        ASSERT_TRUE(peer.Connected()) << c.what;
        ASSERT_TRUE(peer.Send("POST /api/actions/fail-next HTTP/1.1\r\nHost: " + c.host +
                              "\r\nContent-Type: application/json\r\n" + c.framing + "\r\n\r\n"))
            << c.what;
        // Every case is answered from its headers; then the peer sends its
        // body all the same, which the server does not take: it has closed
        // the connection.
        const bool early = peer.Answered(std::chrono::seconds(10));
        EXPECT_TRUE(early) << c.what << ": the server waited for the body";
        int status = early ? peer.Status(std::chrono::seconds(20)) : -1;
        size_t taken = 0;
        while (taken < size && peer.Send(c.framing.rfind("Transfer", 0) == 0 ? chunk.str() : piece)) {
            taken += piece.size();
        }
        if (!early) {
            status = peer.Status(std::chrono::seconds(20));
        }
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_LT(taken, size) << c.what << ": the server read the whole body";
    }
    const long after = StatusKb(sim, "VmHWM");
    EXPECT_LT(after - before, 32 * 1024) << "the simulator's peak memory went from " << before << " kB to " << after
                                         << " kB";
}

// Every open page holds an event stream. Far more of them than a few tabs
// leave the state and the actions answering, and the places of streams
// that end are free again.
TEST_F(WebServerTest, TheStateAndTheActionsAnswerWhileManyEventStreamsAreOpen) {
    const std::string open = "GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\nAccept: text/event-stream\r\n\r\n";
    auto openStreams = [&](std::vector<std::unique_ptr<Peer>>* streams, int count, int* accepted) {
        *accepted = 0;
        for (int i = 0; i < count; ++i) {
            streams->push_back(std::make_unique<Peer>(port));
            ASSERT_TRUE(streams->back()->Send(open)) << "stream " << i;
        }
        for (size_t i = 0; i < streams->size(); ++i) {
            int status = (*streams)[i]->Status(std::chrono::seconds(20));
            EXPECT_TRUE(status == 200 || status == 503) << "stream " << i << " got " << status;
            *accepted += status == 200 ? 1 : 0;
        }
    };
    // More streams than the HTTP library has workers (as many as CPUs less
    // one, at least 8).
    const int count = 2 * static_cast<int>(std::max(8u, std::thread::hardware_concurrency())) + 8;
    std::vector<std::unique_ptr<Peer>> streams;
    int accepted = 0;
    openStreams(&streams, count, &accepted);
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, count) << "every stream got a worker of its own";

    // A generous bound: the answers need a free worker, not speed.
    EXPECT_EQ(Ask("GET", "/api/state", std::chrono::seconds(20)), 200);
    EXPECT_NE(Ask("POST", "/api/actions/expiry-due", std::chrono::seconds(20)), -1);
    EXPECT_EQ(Ask("GET", "/", std::chrono::seconds(20)), 200);

    // The pages close; new ones get their streams again (one at a time: a
    // refused stream takes no place, an accepted one is kept).
    streams.clear();
    std::vector<std::unique_ptr<Peer>> again;
    EXPECT_TRUE(kavro_e2e::WaitUntil(
        [&] {
            auto stream = std::make_unique<Peer>(port);
            if (stream->Send(open) && stream->Status(std::chrono::seconds(20)) == 200) {
                again.push_back(std::move(stream));
            }
            return static_cast<int>(again.size()) == accepted;
        },
        std::chrono::seconds(40)))
        << again.size() << " of " << accepted << " places of closed streams are free again";
}

}  // namespace
