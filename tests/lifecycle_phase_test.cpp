// SPDX-License-Identifier: MIT
// The lifecycle's transition table, walked pair by pair: every step it lists
// is taken (and traced), every other is refused and changes nothing; and what
// each phase admits of a request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "test_support.h"

namespace {

using kavro::Phase;
using kavro_test::ClientTest;
using kavro_test::FakeConnection;

constexpr Phase kPhases[] = {Phase::Open,
                             Phase::SettingUp,
                             Phase::Draining,
                             Phase::ReplacingForRenewal,
                             Phase::RenewalWaiting,
                             Phase::RenewalConnecting,
                             Phase::ReplacingForSessionEnd,
                             Phase::Ending};
static_assert(sizeof(kPhases) / sizeof(kPhases[0]) == kavro::kPhaseCount, "every phase is walked");

// The steps the lifecycle may take; written out here so that a step added to
// or dropped from the library's table is seen.
const std::set<std::pair<Phase, Phase>> kAllowed = {
    {Phase::Open, Phase::SettingUp},
    {Phase::SettingUp, Phase::Open},
    {Phase::Open, Phase::Draining},
    {Phase::RenewalWaiting, Phase::Draining},
    {Phase::Draining, Phase::Open},
    {Phase::Open, Phase::ReplacingForRenewal},
    {Phase::ReplacingForRenewal, Phase::Open},
    {Phase::ReplacingForRenewal, Phase::RenewalWaiting},
    {Phase::RenewalWaiting, Phase::ReplacingForRenewal},
    {Phase::RenewalWaiting, Phase::Open},
    {Phase::ReplacingForRenewal, Phase::RenewalConnecting},
    {Phase::RenewalConnecting, Phase::Open},
    {Phase::RenewalConnecting, Phase::ReplacingForRenewal},
    {Phase::RenewalConnecting, Phase::Draining},
    {Phase::RenewalConnecting, Phase::Ending},
    {Phase::Open, Phase::ReplacingForSessionEnd},
    {Phase::ReplacingForSessionEnd, Phase::Open},
    {Phase::Open, Phase::Ending},
    {Phase::Draining, Phase::Ending},
    {Phase::RenewalWaiting, Phase::Ending},
};

class LifecyclePhases : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        SetClientId("abc");
    }
    void TearDown() override {
        Force(Phase::Open);
        ClientTest::TearDown();
    }
    // Puts the client in `phase` directly (the test's own seam).
    void Force(Phase phase) {
        kavro::ClientLock lock(client);
        client->state->life.phase = phase;
        client->state->life.owner = std::thread::id();
    }
    Phase Now() {
        return kavro::Locked(client, [&] { return client->state->life.phase; });
    }
};

TEST_F(LifecyclePhases, EveryPairIsTakenOrRefusedAsTheTableSays) {
    for (Phase from : kPhases) {
        for (Phase to : kPhases) {
            Force(from);
            const bool allowed = kAllowed.count({from, to}) == 1;
            EXPECT_EQ(kavro::PhaseStepReason(from, to) != nullptr, allowed)
                << kavro::PhaseName(from) << " -> " << kavro::PhaseName(to);
            bool taken = kavro::Locked(client, [&] { return kavro::SetPhaseLocked(client, to); });
            EXPECT_EQ(taken, allowed) << kavro::PhaseName(from) << " -> " << kavro::PhaseName(to);
            EXPECT_EQ(Now(), allowed ? to : from) << kavro::PhaseName(from) << " -> " << kavro::PhaseName(to);
            if (allowed) {
                std::string trace = kavro::Locked(client, [&] { return kavro::PhaseTraceLocked(client); });
                std::string last = std::string(kavro::PhaseName(from)) + " -> " + kavro::PhaseName(to);
                EXPECT_EQ(trace.substr(trace.size() - last.size()), last) << trace;
                // The step names the phase's owner: the thread that took it,
                // except where no thread runs the phase.
                const bool ownerless = to == Phase::Open || to == Phase::Ending || to == Phase::RenewalWaiting ||
                                       to == Phase::RenewalConnecting;
                EXPECT_EQ(kavro::Locked(client, [&] { return kavro::OwnsPhaseLocked(client); }), !ownerless)
                    << kavro::PhaseName(from) << " -> " << kavro::PhaseName(to);
            }
        }
    }
}

