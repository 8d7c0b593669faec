// SPDX-License-Identifier: MIT
// A fleet in one process, as a gateway that speaks for many devices runs it:
// 1000 and 2000 clients, each with its own identity, all connected; their
// memory, threads and descriptors per client; the idle process's CPU and its
// threads' wakeups; then, with 1000, a broker restart and a push per client
// per second, every one counted at the agent's side.
//
// The anchor is bare libmosquitto doing the same: a client object per
// identity with TLS and its own network thread. libmosquitto's own thread
// (mosquitto_loop_start) waits with select, which refuses a descriptor past
// 1023, so no bare fleet of this size could connect through it; the anchor's
// thread does libmosquitto's own pass with poll instead, waking once a second
// as mosquitto_loop_forever does.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "dev_stack.h"
#include "figures.h"
#include "kavro_client.h"
#include "report.h"
#include "stack_devices.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// MeasureFleet makes the identities, then runs this program as a child for each side of each fleet
// size and turns the two readings into rows. The child prints one line per phase (connected, idle,
// restart, back, pushed), which RunFleetChild parses by position. The parent answers by creating
// files in the run's folder that the child polls for. Inside the child, client callbacks update
// shared counters, and FleetChild's own thread polls them with WaitFor.
constexpr int kFleetCounts[] = {1000, 2000};
// Has to be one of kFleetCounts, or the restart and the pushes do not run by default.
constexpr int kRestartCount = 1000;
constexpr std::chrono::seconds kConnectLimit(180);
constexpr std::chrono::seconds kSettle(3);
constexpr std::chrono::seconds kBackLimit(60);

// Parent and child both build names here, so the files match without being passed along: number 7
// of the bare side is "fleet-bare-7", with its certificate in ids/fleet-bare-7.crt, and the
// library's number 7 has its configuration in devices/fleet-library-7/client.conf.
std::string FleetName(const std::string& side, int i) { return "fleet-" + side + "-" + std::to_string(i); }

// --- what the child reads of itself ---

double CpuSeconds() {
    // RUSAGE_SELF covers all threads of the process; user and system time are added.
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    return static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

// The voluntary context switches of the threads alive now: each a wakeup
// after a sleep.
long VoluntarySwitches() {
    // A thread that ends takes its count with it, so the difference of two readings means
    // something only while the set of threads stays the same.
    long switches = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (struct dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') {
                continue;
            }
            std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/status");
            for (std::string line; std::getline(in, line);) {
                // The match is tied to the start of the line because "nonvoluntary_ctxt_switches:"
                // contains the same text.
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                    switches += atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
                }
            }
        }
        closedir(tasks);
    }
    return switches;
}

long OpenDescriptors() {
    long count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (struct dirent* fd = readdir(fds)) {
            // The descriptor that opendir holds is counted too; it is in both readings and drops
            // out of their difference.
            count += fd->d_name[0] != '.';
        }
        closedir(fds);
    }
    return count;
}

// The resident pages of the threads' stacks: glibc maps each thread's stack,
// its guard page apart, as one anonymous mapping of the default size, and a
// thread's every page it ever touched stays resident. (A heap arena's
// mapping could have that size by chance; none had in the runs measured.)
long ResidentThreadStacksKb() {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_default_np(&attr) != 0) {
        return 0;
    }
    // The default size is what tells a stack apart from other mappings below; a thread started
    // with another stack size would not be counted.
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    std::ifstream in("/proc/self/smaps");
    long total = 0;
    bool stack = false;
    for (std::string line; std::getline(in, line);) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0;
        char perms[8] = {}, device[16] = {};
        int used = 0;
        // Only a mapping's header line yields all six fields. A detail line such as "Anonymous:"
        // stops early, since "A" reads as a hex number but no dash follows. %n is not counted
        // among the six; the blank before it skips the padding, so `used` points at the path, if
        // there is one.
        if (sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset, device, &inode, &used) ==
            6) {
            // With a default of 8 MiB, a range 0x800000 bytes long qualifies if it is private,
            // writable and has neither inode nor name. The flag holds for the detail lines that
            // follow, until the next header.
            stack = end - start == size && strcmp(perms, "rw-p") == 0 && inode == 0 && line[used] == '\0';
        } else if (stack && line.rfind("Rss:", 0) == 0) {
            total += atol(line.c_str() + strlen("Rss:"));
        }
    }
    return total;
}

