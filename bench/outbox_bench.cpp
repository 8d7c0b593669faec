// SPDX-License-Identifier: MIT
// The outbox's figures, each beside its anchor:
// - with a sync period of 0, values stored per second beside the disk's own
//   rate of a small write and its fsync (what any durable store pays);
// - the recovery of 100,000 waiting values (under 1 s);
// - resident memory with 1,000,000 values waiting, beside an empty outbox
//   (within 5 MB);
// - the bytes written to the disk per payload byte of a realistic push
//   (at most 1.3), acknowledgements and segment starts included.
// The folders are made under $TMPDIR (./run bench gives a folder of its
// run), on the disk a device would keep them on.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "report.h"
#include "storage/durable_calls.h"
#include "storage/outbox.h"

namespace {

std::string MakeFolder() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavro-outbox-bench-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    return path.data();
}

void RemoveFolder(const std::string& folder) {
    std::string command = "rm -rf '" + folder + "'";
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", folder.c_str());
    }
}

// A push as the library sends it: its topic and a JSON body of ~150 bytes.
const char kTopic[] = "kavro/v1/3f2a9c1e-7b4d-4e8a-9c61-0d2b5e7f8a13/metrics";
std::string PushBody(int i) {
    char body[256];
    snprintf(body, sizeof body,
             "{\"sensorId\":\"boiler-room-temperature-%d\",\"metrics\":[{\"name\":\"temperature\",\"unit\":"
             "\"celsius\",\"values\":[{\"ts\":%lld,\"value\":%d.%02d,\"quality\":\"good\"}]}]}",
             i % 8, 1767225600000LL + i, 20 + i % 10, i % 100);
    return body;
}

std::unique_ptr<kavro::Outbox> Open(const std::string& folder, uint32_t syncMs, uint64_t limit) {
    kavro::OutboxOptions options;
    options.folder = folder.c_str();
    options.syncMs = syncMs;
    options.limit = limit;
    std::unique_ptr<kavro::Outbox> box;
    if (kavro::Outbox::Open(options, &box) != KAVRO_Error_Success) {
        fprintf(stderr, "cannot open an outbox in %s\n", folder.c_str());
        exit(1);
    }
    box->SetClientId("dev-1");
    return box;
}

double ResidentBytes() {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    double kb = 0;
    while (f != nullptr && fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kb = atof(line + 6);
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return kb * 1024;
}

// The disk's pace changes from moment to moment (a virtual disk above
// all), so the anchor and the outbox run in alternating rounds and each
// round's ratio counts.
void SyncedThroughput() {
    const int count = bench::EnvCount("KAVRO_BENCH_OUTBOX_SYNCED", 300);
    const int rounds = bench::EnvCount("KAVRO_BENCH_OUTBOX_ROUNDS", 5);
    std::string folder = MakeFolder();
    std::vector<double> library, anchor;
    for (int round = 0; round < rounds; ++round) {
        // The anchor: a write of a record's size and an fsync, the least a
        // durable record costs.
        // A new file each round, as the outbox starts a new segment.
        std::string path = folder + "/anchor" + std::to_string(round);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        std::string record(176, 'r');
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            if (pwrite(fd, record.data(), record.size(), static_cast<off_t>(i) * 176) < 0 || fsync(fd) != 0) {
                perror("anchor");
                exit(1);
            }
        }
        anchor.push_back(count / bench::SecondsSince(start));
        close(fd);
        std::string outbox = folder + "/outbox" + std::to_string(round);
        std::unique_ptr<kavro::Outbox> box = Open(outbox, 0, 64u << 20);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            std::string body = PushBody(i);
            if (box->Append("dev-1", kTopic, body.data(), body.size(), 2, nullptr) != KAVRO_Error_Success) {
                fprintf(stderr, "append refused\n");
                exit(1);
            }
        }
        library.push_back(count / bench::SecondsSince(start));
    }
    RemoveFolder(folder);
    bench::Row row = bench::Ratio("outbox, OutboxSyncMs 0: values stored per second / the disk's write+fsync rate",
                                  bench::Median(library), bench::Median(anchor), "/s", bench::Goal::AtLeast, 0.8);
    row.ratio = bench::MedianRatio(library, anchor);
    bench::Report(row);
}

// Appends `count` values with the syncer's period, then closes.
void Fill(const std::string& folder, int count) {
    std::unique_ptr<kavro::Outbox> box = Open(folder, 1000, 16ull << 30);
    for (int i = 0; i < count; ++i) {
        std::string body = PushBody(i);
        if (box->Append("dev-1", kTopic, body.data(), body.size(), 2, nullptr) != KAVRO_Error_Success) {
            fprintf(stderr, "append %d refused\n", i);
            exit(1);
        }
    }
}

