// SPDX-License-Identifier: MIT
// The lifecycle's transition table, walked pair by pair: every step it lists
// is taken (and traced), every other is refused and changes nothing; and what
// each phase admits of a request.
#include <gtest/gtest.h>

#include <set>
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