void RaiseDescriptorLimit() {
    struct rlimit limit {};
    // Each connected client holds a socket, so a fleet can pass a soft limit of 1024. Going up to
    // the hard limit needs no privilege; a failure here is ignored and would show up later as
    // clients that do not connect.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Waits for `condition`, `limit` at most, looking every 10 ms.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the clock, so it gets at least one look even with a limit of
    // zero. Times taken after a wait can be late by about one 10 ms step.
    while (!condition()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the parent has made the file `name` in `dir`.
bool GoGiven(const std::string& dir, const std::string& name, std::chrono::milliseconds limit) {
    const std::string path = dir + "/" + name;
    // Only the file's existence counts, not its content, so a file left from an earlier child
    // would let this one go too soon; RunFleetChild removes both files at its end.
    return WaitFor([&] { return access(path.c_str(), F_OK) == 0; }, limit);
}

// --- the library's fleet ---

std::atomic<int> up{0};         // connected library clients
std::atomic<long> failures{0};  // "attempt failed" lines: one per failed attempt
std::atomic<int> firstLoss{0};  // set by the first OnDisconnect of a restart
Clock::time_point firstLossAt;  // written once, by the thread that set firstLoss

// The callbacks get a pointer to this record as their parameter, so it must stay at one address
// and outlive its client; the fleet's vector therefore holds unique_ptrs.
struct Member {
    KAVRO_Client* client = nullptr;
    // Whether this client is counted in `up`; the callbacks change the count only when this flag
    // really flips.
    std::atomic<bool> connected{false};
};

// Guards backAfter, which OnConnect fills and Restart reads.
std::mutex backMutex;
std::vector<double> backAfter;  // seconds from the first loss, once per return

void OnConnect(KAVRO_Client*, void* parameter, KAVRO_Error err) {
    auto* member = static_cast<Member*>(parameter);
    // exchange gives the old value, so a second success in a row does not count the client twice.
    if (err == KAVRO_Error_Success && !member->connected.exchange(true)) {
        ++up;
        // Still zero during the first connection of the fleet, which is therefore not recorded as
        // a return.
        if (firstLoss.load() != 0) {
            std::lock_guard<std::mutex> lock(backMutex);
            backAfter.push_back(std::chrono::duration<double>(Clock::now() - firstLossAt).count());
        }
    }
}
void OnDisconnect(KAVRO_Client*, void* parameter, KAVRO_Error) {
    auto* member = static_cast<Member*>(parameter);
    if (member->connected.exchange(false)) {
        --up;
        int expected = 0;
        if (firstLoss.compare_exchange_strong(expected, 1)) {
            firstLossAt = Clock::now();
        }
    }
}
void OnLog(KAVRO_Client*, const char* line, void*) {
    // The count of failed attempts hangs on this wording of the library's log; if the text changes
    // there, the figure silently drops to zero.
    if (line != nullptr && strstr(line, "attempt failed") != nullptr) {
        ++failures;
    }
}

// --- the anchor's fleet ---

class BareMember {
public:
    // Callbacks, options and TLS are set before the connection is begun, and the thread starts
    // last, when all it uses is in place. After a false return the destructor still frees what was
    // made.
    bool Start(const std::string& id, const std::string& host, int port, const std::string& caFile,
               const std::string& certFile, const std::string& keyFile) {
        // libmosquitto hands `this` back to the callbacks, so a member must not move. The session
        // is clean: the broker keeps no subscription across connections.
        mosq_ = mosquitto_new(id.c_str(), true, this);
        if (mosq_ == nullptr) {
            return false;
        }
        topic_ = "/v1.0/" + id + "/#";
        mosquitto_connect_callback_set(mosq_, Connected);
        mosquitto_subscribe_callback_set(mosq_, Subscribed);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, certFile.c_str(), keyFile.c_str(), nullptr) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_connect_async(mosq_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    // Only asks. The loop may sit in poll for up to a second, so stopping and joining 1000 members
    // one by one could take over a quarter of an hour; with all asked first, the waits overlap.
    void Stop() { stop_ = true; }
    ~BareMember() {
        stop_ = true;
        if (thread_.joinable()) {
            // The thread uses mosq_ until it ends, so the join has to come before the destroy.
            thread_.join();
        }
        if (mosq_ != nullptr) {
            mosquitto_destroy(mosq_);
        }
    }
    static std::atomic<int> subscribed;

private:
    static void Connected(mosquitto* mosq, void* self, int rc) {
        if (rc == 0) {
            // Subscribing from the connect callback repeats it after each reconnect, which a clean
            // session needs.
            mosquitto_subscribe(mosq, nullptr, static_cast<BareMember*>(self)->topic_.c_str(), 2);
        }
    }
    static void Subscribed(mosquitto*, void*, int, int, const int*) { ++subscribed; }

    // libmosquitto's own pass (mosquitto_loop) with poll for its select;
    // after an error, a new attempt a second later, as
    // mosquitto_loop_forever makes (which gives up on a TLS error instead:
    // a broker that resets handshakes under a thousand at once would leave
    // the anchor short of its fleet).
    void Loop() {
        while (!stop_) {
            // Negative while there is no connection; the pass then skips the socket work and goes
            // straight to the wait and the new attempt.
            int fd = mosquitto_socket(mosq_);
            int rc = fd < 0 ? MOSQ_ERR_NO_CONN : MOSQ_ERR_SUCCESS;
            if (rc == MOSQ_ERR_SUCCESS) {
                struct pollfd socket = {fd, POLLIN, 0};
                // POLLOUT is asked for only when something waits to be sent. An idle socket is
                // nearly always writable, so asking every time would make poll return at once and
                // the thread spin.
                if (mosquitto_want_write(mosq_)) {
                    socket.events |= POLLOUT;
                }
                // A closed or failed socket also makes poll return above zero, and the read then
                // reports the error. After a quiet second the pass goes on with a success code to
                // the housekeeping below.
                if (poll(&socket, 1, 1000) > 0) {
                    rc = mosquitto_loop_read(mosq_, 1);
                }
            }
            // Asked again because the read may have queued something, such as the subscription
            // that Connected sends.
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) {
                rc = mosquitto_loop_write(mosq_, 1);
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                // Keeps the 60 s keepalive going, so it must run even when nothing was read or
                // written.
                rc = mosquitto_loop_misc(mosq_);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                // The second is slept in ten slices so that a stop is noticed within about 100 ms.
                for (int i = 0; i < 10 && !stop_; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                // The result is not needed: if no socket comes of it, the next pass finds none,
                // waits and tries again.
                mosquitto_reconnect_async(mosq_);
            }
        }
    }

    mosquitto* mosq_ = nullptr;
    std::string topic_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};
std::atomic<int> BareMember::subscribed{0};

// --- the child ---

struct ChildArgs {
    // The order of the fields is the order of the child's arguments, because FleetChild fills the
    // struct by position.
    std::string side;
    int count = 0;
    std::string dir;
    std::string host;
    int port = 0;
    std::string caFile;
    int idleSeconds = 0;
    int pushSeconds = 0;  // 0: neither the restart nor the pushes
};

// Works in two passes: every client is created and checked before the first one connects, so a
// missing identity ends the run before the broker sees any load.
bool LibraryFleet(const ChildArgs& args, std::vector<std::unique_ptr<Member>>& members) {
    for (int i = 0; i < args.count; ++i) {
        members.push_back(std::make_unique<Member>());
        Member& member = *members.back();
        KAVRO_Error err = KAVRO_Error_Success;
        std::string config = args.dir + "/devices/" + FleetName("library", i) + "/client.conf";
        member.client = KAVRO_NewClient(config.c_str(), &member, &err);
        if (member.client == nullptr) {
            fprintf(stderr, "client %d: KAVRO_NewClient gave %d\n", i, err);
            return false;
        }
        // The callbacks are in place before KAVRO_Connect, so no connection can go uncounted.
        KAVRO_ConnectCallbackSet(member.client, OnConnect);
        KAVRO_DisconnectCallbackSet(member.client, OnDisconnect);
        KAVRO_LogCallbackSet(member.client, OnLog);
        // Any other answer, success included, means that the identity in the client's folder was
        // not found, and the figure would then include provisioning.
        if (KAVRO_ProvisionClient(member.client) != KAVRO_Error_AlreadyProvisioned) {
            fprintf(stderr, "client %d is not provisioned\n", i);
            return false;
        }
    }
    for (int i = 0; i < args.count; ++i) {
        // Success is not taken as being connected; OnConnect counts that, and FleetChild waits for
        // the count.
        KAVRO_Error err = KAVRO_Connect(members[i]->client);
        if (err != KAVRO_Error_Success) {
            fprintf(stderr, "client %d: KAVRO_Connect gave %d\n", i, err);
            return false;
        }
    }
    return true;
}

bool BareFleet(const ChildArgs& args, std::vector<std::unique_ptr<BareMember>>& members) {
    for (int i = 0; i < args.count; ++i) {
        members.push_back(std::make_unique<BareMember>());
        std::string id = FleetName("bare", i);
        // One key file serves the whole fleet, since the identities share a key; only the
        // certificate differs. Unlike the library's clients, each member begins to connect as soon
        // as it is created.
        if (!members.back()->Start(id, args.host, args.port, args.caFile, args.dir + "/ids/" + id + ".crt",
                                   args.dir + "/ids/device.key")) {
            fprintf(stderr, "bare client %d did not start\n", i);
            return false;
        }
    }
    return true;
}

// The restart: the parent kills the broker and starts it again once told
// "restart"; gives the time from the first loss until all are back, and the
// attempts that failed meanwhile.
void Restart(const ChildArgs& args) {
    // Read before the parent is told, so that no failure caused by the restart falls outside the
    // difference.
    const long failuresBefore = failures.load();
    printf("restart\n");
    // Output to a pipe is held back in a buffer; without the flush the parent would wait for this
    // line while the child waits for the loss.
    fflush(stdout);
    // The loss has to be seen first: until then `up` still equals the fleet's size, and the wait
    // for the return would succeed at once.
    if (!WaitFor([] { return firstLoss.load() != 0; }, kBackLimit)) {
        // No loss was seen: -1 for the time and for the attempts, which the parent reports as not
        // all back.
        printf("back -1 -1 0\n");
        fflush(stdout);
        return;
    }
    const bool back = WaitFor([&] { return up.load() == args.count; }, kBackLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - firstLossAt).count();
    const long failed = failures.load() - failuresBefore;
    double half = -1, most = -1;
    {
        std::lock_guard<std::mutex> lock(backMutex);
        // Taken over the returns recorded so far; both stay at -1 when there was none.
        if (!backAfter.empty()) {
            half = Percentile(backAfter, 50);
            most = Percentile(backAfter, 90);
        }
    }
    // The parent reads just the first two numbers; the rest of the line is for whoever watches the
    // run.
    printf("back %.3f %ld %d (half back after %.3f s, 90 %% after %.3f s)\n", back ? seconds : -1.0, failed, up.load(),
           half, most);
    fflush(stdout);
}

// One push per client per second; gives what was accepted, then waits for
// the parent's count before the clients go.
void Push(const ChildArgs& args, std::vector<std::unique_ptr<Member>>& members) {
    // The file appears once the parent's counter is connected and subscribed; earlier pushes could
    // be accepted here and missed there.
    if (!GoGiven(args.dir, "fleet-push", kBackLimit)) {
        return;
    }
    long accepted = 0, refused = 0;
    auto next = Clock::now();
    for (int second = 0; second < args.pushSeconds; ++second) {
        for (auto& member : members) {
            KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
            // The round's number is the value, so the successive pushes of one client differ and
            // PushCounter can tell them from repeats.
            KAVRO_AddIntegerMetricValue(values, second, kMetricId);
            KAVRO_Error err = KAVRO_PushMetricValues(member->client, kSensorId, values);
            // The container stays the caller's and is destroyed whether or not the push was
            // accepted.
            KAVRO_DestroyMetricValueContainer(values);
            (err == KAVRO_Error_Success ? accepted : refused) += 1;
        }
        // The deadline moves by whole seconds from the start, so the time spent sending does not
        // add up: a round that takes 0.3 s is followed by a sleep of 0.7 s. After a round of more
        // than a second the next begins at once.
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
    }
    printf("pushed %ld %ld\n", accepted, refused);
    fflush(stdout);
    // Accepted means only that the call succeeded, and pushes may still be on their way. This
    // limit is longer than the 60 s that the parent gives its count.
    GoGiven(args.dir, "fleet-counted", std::chrono::seconds(120));
}

}  // namespace

// fleet-child SIDE COUNT DIR HOST PORT CAFILE IDLE_SECONDS PUSH_SECONDS
int FleetChild(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: fleet-child library|bare COUNT DIR HOST PORT CAFILE IDLE_SECONDS PUSH_SECONDS\n");
        return 64;
    }
    ChildArgs args{argv[0], atoi(argv[1]), argv[2], argv[3], atoi(argv[4]), argv[5], atoi(argv[6]), atoi(argv[7])};
    // Has to come before the clients open their sockets.
    RaiseDescriptorLimit();
    mosquitto_lib_init();
    const bool library = args.side == "library";
    if (library) {
        KAVRO_LibInit();
    }
    // The three baselines follow the libraries' initialisation, so its cost is not charged to the
    // clients. Growth from 10000 kB to 110000 kB with 1000 clients reads as 100 kB each.
    const ProcessStatus before = ReadProcessStatus();
    const long stacksBefore = ResidentThreadStacksKb();
    const long fdsBefore = OpenDescriptors();
    std::vector<std::unique_ptr<Member>> members;
    std::vector<std::unique_ptr<BareMember>> bares;
    // The clock starts before the clients are created, so the time to connect includes making
    // them, on both sides.
    const auto start = Clock::now();
    bool started = library ? LibraryFleet(args, members) : BareFleet(args, bares);
    // A library client counts once OnConnect reports success, a bare one once its subscription is
    // acknowledged.
    bool connected =
        started &&
        WaitFor([&] { return (library ? up.load() : BareMember::subscribed.load()) == args.count; }, kConnectLimit);
    const double connectSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("connected %.3f %d\n", connected ? connectSeconds : -1.0,
           library ? up.load() : BareMember::subscribed.load());
    fflush(stdout);
    if (connected) {
        // Gives the work left over from connecting time to end before memory is read and the idle
        // window begins.
        std::this_thread::sleep_for(kSettle);
        const ProcessStatus after = ReadProcessStatus();
        const long stacksAfter = ResidentThreadStacksKb();
        const long fdsAfter = OpenDescriptors();
        // Reading thousands of threads' files takes a CPU for a moment:
        // outside the CPU's window.
        const long switchesStart = VoluntarySwitches();
        const double cpuStart = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(args.idleSeconds));
        // For the whole process, with 100 as one full CPU: 0.6 s used in 30 s gives 2. The parent
        // takes the window from EnvCount, so it is at least one second.
        const double cpuPercent = 100.0 * (CpuSeconds() - cpuStart) / args.idleSeconds;
        // A thread that wakes once a second makes 30 switches in 30 s; 1000 of them make 30000,
        // which comes to 60 per client per minute.
        const double wakeupsPerClientMinute =
            static_cast<double>(VoluntarySwitches() - switchesStart) / args.count * 60.0 / args.idleSeconds;
        // RunFleetChild scans these six numbers by position, so a change of their order has to be
        // made there too.
        printf("idle %.1f %.2f %.2f %.3f %.2f %.1f\n", static_cast<double>(after.rssKb - before.rssKb) / args.count,
               static_cast<double>(after.threads - before.threads) / args.count,
               static_cast<double>(fdsAfter - fdsBefore) / args.count, cpuPercent, wakeupsPerClientMinute,
               static_cast<double>(stacksAfter - stacksBefore) / args.count);
        fflush(stdout);
        if (library && args.pushSeconds > 0) {
            Restart(args);
            Push(args, members);
        }
    }
    // Every stop asked at once, then the joins.
    for (auto& bare : bares) {
        bare->Stop();
    }
    bares.clear();
    // The clients are deleted while their Member records still exist, because the callbacks point
    // into them.
    for (auto& member : members) {
        KAVRO_DeleteClient(member->client);
    }
    members.clear();
    if (library) {
        KAVRO_LibCleanup();
    }
    mosquitto_lib_cleanup();
    return connected ? 0 : 1;
}

