// SPDX-License-Identifier: MIT
// Memory figures, each read by a process of its own from /proc/self/status:
// resident memory and threads per idle connected client (the library's
// devices beside bare libmosquitto TLS clients), and the library's memory
// through an outage while the device keeps pushing.
#include <mosquitto.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "device.h"
#include "figures.h"
#include "report.h"

namespace bench {
namespace {

// Measures memory and threads in child processes of this same program, so that each reading starts
// from a fresh process. The parent prepares the devices' files and starts a child with its mode
// word; the child connects its clients, reads its own status and prints one line that the parent
// parses with sscanf. The names, the argument order and the line formats are thus an agreement
// between both sides and must change together. In the outage figure the two also take turns: the
// child reports "connected", the parent stops the broker, and the child then pushes without it.
constexpr int kIdleCounts[] = {1, 50};
// How long the clients sit idle before the reading.
constexpr std::chrono::seconds kIdleSettle(1);
constexpr int kOutagePushesPerSecond = 1000;
constexpr std::chrono::seconds kConnectLimit(30);

// A folder name under devices, not the client id, which is "bench-idle-library-" and the number;
// the bare name below is client id and certificate name at once. Parent and child both call these
// to meet at the same files.
std::string IdleLibraryName(int i) { return "idle-" + std::to_string(i); }
std::string IdleBareName(int i) { return "bench-idle-bare-" + std::to_string(i); }

// The flush sends the line to the parent at once; a pipe is fully buffered, and the child still
// has its clients to take down.
void PrintStatus(const char* word, const ProcessStatus& before, const ProcessStatus& after) {
    printf("%s %ld %ld %ld %ld\n", word, before.rssKb, before.threads, after.rssKb, after.threads);
    fflush(stdout);
}

// Growth over the empty process, divided by the clients, so the program's own share drops out:
// from 5000 to 25000 kB with 50 clients is 400 kB each.
struct IdleReading {
    double rssKbPerClient = 0;
    double threadsPerClient = 0;
};

// Runs one child and reads its "idle" line.
bool RunIdleChild(Context& context, const std::string& side, int count, IdleReading* reading, std::string* error) {
    StackDevices& stack = context.stack;
    kavro_e2e::Program child;
    if (!child.Start({context.self, "idle-child", side, std::to_string(count), stack.Dir(), stack.Host(),
                      std::to_string(stack.MainPort()), stack.CaFile()},
                     "", error)) {
        return false;
    }
    std::string line;
    long before = 0, beforeThreads = 0, after = 0, afterThreads = 0;
    // The 120 s limit is for each line, not for the whole child; a line that is not the reading
    // goes out as progress and the loop goes on.
    while (child.ReadLine(&line, std::chrono::seconds(120))) {
        if (sscanf(line.c_str(), "idle %ld %ld %ld %ld", &before, &beforeThreads, &after, &afterThreads) == 4) {
            // The next child of this side uses the same client ids, and an MQTT broker closes the
            // older of two connections with one id, so this child should be gone first.
            child.Wait(std::chrono::seconds(30));
            reading->rssKbPerClient = static_cast<double>(after - before) / count;
            reading->threadsPerClient = static_cast<double>(afterThreads - beforeThreads) / count;
            return true;
        }
        Progress("    " + side + ": " + line);
    }
    *error = "the " + side + " child for " + std::to_string(count) + " clients gave no reading";
    return false;
}

}  // namespace

// The stream stops the number at the unit: "VmRSS: 1234 kB" gives 1234. A field that is not found
// stays -1.
ProcessStatus ReadProcessStatus() {
    ProcessStatus status;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "VmRSS:") {
            fields >> status.rssKb;
        } else if (key == "Threads:") {
            fields >> status.threads;
        }
    }
    return status;
}

bool MeasureIdleMemory(Context& context, std::string* error) {
    StackDevices& stack = context.stack;
    // Takes the last count as the largest, so kIdleCounts must stay in ascending order. With {1,
    // 50} files are made for numbers 0 to 49, and the single client uses number 0.
    int most = kIdleCounts[sizeof kIdleCounts / sizeof kIdleCounts[0] - 1];
    Progress("Idle memory: " + std::to_string(context.settings.memoryRounds) + " processes per figure and side");
    // Done once for all rounds, since LibraryConfig fails for a name it already has.
    for (int i = 0; i < most; ++i) {
        Identity library = stack.Issue("bench-idle-library-" + std::to_string(i));
        Identity bare = stack.Issue(IdleBareName(i));
        if (library.certFile.empty() || bare.certFile.empty() ||
            stack.LibraryConfig(IdleLibraryName(i), &library).empty()) {
            *error = "cannot make the idle devices' files";
            return false;
        }
    }
    for (int count : kIdleCounts) {
        std::vector<double> libraryRss, bareRss, libraryThreads, bareThreads;
        for (int round = 0; round < context.settings.memoryRounds; ++round) {
            IdleReading library, bare;
            if (!RunIdleChild(context, "library", count, &library, error) ||
                !RunIdleChild(context, "bare", count, &bare, error)) {
                return false;
            }
            libraryRss.push_back(library.rssKbPerClient);
            bareRss.push_back(bare.rssKbPerClient);
            libraryThreads.push_back(library.threadsPerClient);
            bareThreads.push_back(bare.threadsPerClient);
        }
        std::string clients = std::to_string(count) + (count == 1 ? " client" : " clients");
        Report(Ratio("resident memory per idle client, " + clients, Median(libraryRss), Median(bareRss), "kB",
                     Goal::AtMost, 1.2));
        // The thread model gives each client two threads of its own (its
        // network loop and its certificate checks): a figure to watch, no goal.
        Report(Ratio("threads per idle client, " + clients, Median(libraryThreads), Median(bareThreads), "threads",
                     Goal::None, 0));
    }
    return true;
}