void Recovery() {
    const int count = 100000;
    std::string folder = MakeFolder();
    Fill(folder + "/outbox", count);
    std::vector<double> times;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::unique_ptr<kavro::Outbox> box = Open(folder + "/outbox", 1000, 16ull << 30);
        times.push_back(bench::SecondsSince(start));
        kavro::OutboxCounters counters;
        box->Counters(&counters);
        if (counters.recordsWaiting != static_cast<uint64_t>(count)) {
            fprintf(stderr, "recovered %llu of %d\n", static_cast<unsigned long long>(counters.recordsWaiting), count);
            exit(1);
        }
    }
    RemoveFolder(folder);
    double median = bench::Median(times);
    bench::Row row;
    row.figure = "outbox: opening with 100,000 values waiting (recovery, median of 3)";
    row.library = bench::Milliseconds(median);
    row.anchor = "1 s (the bound)";
    row.ratio = median / 1.0;
    row.goal = bench::Goal::AtMost;
    row.bound = 1.0;
    bench::Report(row);
}

void Memory() {
    const int count = 1000000;
    std::string folder = MakeFolder();
    double empty = 0;
    {
        std::unique_ptr<kavro::Outbox> box = Open(folder + "/empty", 1000, 16ull << 30);
        std::vector<kavro::OutboxRecord> window;
        box->Read(0, 64, 1 << 20, &window);
        empty = ResidentBytes();
    }
    Fill(folder + "/full", count);
    double full = 0;
    double sending = 0;
    {
        std::unique_ptr<kavro::Outbox> box = Open(folder + "/full", 1000, 16ull << 30);
        full = ResidentBytes();
        // A sender's window moving through the backlog.
        std::vector<kavro::OutboxRecord> window;
        uint64_t after = 0;
        for (int w = 0; w < 2000; ++w) {
            box->Read(after, 64, 1 << 20, &window);
            for (const auto& r : window) {
                box->Confirm(r.sequence);
                after = r.sequence;
            }
        }
        sending = ResidentBytes();
    }
    RemoveFolder(folder);
    double grown = std::max(full, sending) - empty;
    bench::Row row;
    row.figure = "outbox: resident memory, 1,000,000 values waiting (opened, then sending) minus an empty outbox";
    row.library = bench::Figure(grown / 1e6, "MB");
    row.anchor = bench::Figure(empty / 1e6, "MB") + " (the empty outbox's process)";
    row.goalText = "within 5 MB";
    row.verdict = grown <= 5e6 ? "met" : "NOT MET";
    bench::Report(row);
}

std::atomic<uint64_t> g_written{0};
ssize_t CountingWrite(int fd, const void* data, size_t length, off_t offset) {
    ssize_t n = pwrite(fd, data, length, offset);
    if (n > 0) {
        g_written += static_cast<uint64_t>(n);
    }
    return n;
}

void WriteAmplification() {
    const int count = 100000;
    std::string folder = MakeFolder();
    kavro::DurableCalls saved = kavro::TheDurableCalls();
    kavro::TheDurableCalls().pwrite = CountingWrite;
    uint64_t payload = 0;
    {
        std::unique_ptr<kavro::Outbox> box = Open(folder + "/outbox", 1000, 64u << 20);
        std::vector<kavro::OutboxRecord> window;
        uint64_t after = 0;
        for (int i = 0; i < count; ++i) {
            std::string body = PushBody(i);
            payload += body.size();
            box->Append("dev-1", kTopic, body.data(), body.size(), 2, nullptr);
            if (i % 64 == 63) {
                // Delivered as it goes: its acknowledgements count too.
                box->Read(after, 64, 1 << 20, &window);
                for (const auto& r : window) {
                    box->Confirm(r.sequence);
                    after = r.sequence;
                }
            }
        }
    }
    kavro::TheDurableCalls() = saved;
    RemoveFolder(folder);
    char anchor[64];
    snprintf(anchor, sizeof anchor, "%.0f B a payload", static_cast<double>(payload) / count);
    bench::Row row =
        bench::Ratio("outbox: bytes written to disk per payload byte (push of " + std::string(anchor) + ")",
                     static_cast<double>(g_written.load()) / 1e6, static_cast<double>(payload) / 1e6, "MB",
                     bench::Goal::AtMost, 1.3);
    bench::Report(row);
}

}  // namespace

int main() {
    SyncedThroughput();
    Recovery();
    Memory();
    WriteAmplification();
    return 0;
}