namespace {

// A value of -1 means that the child never gave the figure, or gave it as not reached;
// RunFleetChild treats a connect time below zero as a failed run.
struct FleetReading {
    double connectSeconds = -1;
    double rssKb = 0, threads = 0, fds = 0, cpuPercent = 0, wakeups = 0;
    double stacksKb = 0;  // of rssKb: the threads' stacks
    double backSeconds = -1;
    long failedAttempts = -1;
    long accepted = 0, refused = 0, delivered = 0;
};

// The agent's side of the pushes: every push of the fleet at QoS 1, counted
// once per client and value.
class PushCounter {
public:
    bool Start(StackDevices& stack, std::string* error) {
        // The handler is set before connecting, so the first delivery already finds it.
        client_.OnMessage([this](const mosquitto_message& message) {
            std::string key(message.topic);
            key += ' ';
            // The payload comes with a length and need not end in a zero byte. Topic and payload
            // together form the key, so a message that QoS 1 delivers twice lands in the set once;
            // 1000 clients pushing for 60 s should leave 60000 keys.
            key.append(static_cast<const char*>(message.payload), static_cast<size_t>(message.payloadlen));
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.insert(std::move(key));
        });
        BareClient::Options options;
        Identity agent = stack.AgentIdentity("bench-fleet-counter");
        options.clientId = agent.commonName;
        options.host = stack.Host();
        options.port = stack.MainPort();
        options.caFile = stack.CaFile();
        options.certFile = agent.certFile;
        options.keyFile = agent.keyFile;
        options.subscriptions = {std::string("/v1.0/+/sensor/") + kSensorId};
        // At QoS 0 the broker could drop messages on the way to the counter, and they would look
        // like pushes the fleet had lost.
        options.subscriptionQos = 1;
        return client_.Connect(options, std::chrono::seconds(30), error);
    }
    long Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<long>(seen_.size());
    }
    void Stop() { client_.Disconnect(); }

private:
    BareClient client_;
    std::mutex mutex_;
    std::set<std::string> seen_;
};