// idle-child SIDE COUNT DIR HOST PORT CAFILE: connects COUNT clients, lets
// them idle, and prints "idle RSS_BEFORE THREADS_BEFORE RSS_AFTER THREADS_AFTER".
int IdleMemoryChild(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: idle-child library|bare COUNT DIR HOST PORT CAFILE\n");
        return 64;
    }
    std::string side = argv[0];
    int count = atoi(argv[1]);
    std::string dir = argv[2];
    std::string host = argv[3];
    int port = atoi(argv[4]);
    std::string caFile = argv[5];
    mosquitto_lib_init();
    if (side == "library") {
        KAVRO_LibInit();
    }
    // The baseline comes after the libraries' one-time setup and before the first client, so that
    // setup is not charged to the clients.
    ProcessStatus before = ReadProcessStatus();
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<BareClient>> bares;
    std::string error;
    for (int i = 0; i < count; ++i) {
        if (side == "library") {
            devices.push_back(std::make_unique<Device>(dir + "/devices/" + IdleLibraryName(i) + "/client.conf"));
            if (!devices.back()->valid() || !devices.back()->Provision(kConnectLimit, &error) ||
                !devices.back()->Connect(kConnectLimit, &error)) {
                fprintf(stderr, "device %d: %s\n", i, error.c_str());
                return 1;
            }
        } else {
            BareClient::Options options;
            options.clientId = IdleBareName(i);
            options.host = host;
            options.port = port;
            options.caFile = caFile;
            options.certFile = dir + "/ids/" + options.clientId + ".crt";
            options.keyFile = dir + "/ids/device.key";
            options.subscriptions = {"/v1.0/" + options.clientId + "/#"};
            bares.push_back(std::make_unique<BareClient>());
            if (!bares.back()->Connect(options, kConnectLimit, &error)) {
                fprintf(stderr, "client %d: %s\n", i, error.c_str());
                return 1;
            }
        }
    }
    std::this_thread::sleep_for(kIdleSettle);
    PrintStatus("idle", before, ReadProcessStatus());
    // Clients go before their libraries are cleaned up, and after the reading, which needs them
    // alive.
    devices.clear();
    bares.clear();
    if (side == "library") {
        KAVRO_LibCleanup();
    }
    mosquitto_lib_cleanup();
    return 0;
}

