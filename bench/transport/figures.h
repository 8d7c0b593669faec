// SPDX-License-Identifier: MIT
// The transport figures of ./run bench, each the library beside its anchor on
// the same broker, measured in alternating rounds (library, anchor, library,
// anchor, ...) so that a change of the machine's pace meets both alike.
#ifndef KAVRO_BENCH_FIGURES_H
#define KAVRO_BENCH_FIGURES_H

#include <string>

#include "stack_devices.h"

namespace bench {

// The sizes of a run; each can be set from the environment (see --help).
struct Settings {
    int rounds = 15;      // KAVRO_BENCH_ROUNDS: rounds of throughput and round trip
    int messages = 2000;  // KAVRO_BENCH_MESSAGES: pushes per throughput round
    int pings = 200;      // KAVRO_BENCH_PINGS: round trips per round (at most 4 s of them)
    // RSA key generation alone swings from 60 to 700 ms: with fewer provisioning
    // rounds the ratio of the medians is left to chance.
    int provisions = 60;     // KAVRO_BENCH_PROVISIONS: provisioning rounds
    int memoryRounds = 3;    // KAVRO_BENCH_MEMORY_ROUNDS: processes per memory figure and side
    int outageSeconds = 60;  // KAVRO_BENCH_OUTAGE_SECONDS
};

struct Context {
    StackDevices& stack;
    Settings settings;
    std::string self;  // this program, for the child processes
};

// Each reports its rows; false (with `error`) when it could not measure.
bool MeasureThroughput(Context& context, std::string* error);
bool MeasureRoundTrip(Context& context, std::string* error);
bool MeasureProvisioning(Context& context, std::string* error);
bool MeasureIdleMemory(Context& context, std::string* error);
bool MeasureOutageMemory(Context& context, std::string* error);
bool MeasureOutboxThroughput(Context& context, std::string* error);
bool MeasureFleet(Context& context, std::string* error);

// The child processes of the memory figures (argv after the mode word).
int IdleMemoryChild(int argc, char** argv);
int OutageChild(int argc, char** argv);
int FleetChild(int argc, char** argv);

// VmRSS (kB) and Threads of this process, from /proc/self/status.
struct ProcessStatus {
    long rssKb = -1;
    long threads = -1;
};
ProcessStatus ReadProcessStatus();

}  // namespace bench

#endif