// Follows the child line by line, doing the parent's part of each phase when its line arrives. A
// run without pushes ends at the idle line, one with pushes at the pushed line.
bool RunFleetChild(Context& context, const std::string& side, int count, int pushSeconds, FleetReading* reading,
                   std::string* error) {
    StackDevices& stack = context.stack;
    const int idleSeconds = EnvCount("KAVRO_BENCH_FLEET_IDLE_SECONDS", 30);
    kavro_e2e::Program child;
    if (!child.Start({context.self, "fleet-child", side, std::to_string(count), stack.Dir(), stack.Host(),
                      std::to_string(stack.MainPort()), stack.CaFile(), std::to_string(idleSeconds),
                      std::to_string(pushSeconds)},
                     "", error)) {
        return false;
    }
    PushCounter counter;
    std::string line;
    const auto limit = std::chrono::seconds(600);
    // The limit applies to each line, not to the run; it has to exceed the child's longest
    // silence, such as the 180 s it allows for connecting.
    while (child.ReadLine(&line, limit)) {
        int connected = 0;
        if (sscanf(line.c_str(), "connected %lf %d", &reading->connectSeconds, &connected) == 2) {
            Progress("    " + side + " " + std::to_string(count) + ": " + std::to_string(connected) + " connected in " +
                     Figure(reading->connectSeconds, "s"));
        } else if (sscanf(line.c_str(), "idle %lf %lf %lf %lf %lf %lf", &reading->rssKb, &reading->threads,
                          &reading->fds, &reading->cpuPercent, &reading->wakeups, &reading->stacksKb) == 6) {
            Progress("    " + side + " " + std::to_string(count) + ": " + line);
            if (pushSeconds == 0) {
                break;
            }
        } else if (line == "restart") {
            // Broker down and up again in one step; the child times the outage from its own first
            // loss, not from here.
            stack.StopBroker(SIGKILL);
            if (!stack.StartBroker(error)) {
                return false;
            }
        } else if (sscanf(line.c_str(), "back %lf %ld", &reading->backSeconds, &reading->failedAttempts) == 2) {
            Progress("    " + side + " " + std::to_string(count) + ": " + line);
            // Connected only now because the restart would have cut an earlier connection.
            if (!counter.Start(stack, error)) {
                return false;
            }
            std::ofstream(stack.Dir() + "/fleet-push").put('\n');
        } else if (sscanf(line.c_str(), "pushed %ld %ld", &reading->accepted, &reading->refused) == 2) {
            const long accepted = reading->accepted;
            // Stops at the accepted number or after 60 s; in the second case the count below shows
            // what is missing.
            WaitFor([&] { return counter.Count() >= accepted; }, std::chrono::seconds(60));
            reading->delivered = counter.Count();
            counter.Stop();
            // Written after the count is taken, since it lets the child delete its clients.
            std::ofstream(stack.Dir() + "/fleet-counted").put('\n');
            Progress("    " + side + " " + std::to_string(count) + ": " + line + ", " +
                     std::to_string(reading->delivered) + " at the agent");
            break;
        } else {
            Progress("    " + side + ": " + line);
        }
    }
    child.Wait(std::chrono::seconds(120));
    unlink((stack.Dir() + "/fleet-push").c_str());
    unlink((stack.Dir() + "/fleet-counted").c_str());
    if (reading->connectSeconds < 0) {
        *error = "the " + side + " fleet of " + std::to_string(count) + " did not all connect";
        return false;
    }
    return true;
}

}  // namespace

