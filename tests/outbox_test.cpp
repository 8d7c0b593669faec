// SPDX-License-Identifier: MIT
// The outbox's promises in one process: values come back oldest first,
// also after a reopen; a confirmed value never comes back and a whole
// confirmed segment leaves the disk; a full outbox refuses without dropping
// anything; values of another client id are never handed out; one outbox
// per folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outbox_support.h"
#include "storage/outbox.h"
#include "storage/segment_format.h"
#include "test_support.h"

namespace {

using kavro::Outbox;
using kavro::OutboxCounters;
using kavro::OutboxRecord;
using outbox_test::CapturedLog;
using outbox_test::OpenOutbox;
using outbox_test::Payload;
using outbox_test::ReadAll;
using outbox_test::SegmentFiles;

// The first outbox writes and is destroyed at the end of its scope, so the second can learn the
// values only from the folder. The sequence numbers handed out by Append are kept as the reference
// that the order after the reopen is compared with.
TEST(Outbox, ValuesComeBackOldestFirstAcrossAReopen) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    std::vector<uint64_t> numbers;
    {
        std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000);
        ASSERT_TRUE(box);
        ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
        for (int i = 0; i < 300; ++i) {
            uint64_t seq = 0;
            std::string payload = Payload(i);
            // The topic alternates with the index, so a record that comes back with its
            // neighbour's topic is noticed: value 0 goes to t/b, value 1 to t/a.
            ASSERT_EQ(box->Append("dev-1", i % 2 ? "t/a" : "t/b", payload.data(), payload.size(), 2, &seq),
                      KAVRO_Error_Success);
            // The empty check comes first because back() on an empty vector is undefined; from the
            // second value on, each number must exceed the one before, though gaps are allowed.
            ASSERT_TRUE(numbers.empty() || seq > numbers.back()) << "numbers must increase";
            numbers.push_back(seq);
        }
    }
    // The test never makes the folder itself, so this is the mode it got from opening the outbox:
    // access for the owner only.
    EXPECT_EQ(kavro_test::FileMode(folder), 0700);
    std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
    OutboxCounters counters;
    box->Counters(&counters);
    // Nothing was confirmed in the first run, so what was recovered and what is waiting must be
    // the same 300.
    EXPECT_EQ(counters.recoveredAtOpen, 300u);
    EXPECT_EQ(counters.recordsWaiting, 300u);
    // In windows of 7, as a sender that moves its cursor does.
    std::vector<OutboxRecord> all = ReadAll(*box, 7);
    // This has to be an ASSERT, since the loop below indexes all 300 entries.
    ASSERT_EQ(all.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(all[i].sequence, numbers[i]);
        EXPECT_EQ(all[i].payload, Payload(i));
        EXPECT_EQ(all[i].topic, i % 2 ? "t/a" : "t/b");
        EXPECT_EQ(all[i].qos, 2);
    }
}

TEST(Outbox, ConfirmedValuesNeverComeBackAndTheirSegmentsLeave) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    // The payloads alone come to 3000 * 150 = 450,000 bytes, well under the limit of 1,048,576, so
    // no append here may be refused for lack of room.
    const int kCount = 3000;  // several segments of the smallest outbox
    std::vector<uint64_t> numbers;
    {
        std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000, 1u << 20);
        ASSERT_TRUE(box);
        ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
        std::string payload(150, 'x');
        for (int i = 0; i < kCount; ++i) {
            uint64_t seq = 0;
            ASSERT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, &seq), KAVRO_Error_Success);
            numbers.push_back(seq);
        }
        size_t before = SegmentFiles(folder).size();
        // With only one or two segments the confirmed part might not cover a whole one, and the
        // check further down that files disappear would prove nothing.
        ASSERT_GT(before, 3u);
        // Confirm the first two thirds, out of order within each window.
        std::vector<OutboxRecord> all = ReadAll(*box, 50);
        ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
        // The bound is 3000 * 2 / 3 = 2000. The inner loop confirms 9, 8, ... 0, then 19, 18, ...
        // 10, and so on to 1990, so each index below 2000 is confirmed once, but not in the order
        // of the numbers.
        for (int w = 0; w < kCount * 2 / 3; w += 10) {
            for (int i = 9; i >= 0; --i) {
                box->Confirm(numbers[w + i]);
            }
        }
        box->Confirm(numbers[0]);  // twice: changes nothing
        OutboxCounters counters;
        box->Counters(&counters);
        // 3000 - 2000 = 1000 must be waiting; if the repeated confirmation were counted again,
        // this would show 999.
        EXPECT_EQ(counters.recordsWaiting, static_cast<uint64_t>(kCount - kCount * 2 / 3));
        // Only a decrease is required, because how many values share a segment depends on the
        // record layout and the confirmed part may end inside a segment that has to stay.
        EXPECT_LT(SegmentFiles(folder).size(), before) << "a confirmed segment stays on disk";
    }
    std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000, 1u << 20);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
    std::vector<OutboxRecord> rest = ReadAll(*box, 64);
    ASSERT_EQ(rest.size(), static_cast<size_t>(kCount - kCount * 2 / 3));
    // Indexes 0 to 1999 were confirmed, so the oldest value left is number 2000 of the list. This
    // also shows that confirmations survive the reopen, even for values whose segment is still on
    // disk.
    EXPECT_EQ(rest.front().sequence, numbers[kCount * 2 / 3]);
    for (const OutboxRecord& r : rest) {
        box->Confirm(r.sequence);
    }
    // The old outbox must be gone before the next open. Assigning directly would run OpenOutbox
    // while the old one still holds the folder, and a second outbox on a folder is refused.
    box.reset();
    box = OpenOutbox(folder, 1000, 1u << 20);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
    EXPECT_TRUE(ReadAll(*box, 64).empty());
    EXPECT_EQ(SegmentFiles(folder).size(), 1u) << "only the new segment should be left";
}

