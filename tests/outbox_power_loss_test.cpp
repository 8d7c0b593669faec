// SPDX-License-Identifier: MIT
// Power cuts, simulated: a run of a few hundred values (with reads,
// confirmations, acknowledgements and removed segments among them) is cut
// after each of its writes in turn, and the disk is left as a power cut could
// leave it (crash_files.h). The next open must give back every value whose
// sync completed before the cut and was not confirmed, and nothing that is
// not exactly a value that was appended.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_files.h"
#include "outbox_support.h"
#include "storage/outbox.h"
#include "test_support.h"

namespace {

using crash_test::CrashFiles;
using crash_test::CrashMode;

constexpr int kValues = 300;

// Large enough that the run fills several segments of the smallest outbox.
std::string ValuePayload(int i) {
    std::string p = "{\"value\":" + std::to_string(i) + ",\"pad\":\"";
    p.append(static_cast<size_t>(300 + i % 211), static_cast<char>('a' + i % 26));
    return p + "\"}";
}
std::string ValueTopic(int i) { return "kavro/dev-1/metrics/" + std::to_string(i % 3); }

// The index a payload claims, or -1.
int IndexOf(const std::string& payload) {
    if (payload.rfind("{\"value\":", 0) != 0) {
        return -1;
    }
    return atoi(payload.c_str() + 9);
}

struct Outcome {
    std::set<int> durable;    // synced before the cut
    std::set<int> confirmed;  // confirmed before the cut (may come back)
};

// How the run makes its values durable: a sync period of 0, or a long one
// with an explicit sync every few values (the path the syncer thread takes).
enum class Durability { EachAppend, EveryTenthAppend };

// Appends, reads and confirms until the run ends or the cut stops it.
Outcome Work(const std::string& folder, Durability durability) {
    Outcome run;
    std::unique_ptr<kavro::Outbox> box;
    kavro::OutboxOptions options =
        outbox_test::Options(folder, durability == Durability::EachAppend ? 0 : 60000, 1u << 20);
    if (kavro::Outbox::Open(options, &box) != KAVRO_Error_Success || box->SetClientId("dev-1") != KAVRO_Error_Success) {
        return run;
    }
    std::map<uint64_t, int> indexOf;
    std::vector<int> unsynced;
    for (int i = 0; i < kValues; ++i) {
        std::string payload = ValuePayload(i);
        uint64_t seq = 0;
        if (box->Append("dev-1", ValueTopic(i).c_str(), payload.data(), payload.size(), 2, &seq) !=
            KAVRO_Error_Success) {
            break;
        }
        indexOf[seq] = i;
        if (durability == Durability::EachAppend) {
            run.durable.insert(i);
        } else {
            unsynced.push_back(i);
            if (i % 10 == 9 && box->Sync() == KAVRO_Error_Success) {
                run.durable.insert(unsynced.begin(), unsynced.end());
                unsynced.clear();
            }
        }
        if (i % 40 == 39) {
            // Confirm the oldest 32 waiting, newest first, as PUBCOMPs may come.
            std::vector<kavro::OutboxRecord> window;
            if (box->Read(0, 32, 1u << 20, &window) != KAVRO_Error_Success) {
                break;
            }
            for (auto r = window.rbegin(); r != window.rend(); ++r) {
                box->Confirm(r->sequence);
                run.confirmed.insert(indexOf[r->sequence]);
            }
        }
    }
    return run;
}

// What the next open gives back, against what the run made durable; "" when
// it keeps every promise.
std::string Check(const std::string& folder, const Outcome& run) {
    std::unique_ptr<kavro::Outbox> box;
    if (kavro::Outbox::Open(outbox_test::Options(folder, 1000, 1u << 20), &box) != KAVRO_Error_Success) {
        return "the outbox did not open after the cut";
    }
    box->SetClientId("dev-1");
    std::vector<kavro::OutboxRecord> all = outbox_test::ReadAll(*box, 25);
    std::set<int> seen;
    int last = -1;
    for (const kavro::OutboxRecord& r : all) {
        int i = IndexOf(r.payload);
        if (i < 0 || i >= kValues || r.payload != ValuePayload(i) || r.topic != ValueTopic(i) || r.qos != 2) {
            return "a corrupt value came back (" + std::to_string(r.payload.size()) + " bytes on '" + r.topic + "')";
        }
        if (i <= last) {
            return "value " + std::to_string(i) + " came back after value " + std::to_string(last);
        }
        last = i;
        seen.insert(i);
    }
    for (int i : run.durable) {
        if (seen.count(i) == 0 && run.confirmed.count(i) == 0) {
            return "value " + std::to_string(i) + " was synced before the cut and is lost";
        }
    }
    return "";
}

TEST(OutboxPowerLoss, EverySyncedValueSurvivesACutAfterAnyWrite) {
    const CrashMode modes[] = {CrashMode::DropUnsynced, CrashMode::KeepAll, CrashMode::KeepPrefix, CrashMode::TearLast,
                               CrashMode::GarbleLast};
    const Durability durabilities[] = {Durability::EachAppend, Durability::EveryTenthAppend};
    for (Durability durability : durabilities) {
        // The writes of a whole run, uncut.
        uint64_t writes = 0;
        {
            kavro_test::TempDir dir;
            CrashFiles files;
            Outcome run = Work(dir / "outbox", durability);
            ASSERT_EQ(run.durable.size(), static_cast<size_t>(kValues));
            writes = files.Writes();
            EXPECT_EQ(files.Rewrites(), 0u) << "a write landed inside what a file already held";
        }
        ASSERT_GT(writes, static_cast<uint64_t>(kValues / 2));
        int failures = 0;
        for (uint64_t cut = 1; cut <= writes && failures < 5; ++cut) {
            for (CrashMode mode : modes) {
                kavro_test::TempDir dir;
                std::string folder = dir / "outbox";
                CrashFiles files;
                files.CrashAfterWrite(cut);
                Outcome run = Work(folder, durability);
                // After Settle the layer passes every call through (a sync
                // is then a no-op: the disk plays no further part).
                files.Settle(mode, static_cast<uint32_t>(cut));
                std::string broken = Check(folder, run);
                if (!broken.empty()) {
                    ADD_FAILURE() << "cut after write " << cut << " of " << writes << ", " << crash_test::ModeName(mode)
                                  << ", "
                                  << (durability == Durability::EachAppend ? "sync period 0" : "a sync every 10")
                                  << ": " << broken;
                    ++failures;
                }
            }
        }
    }
}

}  // namespace
