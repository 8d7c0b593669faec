// SPDX-License-Identifier: MIT
// The library over a real broker, each figure beside its anchor: a bare
// libmosquitto device on the same broker, or what the library's work cannot
// do without. The library is used as a device program uses it: the shared
// object and its public header.
#include <mosquitto.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "kavro_client.h"
#include "report.h"

namespace {

// main prints this for an argument that names no figure, so one text serves both --help and a
// mistyped name. The sizes in brackets are plain text, not taken from bench::Settings, so a
// default changed there does not show up here.
void PrintHelp() {
    printf(
        "Usage: transport_bench [FIGURE...]\n"
        "Starts the development stack (kavro-dev-stack: a mosquitto broker with TLS\n"
        "and TCP_NODELAY, the agent simulator, a test PKI) in a temporary folder, with\n"
        "a quiet broker that queues without limit, and measures the library beside\n"
        "its anchors:\n"
        "  throughput     QoS 2 push throughput against a bare libmosquitto client\n"
        "  ping           ping round trip (median, p99) against a bare client\n"
        "  provisioning   provisioning against RSA-2048 key generation and one round trip\n"
        "  memory         resident memory and threads per idle client (1 and 50)\n"
        "  outage         memory through an outage while pushing 1000 times a second\n"
        "  outbox-throughput  QoS 2 push throughput with the outbox against without it\n"
        "  fleet          1000 and 2000 clients in one process against as many bare\n"
        "                 clients: memory, idle CPU and wakeups; with 1000, a broker\n"
        "                 restart and a push per client per second (only when named)\n"
        "Without FIGURE it measures all but fleet, in that order. Sizes of a run:\n"
        "  KAVRO_BENCH_ROUNDS (15), KAVRO_BENCH_MESSAGES (2000), KAVRO_BENCH_PINGS (200),\n"
        "  KAVRO_BENCH_PROVISIONS (60), KAVRO_BENCH_MEMORY_ROUNDS (3),\n"
        "  KAVRO_BENCH_OUTAGE_SECONDS (60), KAVRO_BENCH_FLEET_IDLE_SECONDS (30),\n"
        "  KAVRO_BENCH_FLEET_PUSH_SECONDS (60), KAVRO_BENCH_FLEET_CLIENTS (1000 and\n"
        "  2000; one size up to 2000 instead). Rows also go to the file named by\n"
        "  KAVRO_BENCH_RESULTS, tab-separated.\n");
}

// One row of the table below: the word matched on the command line and the function that measures
// it. main keeps pointers to the rows, which works because the table lives as long as the program.
struct Figure {
    const char* name;
    // Gives false on failure, with the reason in the string; main prints that reason and goes on
    // to the next figure.
    bool (*measure)(bench::Context&, std::string*);
    bool byDefault;  // measured when no figure is named
};

// A run without arguments follows the order of these rows, while named figures run in the order
// given. A new figure needs a row here and its line in the help text.
const Figure kFigures[] = {
    {"throughput", bench::MeasureThroughput, true},
    {"ping", bench::MeasureRoundTrip, true},
    {"provisioning", bench::MeasureProvisioning, true},
    {"memory", bench::MeasureIdleMemory, true},
    {"outage", bench::MeasureOutageMemory, true},
    {"outbox-throughput", bench::MeasureOutboxThroughput, true},
    // Minutes of its own, and thousands of threads and descriptors.
    {"fleet", bench::MeasureFleet, false},
};

// Asks /proc for the path of the running program, so it relies on Linux. An empty string means the
// path could not be read.
std::string Self() {
    char path[4096];
    // readlink writes no terminator, so one byte is held back for it: at most 4095 bytes are read,
    // and the zero then fits at index 4095.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "";
    }
    path[length] = '\0';
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    // The child modes come before the figure names and all setup, so a child process never starts
    // a broker of its own from here. The program name and the mode word are dropped: "idle-child a
    // b" passes on a count of 2 and a, b.
    if (argc > 1 && strcmp(argv[1], "idle-child") == 0) {
        return bench::IdleMemoryChild(argc - 2, argv + 2);
    }
    if (argc > 1 && strcmp(argv[1], "outage-child") == 0) {
        return bench::OutageChild(argc - 2, argv + 2);
    }
    if (argc > 1 && strcmp(argv[1], "fleet-child") == 0) {
        return bench::FleetChild(argc - 2, argv + 2);
    }
    std::vector<const Figure*> chosen;
    // All names are checked before anything starts, so a mistyped last argument costs no measuring
    // time. A figure named twice is measured twice.
    for (int i = 1; i < argc; ++i) {
        const Figure* found = nullptr;
        for (const Figure& figure : kFigures) {
            // The loop runs on after a match, so a row that does not match must leave the earlier
            // result in place.
            found = strcmp(argv[i], figure.name) == 0 ? &figure : found;
        }
        if (found == nullptr) {
            PrintHelp();
            return strcmp(argv[i], "--help") == 0 ? 0 : 64;
        }
        chosen.push_back(found);
    }
    if (chosen.empty()) {
        for (const Figure& figure : kFigures) {
            if (figure.byDefault) {
                chosen.push_back(&figure);
            }
        }
    }
    bench::Settings settings;
    settings.rounds = bench::EnvCount("KAVRO_BENCH_ROUNDS", settings.rounds);
    settings.messages = bench::EnvCount("KAVRO_BENCH_MESSAGES", settings.messages);
    settings.pings = bench::EnvCount("KAVRO_BENCH_PINGS", settings.pings);
    settings.provisions = bench::EnvCount("KAVRO_BENCH_PROVISIONS", settings.provisions);
    settings.memoryRounds = bench::EnvCount("KAVRO_BENCH_MEMORY_ROUNDS", settings.memoryRounds);
    settings.outageSeconds = bench::EnvCount("KAVRO_BENCH_OUTAGE_SECONDS", settings.outageSeconds);

    // The broker, started from here, and the fleets' children take
    // thousands of descriptors.
    struct rlimit limit {};
    // A process may raise its soft limit up to the hard one without privileges, and its children
    // inherit the result. It therefore has to happen before the stack starts. If it fails, the run
    // goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The anchors' libmosquitto as much as the library's.
    mosquitto_lib_init();
    KAVRO_LibInit();
    int status = 0;
    {
        // The inner block ends the life of the stack before the two cleanup calls that follow it.
        bench::StackDevices stack(KAVRO_AGENT_SIM_BINARY);
        std::string error;
        if (!stack.Start(&error)) {
            fprintf(stderr, "cannot start the broker and the simulator: %s\n%s", error.c_str(),
                    stack.Diagnostics().c_str());
            KAVRO_LibCleanup();
            mosquitto_lib_cleanup();
            return 1;
        }
        bench::Context context{stack, settings, Self()};
        for (const Figure* figure : chosen) {
            // Cleared for each figure, so that a message never carries over from the one before. A
            // failed figure sets the exit status to 1 but does not stop the others.
            error.clear();
            if (!figure->measure(context, &error)) {
                fprintf(stderr, "%s: %s\n%s", figure->name, error.c_str(), stack.Diagnostics().c_str());
                status = 1;
            }
        }
    }
    KAVRO_LibCleanup();
    mosquitto_lib_cleanup();
    return status;
}
