// SPDX-License-Identifier: MIT
// KAVRO_GetStats over the recording table: each counter moves with its event
// and with nothing else, and the record is filled up to the caller's size.
#include <gtest/gtest.h>
#include <time.h>

#include <string.h>

#include <functional>

#include "test_support.h"

namespace {

using kavro_test::ClientTest;
using kavro_test::FakeConnection;

// Runs each test against a client with the id "abc" and a queue limit of 2, small enough that a
// third unconfirmed push is refused. Now() is the one way the event test reads the counters, so
// each reading also checks the call's result and the reported size.
class Stats : public ClientTest {
protected:
    std::string Config() override {
        return kavro_test::DefaultConfig(dir) + "MqttQueueLimit 2\nMqttDisconnectTimeout 0\n";
    }
    // The base set-up comes first. The id must stay the one the event test passes to LastWithId,
    // or that lookup finds no connection.
    void SetUp() override {
        ClientTest::SetUp();
        SetClientId("abc");
    }
    KAVRO_Stats Now() {
        KAVRO_Stats stats;
        // Poison rather than zeros: a field the call leaves unwritten then reads as 0xABAB..., not
        // as a counter that happens to be 0.
        memset(&stats, 0xAB, sizeof stats);
        // EXPECT, since ASSERT needs a function returning void; after a failure the record is
        // still returned.
        EXPECT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
        EXPECT_EQ(stats.size, sizeof stats);
        return stats;
    }
};

// The counters that the steps below move, as one comparable row.
struct Row {
    // lastFailureTime is left out because it depends on the clock; the event test checks it by
    // range instead.
    int32_t linkState;
    uint64_t made, losses, failed;
    // Keeps the latest failure: a later accepted connection, loss or disconnect does not reset it.
    int32_t lastFailure;
    uint64_t accepted, confirmed, busy, held;
    bool operator==(const Row& o) const {
        return linkState == o.linkState && made == o.made && losses == o.losses && failed == o.failed &&
               lastFailure == o.lastFailure && accepted == o.accepted && confirmed == o.confirmed && busy == o.busy &&
               held == o.held;
    }
};
// Lets a failed comparison print named values instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << "{link " << r.linkState << ", made " << r.made << ", losses " << r.losses << ", failed " << r.failed
               << ", last " << r.lastFailure << ", accepted " << r.accepted << ", confirmed " << r.confirmed
               << ", busy " << r.busy << ", held " << r.held << "}";
}
Row RowOf(const KAVRO_Stats& s) {
    // Filled by position, so the order here must follow the declaration order in Row.
    return {s.linkState, s.connectionsMade, s.connectionLosses, s.failedAttempts, s.lastFailureCode,
            s.accepted,  s.confirmed,       s.refusedBusy,      s.heldInMemory};
}