TEST(Outbox, AFullOutboxRefusesWithOneWarningAndDropsNothing) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    // Declared before the outbox so that it is destroyed after it and can still take whatever is
    // logged while the outbox closes.
    CapturedLog log;
    std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000, 1u << 20, &log);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
    std::string payload(1000, 'v');
    std::vector<uint64_t> stored;
    KAVRO_Error err = KAVRO_Error_Success;
    // 5000 values of 1000 bytes are almost five times the limit, so the loop must end by a
    // refusal; the bound keeps the test finite if none ever comes.
    for (int i = 0; i < 5000 && err == KAVRO_Error_Success; ++i) {
        uint64_t seq = 0;
        err = box->Append("dev-1", "t", payload.data(), payload.size(), 2, &seq);
        if (err == KAVRO_Error_Success) {
            stored.push_back(seq);
        }
    }
    ASSERT_EQ(err, KAVRO_Error_Busy);
    for (int i = 0; i < 10; ++i) {
        // The sequence pointer may be null when the caller has no use for the number.
        EXPECT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_Busy);
    }
    // There were eleven refusals by now, the one that ended the loop and these ten, but the
    // warning is given only once while the outbox stays full.
    EXPECT_EQ(log.Count("is full"), 1u) << log.All();
    OutboxCounters counters;
    box->Counters(&counters);
    EXPECT_LE(counters.bytesOnDisk, 1u << 20);
    EXPECT_EQ(counters.refusedFull, 11u);
    std::vector<OutboxRecord> all = ReadAll(*box, 100);
    // Exactly the accepted values are there: none was dropped to make room, and none of the
    // refused ones was stored after all.
    ASSERT_EQ(all.size(), stored.size());
    EXPECT_EQ(all.front().sequence, stored.front()) << "the oldest value was dropped";
    // Room comes back once a whole segment is confirmed, and the next fill
    // is told again.
    for (size_t i = 0; i < all.size() / 2; ++i) {
        box->Confirm(all[i].sequence);
    }
    EXPECT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_Success);
    // The append in the condition does the work. The loop ends at the first result other than
    // success, and the log count below shows that this was the outbox filling up again.
    while (box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr) == KAVRO_Error_Success) {
    }
    EXPECT_EQ(log.Count("is full"), 2u) << log.All();
}

TEST(Outbox, ValuesOfAnotherClientIdAreSetAsideNeverHandedOut) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    {
        std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000);
        ASSERT_TRUE(box);
        for (int i = 0; i < 10; ++i) {
            std::string payload = Payload(i);
            // Each value carries the client id it was appended with, and no id is set on this
            // outbox: values 0 to 3 belong to old-id, values 4 to 9 to new-id.
            ASSERT_EQ(box->Append(i < 4 ? "old-id" : "new-id", "t", payload.data(), payload.size(), 2, nullptr),
                      KAVRO_Error_Success);
        }
    }
    CapturedLog log;
    std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000, 64u << 20, &log);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("new-id"), KAVRO_Error_Success);
    std::string later = "later";
    // Appending under an id other than the one set still succeeds, but the value is set aside at
    // once and must not turn up in the read below.
    ASSERT_EQ(box->Append("old-id", "t", later.data(), later.size(), 2, nullptr), KAVRO_Error_Success);
    std::vector<OutboxRecord> all = ReadAll(*box, 3);
    ASSERT_EQ(all.size(), 6u);
    for (size_t i = 0; i < all.size(); ++i) {
        // Values 0 to 3 belong to the other id, so entry 0 must be value 4 and entry 5 value 9.
        EXPECT_EQ(all[i].payload, Payload(static_cast<int>(i) + 4));
    }
    OutboxCounters counters;
    box->Counters(&counters);
    // Four values found at the open plus the one appended later make five. They are counted apart
    // from the six waiting.
    EXPECT_EQ(counters.setAside, 5u);
    EXPECT_EQ(counters.recordsWaiting, 6u);
    // Two messages for five values: the four stored earlier are not reported one by one.
    EXPECT_EQ(log.Count("'old-id' set aside"), 2u) << log.All();
}

