// SPDX-License-Identifier: MIT
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace kavro_e2e {

namespace {

// Carries TCP connections between a loopback port and a target port, and resets, refuses or stalls
// them on demand. The constructor settles the port number; Listen opens it and starts one thread
// running Serve, which alone holds the list of links. Other methods reach that thread through
// atomics and one-byte commands on the wake_ pipe: 'c' cuts, 'w' polls afresh, 's' stops. Cut also
// waits on a condition variable until the thread reports back.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Closes with a reset rather than an orderly end: a link that breaks.
void Reset(int fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

// Copies what is readable on `from` to `to`, at most `most` bytes; false
// once either side ends. `copied` counts the bytes.
bool Pump(int from, int to, long most, long* copied) {
    char buffer[16384];
    // A negative `most` sets no limit but the buffer: -1 and 20000 both give 16384, 100 gives 100.
    // With 0 nothing is read and the result is false, as at the end of a stream.
    size_t size = most >= 0 && most < static_cast<long>(sizeof buffer) ? static_cast<size_t>(most) : sizeof buffer;
    ssize_t n = size == 0 ? 0 : read(from, buffer, size);
    for (ssize_t written = 0; n > 0 && written < n;) {
        ssize_t w = write(to, buffer + written, static_cast<size_t>(n - written));
        if (w <= 0) {
            return false;
        }
        written += w;
        *copied += w;
    }
    return n > 0;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : target_(targetPort) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the system choose a free port, which getsockname reads back. If a
    // step fails, port_ stays 0 and Listen returns false.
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

TcpProxy::~TcpProxy() {
    if (thread_.joinable()) {
        char stop = 's';
        (void)!write(wake_[1], &stop, 1);
        // The thread polls the descriptors closed below, so it has to end first; it resets its
        // remaining links on the way out.
        thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool TcpProxy::Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    sockaddr_in address = Loopback(port_);
    if (port_ == 0 || listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
        pipe(wake_) != 0) {
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void TcpProxy::Cut() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
        return;
    }
    // Counted before the byte is sent, so the thread's report covers this ticket. One cut can
    // answer several callers: with tickets 1 and 2 asked, cutsDone_ becomes 2 and both return.
    unsigned ticket = ++cutsAsked_;
    char cut = 'c';
    (void)!write(wake_[1], &cut, 1);
    cutDone_.wait(lock, [&] { return cutsDone_ >= ticket; });
}

void TcpProxy::Stall(bool on) {
    // Set before the byte is written, so that the poll started after it sees the new value. Unlike
    // Cut, this does not wait for the thread.
    stalled_ = on;
    char wake = 'w';
    if (thread_.joinable()) {
        (void)!write(wake_[1], &wake, 1);
    }
}

void TcpProxy::Serve() {
    std::vector<std::pair<int, int>> links;  // (accepted, to the target)
    auto closeAll = [&links] {
        for (const auto& link : links) {
            Reset(link.first);
            Reset(link.second);
        }
        links.clear();
    };
    for (;;) {
        // Rebuilt on each pass: the pipe at 0, the listener at 1, link i at 2 + 2i and 3 + 2i.
        // poll ignores an entry of -1 and leaves its revents 0, so stalled links keep their
        // places.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        const bool stalled = stalled_;
        for (const auto& link : links) {
            // Stalled, a link's sockets are not even looked at.
            fds.push_back({stalled ? -1 : link.first, POLLIN, 0});
            fds.push_back({stalled ? -1 : link.second, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            char command = 's';
            if (read(wake_[0], &command, 1) != 1 || (command != 'c' && command != 'w')) {
                break;
            }
            if (command == 'w') {
                continue;  // stalled or not: the next poll looks as it says
            }
            closeAll();
            std::lock_guard<std::mutex> lock(mutex_);
            cutsDone_ = cutsAsked_;
            cutDone_.notify_all();
            continue;
        }
        // Survivors are gathered apart, since erasing from links here would shift the indices that
        // match it to fds.
        std::vector<std::pair<int, int>> open;
        bool cutNow = false;
        for (size_t i = 0; i < links.size(); ++i) {
            short in = fds[2 + 2 * i].revents, out = fds[3 + 2 * i].revents;
            // Only bytes from the target count towards cutAfter_. Armed with 100, a read of 60
            // leaves 40; the next takes at most 40, and passing those on sets cutNow.
            long unlimited = 0, back = 0, left = cutAfter_;
            bool alive = (in == 0 || Pump(links[i].first, links[i].second, -1, &unlimited)) &&
                         (out == 0 || Pump(links[i].second, links[i].first, left, &back));
            if (left >= 0 && back >= left) {
                cutNow = true;
            } else if (left >= 0) {
                cutAfter_ = left - back;
            }
            if (cutNow) {
                alive = true;  // reset with the others below
            }
            if (alive) {
                open.push_back(links[i]);
            } else {
                close(links[i].first);
                close(links[i].second);
            }
        }
        links = open;
        if (cutNow) {
            cutAfter_ = -1;
            closeAll();
            continue;
        }
        if (fds[1].revents != 0) {
            int accepted = accept(listener_, nullptr, nullptr);
            if (accepted >= 0 && !forwarding_) {
                Reset(accepted);
                ++resets_;
                continue;
            }
            int onward = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in target = Loopback(target_);
            if (accepted >= 0 && onward >= 0 &&
                connect(onward, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                links.emplace_back(accepted, onward);
                ++carried_;
            } else {
                // Neither counter moves when the target cannot be reached.
                for (int fd : {accepted, onward}) {
                    if (fd >= 0) {
                        close(fd);
                    }
                }
            }
        }
    }
    closeAll();
}

}  // namespace kavro_e2e