TEST_F(Stats, EachCounterMovesWithItsEvent) {
    // The parentheses around Row keep the macro from splitting its arguments at the commas inside
    // the braces.
    ASSERT_EQ(RowOf(Now()), (Row{KAVRO_LinkState_Idle, 0, 0, 0, KAVRO_Error_Success, 0, 0, 0, 0}));
    EXPECT_EQ(Now().lastFailureTime, 0);
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    FakeConnection* c = mqtt.LastWithId("abc");
    ASSERT_NE(c, nullptr);
    auto push = [&] { return KAVRO_ReportClientError(client, 1, "counted"); };
    // The steps build on each other: each row is the running total after its action, so moving or
    // inserting a step changes the rows after it. For example, 3 accepted less 1 confirmed leaves
    // 2 held before the disconnect, which empties the queue without raising confirmed.
    const struct {
        const char* step;
        std::function<void()> act;
        Row after;
    } steps[] = {
        {"connecting", [] {}, {KAVRO_LinkState_Connecting, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"refused by the broker (not authorised)",
         [&] { c->FireConnect(5); },
         {KAVRO_LinkState_Connecting, 0, 0, 1, KAVRO_Error_Unknown, 0, 0, 0, 0}},
        {"unreachable",
         [&] { client->state->handlers.attemptFailed(client, c->Handle(), KAVRO_Error_ServerUnavailable, "refused"); },
         {KAVRO_LinkState_Connecting, 0, 0, 2, KAVRO_Error_ServerUnavailable, 0, 0, 0, 0}},
        {"accepted",
         [&] { c->FireConnect(0); },
         {KAVRO_LinkState_Connected, 1, 0, 2, KAVRO_Error_ServerUnavailable, 0, 0, 0, 0}},
        {"two pushes held",
         [&] {
             EXPECT_EQ(push(), KAVRO_Error_Success);
             EXPECT_EQ(push(), KAVRO_Error_Success);
         },
         {KAVRO_LinkState_Connected, 1, 0, 2, KAVRO_Error_ServerUnavailable, 2, 0, 0, 2}},
        {"a third is past the queue",
         [&] { EXPECT_EQ(push(), KAVRO_Error_Busy); },
         {KAVRO_LinkState_Connected, 1, 0, 2, KAVRO_Error_ServerUnavailable, 2, 0, 1, 2}},
        {"one confirmed",
         [&] { c->FirePublish(1); },
         {KAVRO_LinkState_Connected, 1, 0, 2, KAVRO_Error_ServerUnavailable, 2, 1, 1, 1}},
        {"lost",
         [&] { c->FireDisconnect(7); },
         {KAVRO_LinkState_Lost, 1, 1, 2, KAVRO_Error_ServerUnavailable, 2, 1, 1, 1}},
        {"a push while lost is held",
         [&] { EXPECT_EQ(push(), KAVRO_Error_Success); },
         {KAVRO_LinkState_Lost, 1, 1, 2, KAVRO_Error_ServerUnavailable, 3, 1, 1, 2}},
        {"back",
         [&] { c->FireConnect(0); },
         {KAVRO_LinkState_Connected, 2, 1, 2, KAVRO_Error_ServerUnavailable, 3, 1, 1, 2}},
        {"a confirmation of no table in place counts nothing",
         [&] { PublishCallback(nullptr, client, 9); },
         {KAVRO_LinkState_Connected, 2, 1, 2, KAVRO_Error_ServerUnavailable, 3, 1, 1, 2}},
        {"disconnected",
         [&] { EXPECT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success); },
         {KAVRO_LinkState_Idle, 2, 1, 2, KAVRO_Error_ServerUnavailable, 3, 1, 1, 0}},
    };
    // Taken before the steps run, because the failures happen inside the loop.
    time_t start = time(nullptr);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        // Compares the whole row, so a counter that moves with the wrong event fails here too.
        EXPECT_EQ(RowOf(Now()), s.after);
    }
    // Both bounds are inclusive, as a failure may fall in the same second as either reading.
    EXPECT_GE(Now().lastFailureTime, static_cast<int64_t>(start));
    EXPECT_LE(Now().lastFailureTime, static_cast<int64_t>(time(nullptr)));
}

// A program built against an older, shorter record gets that much and no
// byte more; the size field tells how much was filled.
TEST_F(Stats, TheRecordIsFilledUpToTheCallersSize) {
    // Just the size field, a cut right before failedAttempts, the exact record, and a caller whose
    // record is 64 bytes longer.
    const size_t sizes[] = {sizeof(uint32_t), offsetof(KAVRO_Stats, failedAttempts), sizeof(KAVRO_Stats),
                            sizeof(KAVRO_Stats) + 64};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // Leaves 64 bytes beyond even the largest size passed, so an overrun shows in the buffer.
        unsigned char buffer[sizeof(KAVRO_Stats) + 128];
        memset(buffer, 0xAB, sizeof buffer);
        ASSERT_EQ(KAVRO_GetStats(client, reinterpret_cast<KAVRO_Stats*>(buffer), size), KAVRO_Error_Success);
        uint32_t filled = 0;
        memcpy(&filled, buffer, sizeof filled);
        // The smaller of the two sizes: 4 stays 4, while sizeof(KAVRO_Stats) + 64 is cut to
        // sizeof(KAVRO_Stats).
        size_t expected = size < sizeof(KAVRO_Stats) ? size : sizeof(KAVRO_Stats);
        EXPECT_EQ(filled, expected);
        // Starts at the filled length, not at the caller's size, so the 64 extra bytes of the
        // longest case must also stay untouched.
        for (size_t i = expected; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 0xAB) << "byte " << i << " past the size was written";
        }
    }
    KAVRO_Stats stats;
    EXPECT_EQ(KAVRO_GetStats(nullptr, &stats, sizeof stats), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_GetStats(client, nullptr, sizeof stats), KAVRO_Error_InvalidArguments);
    // One byte too few for the size field itself; the 4 bytes accepted above are the minimum.
    EXPECT_EQ(KAVRO_GetStats(client, &stats, sizeof(uint32_t) - 1), KAVRO_Error_InvalidArguments);
}

}  // namespace
