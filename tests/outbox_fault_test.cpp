// SPDX-License-Identifier: MIT
// Faults of the disk under a running outbox: a full disk, an I/O error and a
// read-only file system on a write or a sync, the folder removed, a second
// process on the folder. Each gets the outbox's write code and a line that
// names the folder and the reason; nothing already stored is lost, and the
// outbox works again once the fault is gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crash_files.h"
#include "outbox_support.h"
#include "storage/outbox.h"
#include "test_support.h"

namespace {

using crash_test::Call;
using crash_test::CrashFiles;
using kavro::Outbox;
using outbox_test::CapturedLog;
using outbox_test::OpenOutbox;
using outbox_test::Payload;
using outbox_test::ReadAll;

TEST(OutboxFaults, AFailedWriteOrSyncIsRefusedByNameAndLosesNothingStored) {
    struct Case {
        Call call;
        int err;
        const char* reason;
        const char* what;
    } cases[] = {
        {Call::Write, ENOSPC, "No space left on device", "write a value"},
        {Call::Write, EIO, "Input/output error", "write a value"},
        {Call::Write, EROFS, "Read-only file system", "write a value"},
        {Call::Sync, EIO, "Input/output error", "sync a segment"},
        {Call::Sync, ENOSPC, "No space left on device", "sync a segment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.reason);
        kavro_test::TempDir dir;
        std::string folder = dir / "outbox";
        CrashFiles files;
        CapturedLog log;
        std::unique_ptr<Outbox> box = OpenOutbox(folder, 0, 1u << 20, &log);
        ASSERT_TRUE(box);
        ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
        for (int i = 0; i < 5; ++i) {
            std::string payload = Payload(i);
            ASSERT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_Success);
        }
        size_t segments = outbox_test::SegmentFiles(folder).size();
        files.Fail(c.call, c.err);
        for (int i = 0; i < 3; ++i) {
            std::string payload = "refused";
            EXPECT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_OutboxWrite);
        }
        // One line for the cause, not one per refusal.
        EXPECT_EQ(log.Count("Outbox in '" + folder + "' (OutboxFolder): cannot " + c.what + ": " + c.reason), 1u)
            << log.All();
        kavro::OutboxCounters counters;
        box->Counters(&counters);
        EXPECT_GE(counters.writeErrors, 3u);
        files.Fail(c.call, 0);
        std::string payload = Payload(5);
        ASSERT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_Success);
        if (c.call == Call::Sync) {
            // What a failed sync covered cannot be trusted to a later sync
            // of the same file: the next values go to a new segment.
            EXPECT_GT(outbox_test::SegmentFiles(folder).size(), segments);
        }
        box.reset();
        box = OpenOutbox(folder, 0, 1u << 20);
        ASSERT_TRUE(box);
        ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
        std::vector<kavro::OutboxRecord> all = ReadAll(*box, 4);
        // A value refused for a failed write is not stored. The first one
        // refused for a failed sync reached the kernel and may be sent; the
        // next ones find no segment that can be trusted and are not stored.
        size_t expected = c.call == Call::Write ? 6 : 7;
        ASSERT_EQ(all.size(), expected);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(all[i].payload, Payload(i));
        }
        EXPECT_EQ(all.back().payload, Payload(5));
    }
}

TEST(OutboxFaults, AReadOnlyFolderIsRefusedAtOpenByName) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    { ASSERT_TRUE(OpenOutbox(folder, 0)); }
    CrashFiles files;
    files.Fail(Call::Open, EROFS);
    CapturedLog log;
    std::unique_ptr<Outbox> box;
    EXPECT_EQ(Outbox::Open(outbox_test::Options(folder, 0, 1u << 20, &log), &box), KAVRO_Error_OutboxWrite);
    EXPECT_FALSE(box);
    EXPECT_EQ(log.Count("OutboxFolder '" + folder + "'"), 1u) << log.All();
    EXPECT_EQ(log.Count("Read-only file system"), 1u) << log.All();
}

TEST(OutboxFaults, TheFolderRemovedUnderARunningOutboxIsToldAndWhatItHeldIsStillSent) {
    for (uint32_t syncMs : {0u, 1000u}) {
        SCOPED_TRACE("sync period " + std::to_string(syncMs));
        kavro_test::TempDir dir;
        std::string folder = dir / "outbox";
        CapturedLog log;
        std::unique_ptr<Outbox> box = OpenOutbox(folder, syncMs, 1u << 20, &log);
        ASSERT_TRUE(box);
        ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
        for (int i = 0; i < 5; ++i) {
            std::string payload = Payload(i);
            ASSERT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_Success);
        }
        ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
        if (syncMs != 0) {
            EXPECT_EQ(box->Sync(), KAVRO_Error_OutboxWrite);  // what the syncer thread finds at its next turn
        }
        std::string payload = "after";
        EXPECT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_OutboxWrite);
        EXPECT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_OutboxWrite);
        EXPECT_EQ(log.Count("Outbox in '" + folder + "' (OutboxFolder): the folder was removed"), 1u) << log.All();
        // The open segment still holds them: this process can send them
        // (with a sync period of 0 the first refused value too: it was
        // written before its sync found the folder gone).
        std::vector<kavro::OutboxRecord> all = ReadAll(*box, 2);
        ASSERT_EQ(all.size(), syncMs == 0 ? 6u : 5u);
        for (const auto& r : all) {
            box->Confirm(r.sequence);
        }
    }
}

TEST(OutboxFaults, ASecondProcessOnTheFolderIsRefused) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000);
    ASSERT_TRUE(box);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<Outbox> second;
        KAVRO_Error err = Outbox::Open(outbox_test::Options(folder, 1000), &second);
        _exit(err == KAVRO_Error_Busy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process was not refused with Busy";
}

}  // namespace