bool MeasureOutageMemory(Context& context, std::string* error) {
    StackDevices& stack = context.stack;
    int seconds = context.settings.outageSeconds;
    Progress("Memory through a " + std::to_string(seconds) + " s outage at " + std::to_string(kOutagePushesPerSecond) +
             " pushes per second");
    Identity identity = stack.Issue("bench-outage");
    std::string config = stack.LibraryConfig("outage", &identity);
    if (identity.certFile.empty() || config.empty()) {
        *error = "cannot make the device's files";
        return false;
    }
    kavro_e2e::Program child;
    if (!child.Start({context.self, "outage-child", config, std::to_string(seconds)}, "", error)) {
        return false;
    }
    std::string line;
    if (!child.ReadLine(&line, std::chrono::seconds(60)) || line != "connected") {
        *error = "the outage child did not connect: " + line;
        return false;
    }
    stack.StopBroker(SIGTERM);
    long idle = 0, half = 0, end = 0, peak = 0, accepted = 0, busy = 0, noConnection = 0, other = 0;
    bool read = false;
    // The child prints nothing while it pushes, so the limit is longer than the outage: 180 s for
    // one of 60 s.
    while (!read && child.ReadLine(&line, std::chrono::seconds(seconds + 120))) {
        read = sscanf(line.c_str(), "outage %ld %ld %ld %ld %ld %ld %ld %ld", &idle, &half, &end, &peak, &accepted,
                      &busy, &noConnection, &other) == 8;
        if (!read) {
            Progress("    " + line);
        }
    }
    child.Wait(std::chrono::seconds(30));
    // Restarted before the reading is checked, so that a failed child does not leave later figures
    // without a broker.
    if (!stack.StartBroker(error)) {
        return false;
    }
    if (!read) {
        *error = "the outage child gave no reading";
        return false;
    }
    Row row;
    row.figure = "memory growth in a " + std::to_string(seconds) + " s outage, " +
                 std::to_string(kOutagePushesPerSecond) + " pushes/s";
    row.library = Figure((end - idle) / 1024.0, "MB") + " (peak " + Figure((peak - idle) / 1024.0, "MB") + ")";
    row.anchor = "connected and idle: " + Figure(idle / 1024.0, "MB");
    row.goalText = "flat once the queue is full";
    // With the default limit of 10000 held messages the queue is full
    // after 10 s; the second half of a long enough outage must not grow.
    double lateGrowthMb = (end - half) / 1024.0;
    // At 30 s the first half ends after 15 s, past the 10 s that fill the queue, so growth in the
    // second half is not the queue filling. A 20 s outage would reach its half just as the queue
    // fills, with no margin.
    if (seconds >= 30) {
        row.verdict = lateGrowthMb <= 1.0 ? "holds" : "misses";
    } else {
        row.verdict = "- (outage too short)";
    }
    Report(row);
    Progress("    pushes: " + std::to_string(accepted) + " accepted, " + std::to_string(busy) + " Busy, " +
             std::to_string(noConnection) + " NoConnectionToServer, " + std::to_string(other) +
             " other; second half grew " + Figure(lateGrowthMb, "MB"));
    return true;
}

// outage-child CONFIG SECONDS: connects, prints "connected", waits for the
// loss of the broker, pushes at a steady rate for SECONDS and prints "outage
// RSS_IDLE RSS_HALF RSS_END RSS_PEAK ACCEPTED BUSY NO_CONNECTION OTHER" (kB).
int OutageChild(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: outage-child CONFIG SECONDS\n");
        return 64;
    }
    int seconds = atoi(argv[1]);
    KAVRO_LibInit();
    std::string error;
    auto device = std::make_unique<Device>(argv[0]);
    if (!device->valid() || !device->Provision(kConnectLimit, &error) || !device->Connect(kConnectLimit, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    printf("connected\n");
    fflush(stdout);
    // Pushing starts only when the device has noticed the loss; otherwise the first pushes could
    // still go to the broker.
    if (!device->disconnected.WaitFor(1, std::chrono::seconds(30))) {
        fprintf(stderr, "no OnDisconnect after the broker stopped\n");
        return 1;
    }
    long idle = ReadProcessStatus().rssKb;
    long half = idle;
    long peak = idle;
    long accepted = 0, busy = 0, noConnection = 0, other = 0;
    const long total = static_cast<long>(seconds) * kOutagePushesPerSecond;
    const auto period = std::chrono::microseconds(1000000 / kOutagePushesPerSecond);
    auto next = std::chrono::steady_clock::now();
    for (long i = 0; i < total; ++i) {
        // The times are fixed in advance, 1000 microseconds apart, so a slow push does not lower
        // the rate: after one of 3 ms, those due at 1, 2 and 3 ms follow without a pause.
        std::this_thread::sleep_until(next);
        next += period;
        KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
        KAVRO_AddIntegerMetricValue(values, i, kMetricId);
        KAVRO_Error err = KAVRO_PushMetricValues(device->client(), kSensorId, values);
        // Freed on every pass whatever the push returned; 60000 containers left behind in a 60 s
        // run would show up as the library's growth.
        KAVRO_DestroyMetricValueContainer(values);
        accepted += err == KAVRO_Error_Success;
        busy += err == KAVRO_Error_Busy;
        noConnection += err == KAVRO_Error_NoConnectionToServer;
        other += err != KAVRO_Error_Success && err != KAVRO_Error_Busy && err != KAVRO_Error_NoConnectionToServer;
        // For 60 s this falls on push 30000, a full second anyway; for 61 s it is push 30500,
        // which the once-a-second test would miss.
        bool halfway = i + 1 == total / 2;
        if ((i + 1) % kOutagePushesPerSecond == 0 || halfway) {
            long rss = ReadProcessStatus().rssKb;
            peak = std::max(peak, rss);
            half = halfway ? rss : half;
        }
    }
    long end = ReadProcessStatus().rssKb;
    // The eight numbers must keep the order that MeasureOutageMemory reads. end was read after the
    // loop, so it is weighed into the peak here.
    printf("outage %ld %ld %ld %ld %ld %ld %ld %ld\n", idle, half, end, std::max(peak, end), accepted, busy,
           noConnection, other);
    fflush(stdout);
    device.reset();
    KAVRO_LibCleanup();
    return 0;
}

}  // namespace bench