TEST(Outbox, OneOutboxPerFolder) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    std::unique_ptr<Outbox> first = OpenOutbox(folder, 1000);
    ASSERT_TRUE(first);
    CapturedLog log;
    std::unique_ptr<Outbox> second;
    // The same options serve both attempts, so the only thing that differs between refusal and
    // success is whether the first outbox still exists.
    kavro::OutboxOptions options = outbox_test::Options(folder, 1000, 64u << 20, &log);
    EXPECT_EQ(Outbox::Open(options, &second), KAVRO_Error_Busy);
    EXPECT_FALSE(second);
    EXPECT_EQ(log.Count("OutboxFolder '" + folder + "': in use by another client"), 1u) << log.All();
    // Destroying the first outbox must release the folder; nothing else is done between the two
    // attempts.
    first.reset();
    EXPECT_EQ(Outbox::Open(options, &second), KAVRO_Error_Success) << "the lock outlived its outbox";
}

// Refusals of the folder itself: each names the key, the folder and why.
TEST(Outbox, AFolderThatCannotBeUsedIsRefusedByName) {
    kavro_test::TempDir dir;
    kavro_test::WriteFile(dir / "file", "x");
    struct Case {
        std::string folder;
        std::string reason;
    } cases[] = {
        {dir / "missing/outbox", "No such file or directory"},  // the parent is not made
        {dir / "file", "Not a directory"},
    };
    for (const Case& c : cases) {
        // A fresh log for each case, so that the counts of one below cannot include a message of
        // the case before.
        CapturedLog log;
        std::unique_ptr<Outbox> box;
        EXPECT_EQ(Outbox::Open(outbox_test::Options(c.folder, 1000, 64u << 20, &log), &box), KAVRO_Error_OutboxWrite)
            << c.folder;
        EXPECT_EQ(log.Count("OutboxFolder '" + c.folder + "'"), 1u) << log.All();
        EXPECT_EQ(log.Count(c.reason), 1u) << log.All();
    }
    // The refused open must not have left the missing parent behind as a side effect.
    EXPECT_FALSE(kavro_test::FileExists(dir / "missing"));
}

TEST(Outbox, EmptyingRemovesEverything) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    std::unique_ptr<Outbox> box = OpenOutbox(folder, 0, 1u << 20);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
    std::string payload(300, 'p');
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 1, nullptr), KAVRO_Error_Success);
    }
    ASSERT_EQ(box->Empty(), KAVRO_Error_Success);
    EXPECT_TRUE(ReadAll(*box, 10).empty());
    // The outbox remains open after emptying and keeps one segment file, into which the append
    // below can go.
    EXPECT_EQ(SegmentFiles(folder).size(), 1u);
    // The number given after emptying is compared only after a reopen: one value with this number
    // proves both that the outbox still stores and that none of the 1000 removed values returns.
    uint64_t after = 0;
    ASSERT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 1, &after), KAVRO_Error_Success);
    box.reset();
    box = OpenOutbox(folder, 0, 1u << 20);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
    std::vector<OutboxRecord> all = ReadAll(*box, 10);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sequence, after);
}

}  // namespace