TEST_F(LifecyclePhases, TheTraceKeepsTheLastSteps) {
    for (int i = 0; i < 10; ++i) {
        kavro::Locked(client, [&] { return kavro::SetPhaseLocked(client, i % 2 ? Phase::Open : Phase::Draining); });
    }
    std::string trace = kavro::Locked(client, [&] { return kavro::PhaseTraceLocked(client); });
    EXPECT_EQ(trace, "Open -> Draining -> Open -> Draining -> Open -> Draining -> Open -> Draining -> Open");
}

// Every step is a debug line, written by the thread that took it once it
// lets the lock go; a thread that takes the lock meanwhile (here while the
// stepping thread waits on the client's condition) writes none of it.
struct StepLines {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> lines;
    static inline StepLines* current = nullptr;
    static void Capture(KAVRO_Client*, const char* line, void*) {
        StepLines* self = current;
        if (line != nullptr && std::string(line).rfind("Lifecycle: ", 0) == 0) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->lines.emplace_back(line, std::this_thread::get_id());
        }
    }
};

TEST_F(LifecyclePhases, EachStepIsWrittenByTheThreadThatTookIt) {
    StepLines seen;
    StepLines::current = &seen;
    KAVRO_LogCallbackSet(client, StepLines::Capture);
    std::promise<void> stepped;
    bool letGo = false;
    std::thread stepper([&] {
        kavro::ClientLock lock(client);
        ASSERT_TRUE(kavro::SetPhaseLocked(client, Phase::Draining));
        stepped.set_value();
        client->state->changed.wait(lock.held(), [&] { return letGo; });
    });
    const std::thread::id stepperId = stepper.get_id();
    ASSERT_EQ(stepped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    {
        kavro::ClientLock lock(client);
        letGo = true;
        client->state->changed.notify_all();
    }
    stepper.join();
    KAVRO_LogCallbackSet(client, nullptr);
    StepLines::current = nullptr;
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.lines.size(), 1u);
    EXPECT_EQ(seen.lines[0].first, "Lifecycle: Open -> Draining (KAVRO_Disconnect waits for what is held and closes)");
    EXPECT_EQ(seen.lines[0].second, stepperId) << "another thread wrote the step";
}

// A request on a main connection that is up, in each phase.
TEST_F(LifecyclePhases, WhatEachPhaseAdmits) {
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    FakeConnection* c = mqtt.LastWithId("abc");
    ASSERT_NE(c, nullptr);
    c->FireConnect(0);
    c->FireSubscribe(1);
    const struct {
        Phase phase;
        KAVRO_Error result;
    } cases[] = {
        {Phase::Open, KAVRO_Error_Success},
        {Phase::SettingUp, KAVRO_Error_Success},
        {Phase::Draining, KAVRO_Error_NoConnectionToServer},
        {Phase::ReplacingForRenewal, KAVRO_Error_Busy},
        {Phase::RenewalWaiting, KAVRO_Error_Busy},
        {Phase::RenewalConnecting, KAVRO_Error_Success},
        {Phase::ReplacingForSessionEnd, KAVRO_Error_Busy},
        {Phase::Ending, KAVRO_Error_NoConnectionToServer},
    };
    for (const auto& k : cases) {
        Force(k.phase);
        size_t published = c->Publishes().size();
        EXPECT_EQ(KAVRO_CheckConnection(client), k.result) << kavro::PhaseName(k.phase);
        EXPECT_EQ(c->Publishes().size(), published + (k.result == KAVRO_Error_Success ? 1 : 0))
            << kavro::PhaseName(k.phase);
    }
}

}  // namespace