bool MeasureFleet(Context& context, std::string* error) {
    StackDevices& stack = context.stack;
    // Takes the last entry as the largest, so kFleetCounts has to stay in ascending order.
    const int most = kFleetCounts[sizeof kFleetCounts / sizeof kFleetCounts[0] - 1];
    const int pushSeconds = EnvCount("KAVRO_BENCH_FLEET_PUSH_SECONDS", 60);
    Progress("Fleet: " + std::to_string(most) + " identities");
    // Names are numbered from zero, so the files made for the largest fleet serve the smaller ones
    // as well.
    for (int i = 0; i < most; ++i) {
        Identity library = stack.Issue(FleetName("library", i));
        Identity bare = stack.Issue(FleetName("bare", i));
        if (library.certFile.empty() || bare.certFile.empty() ||
            stack.LibraryConfig(FleetName("library", i), &library).empty()) {
            *error = "cannot make the fleet's files";
            return false;
        }
    }
    // KAVRO_BENCH_FLEET_CLIENTS: one fleet of that size instead.
    std::vector<int> counts(std::begin(kFleetCounts), std::end(kFleetCounts));
    // A size above the largest fleet has no identities, so it is passed over and the usual sizes
    // run.
    if (int only = EnvCount("KAVRO_BENCH_FLEET_CLIENTS", 0); only > 0 && only <= most) {
        counts = {only};
    }
    for (int count : counts) {
        FleetReading library, bare;
        // One side at a time, so the fleets do not share the machine. The bare fleet is always
        // given 0 push seconds and therefore sees neither the restart nor the pushes.
        if (!RunFleetChild(context, "bare", count, 0, &bare, error) ||
            !RunFleetChild(context, "library", count, count == kRestartCount ? pushSeconds : 0, &library, error)) {
            return false;
        }
        const std::string clients = std::to_string(count) + " clients";
        Report(Ratio("fleet of " + clients + ": all connected", library.connectSeconds, bare.connectSeconds, "s",
                     Goal::None, 0));
        Report(Ratio("fleet of " + clients + ": resident memory per client", library.rssKb, bare.rssKb, "kB",
                     Goal::AtMost, 1.1));
        // Where the memory goes: the threads' stacks (the thread model gives
        // each client two threads, a bare client one), and all the rest.
        Report(Ratio("fleet of " + clients + ": of it, resident thread stacks per client", library.stacksKb,
                     bare.stacksKb, "kB", Goal::None, 0));
        // With 200 kB resident per client and 60 kB of it in stacks, this row shows 140 kB.
        Report(Ratio("fleet of " + clients + ": of it, the rest per client", library.rssKb - library.stacksKb,
                     bare.rssKb - bare.stacksKb, "kB", Goal::None, 0));
        Report(Ratio("fleet of " + clients + ": idle CPU of the process", library.cpuPercent, bare.cpuPercent,
                     "% of a CPU", Goal::AtMost, 1.5));
        Report(Ratio("fleet of " + clients + ": wakeups per idle client per minute", library.wakeups, bare.wakeups,
                     "wakeups", Goal::None, 0));
        Report(Ratio("fleet of " + clients + ": threads per client", library.threads, bare.threads, "threads",
                     Goal::None, 0));
        Report(Ratio("fleet of " + clients + ": descriptors per client", library.fds, bare.fds, "descriptors",
                     Goal::None, 0));
        if (count == kRestartCount) {
            // Built by hand because there is no anchor to divide by: the ratio stays negative, so
            // Report prints the goal and the verdict given here in words.
            Row back;
            back.figure = "fleet of " + clients + ": all back after a broker restart (SIGKILL)";
            back.library = library.backSeconds < 0 ? "not all back" : Figure(library.backSeconds, "s");
            back.library += ", " + std::to_string(library.failedAttempts) + " failed attempts (" +
                            Figure(static_cast<double>(library.failedAttempts) / count, "per client") + ")";
            back.anchor = "-";
            back.goalText = "within 10 s, at most 0.2 failed attempts per client";
            // With 1000 clients up to 200 failed attempts pass. A fleet that is not all back has a
            // negative time and misses, whatever its attempts.
            back.verdict =
                library.backSeconds >= 0 && library.backSeconds <= 10 && library.failedAttempts <= 0.2 * count
                    ? "holds"
                    : "misses";
            Report(back);
            Row push;
            push.figure =
                "fleet of " + clients + ": a push per client per second for " + std::to_string(pushSeconds) + " s";
            push.library = std::to_string(library.accepted) + " accepted, " + std::to_string(library.refused) +
                           " refused, " + std::to_string(library.delivered) + " at the agent";
            push.anchor = "-";
            push.goalText = "0 lost";
            push.verdict = library.refused == 0 && library.delivered >= library.accepted ? "holds" : "misses";
            Report(push);
        }
    }
    return true;
}

}  // namespace bench