namespace {

// Damage done to the newest segment between two runs, and what the next open
// must make of it.
TEST(OutboxRecovery, ATornTailIsCutAndACorruptRecordSkippedCountedAndLogged) {
    struct Case {
        const char* name;
        bool tornTail;  // else: a byte of a value in the middle is flipped
    } cases[] = {{"a torn tail", true}, {"a corrupt record in the middle", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavro_test::TempDir dir;
        std::string folder = dir / "outbox";
        {
            std::unique_ptr<Outbox> box = OpenOutbox(folder, 0);
            ASSERT_TRUE(box);
            for (int i = 0; i < 20; ++i) {
                std::string payload = Payload(i);
                ASSERT_EQ(box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr), KAVRO_Error_Success);
            }
        }
        // The outbox was closed at the end of the scope above, so the file can be changed without
        // a writer on it. The last name in the list is taken as the newest segment.
        std::string path = folder + "/" + SegmentFiles(folder).back();
        std::string bytes = kavro_test::ReadFile(path);
        size_t at = bytes.find(Payload(10));
        ASSERT_NE(at, std::string::npos);
        if (c.tornTail) {
            bytes.resize(at + 5);  // value 10 torn, nothing after it
        } else {
            // Flipping one bit always changes the byte but not the file's length, so the records
            // after the damaged one stay where they were and can still be read.
            bytes[at + 3] ^= 0x20;
        }
        kavro_test::WriteFile(path, bytes);
        // The cut removes value 10 and everything behind it, leaving values 0 to 9, which is 10.
        // The flipped bit costs only value 10 itself, leaving 20 - 1 = 19.
        const size_t expected = c.tornTail ? 10 : 19;
        for (int open = 0; open < 2; ++open) {
            CapturedLog log;
            std::unique_ptr<Outbox> box = OpenOutbox(folder, 0, 64u << 20, &log);
            ASSERT_TRUE(box);
            ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
            std::vector<OutboxRecord> all = ReadAll(*box, 8);
            ASSERT_EQ(all.size(), expected);
            for (const OutboxRecord& r : all) {
                EXPECT_NE(r.payload.substr(0, 12), Payload(10).substr(0, 12)) << "the damaged value came back";
            }
            OutboxCounters counters;
            box->Counters(&counters);
            // The torn tail is cut at the first open, so the second finds a
            // clean file; a skipped record is counted at each open.
            EXPECT_EQ(counters.corruptSkipped, c.tornTail ? 0u : 1u) << "open " << open;
            // The condition groups as (tornTail and first open) ? 1 : 0, so the message is
            // expected once for the torn case and not at all for the other.
            EXPECT_EQ(log.Count("cut a torn tail"), c.tornTail && open == 0 ? 1u : 0u) << log.All();
            EXPECT_EQ(log.Count("skipped a corrupt record"), c.tornTail ? 0u : 1u) << log.All();
        }
    }
}

}  // namespace

namespace {

// A segment written by hand with values of chosen ages: the age of the
// oldest waiting value follows the confirmations.
TEST(OutboxCounters, TheOldestWaitingAgeFollowsTheConfirmations) {
    kavro_test::TempDir dir;
    std::string folder = dir / "outbox";
    // The segment is written before any outbox is opened, so the folder has to be made here.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Read once, so that all record times are derived from the same second.
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string bytes;
    kavro::RecordHead head;
    head.type = kavro::RecordType::Start;
    // The segment starts at sequence 1, which matches both the first value below and the number in
    // the file name.
    head.sequence = 1;
    head.time = now - 300;
    std::string body = kavro::StartBody();
    kavro::EncodeRecord(head, body.data(), body.size(), &bytes);
    head.type = kavro::RecordType::Channel;
    head.channel = 0;
    // The channel record ties channel 0 to the client id and topic; it has to come before the
    // values, which refer to it by that number only.
    body = kavro::ChannelBody("dev-1", "t");
    kavro::EncodeRecord(head, body.data(), body.size(), &bytes);
    const uint32_t ages[] = {300, 200, 100};
    for (int i = 0; i < 3; ++i) {
        // The head is reused, so channel 0 set above still applies to each value. The values get
        // sequences 1, 2, 3 and ages of 300, 200 and 100 seconds, oldest first as in a real run.
        head.type = kavro::RecordType::Value;
        head.qos = 2;
        head.sequence = 1 + static_cast<uint64_t>(i);
        head.time = now - ages[i];
        kavro::EncodeRecord(head, "v", 1, &bytes);
    }
    kavro_test::WriteFile(folder + "/" + kavro::SegmentName(1), bytes);

    std::unique_ptr<Outbox> box = OpenOutbox(folder, 1000);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);
    std::vector<OutboxRecord> all = ReadAll(*box, 8);
    ASSERT_EQ(all.size(), 3u);
    // Round i checks the age after i confirmations: 300000, 200000, 100000 ms and finally 0 with
    // nothing waiting. Hence four rounds for three values.
    for (int i = 0; i <= 3; ++i) {
        OutboxCounters counters;
        box->Counters(&counters);
        // The choice also keeps the last round from reading past the end of ages.
        uint64_t expected = i < 3 ? uint64_t(ages[i]) * 1000 : 0;
        // Whole seconds, and the clock may tick between the two readings.
        EXPECT_GE(counters.oldestWaitingAgeMs, expected) << "after " << i << " confirmed";
        EXPECT_LE(counters.oldestWaitingAgeMs, expected + 2000) << "after " << i << " confirmed";
        if (i < 3) {
            box->Confirm(all[i].sequence);
        }
    }
}

}  // namespace
