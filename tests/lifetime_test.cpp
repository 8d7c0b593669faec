// SPDX-License-Identifier: MIT
// Lifetime and re-entry: an exported call made from inside a callback, or on
// a thread of the library, works or returns a code; the client is never used
// after it has been freed, and nothing recurses.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <functional>
#include <string>
#include <vector>

#include "provisioning_fixture.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::ProvisioningTest;

class Lifetime : public ProvisioningTest {
protected:
    void SetUp() override {
        ProvisioningTest::SetUp();
        ASSERT_EQ(KAVRO_LogCallbackSet(client, OnLog), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_ConnectCallbackSet(client, OnConnect), KAVRO_Error_Success);
    }

    static Lifetime* Of(void* parameter) { return static_cast<Lifetime*>(parameter); }
    static void OnLog(KAVRO_Client*, const char* line, void* parameter) {
        Lifetime* self = Of(parameter);
        self->logs.Add(line != nullptr ? line : "(null)");
        if (self->onLog) {
            self->onLog(line != nullptr ? line : "");
        }
    }
    static void OnConnect(KAVRO_Client*, void* parameter, KAVRO_Error err) {
        Lifetime* self = Of(parameter);
        self->events.Add("OnConnect " + std::to_string(err));
        if (self->onConnect) {
            self->onConnect(err);
        }
    }

    // A main connection of the client "device-1", confirmed.
    FakeConnection* Connected() {
        SetClientId("device-1");
        EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
        FakeConnection* c = mqtt.LastWithId("device-1");
        EXPECT_NE(c, nullptr);
        if (c != nullptr) {
            c->FireConnect(0);  // the broker accepted it
        }
        return c;
    }

    bool Logged(const std::string& prefix) {
        for (const auto& line : Logs()) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::function<void(const std::string&)> onLog;
    std::function<void(KAVRO_Error)> onConnect;
};

// --- KAVRO_DeleteClient inside a callback -------------------------------------
//
// A callback runs below library code that goes on using the client once it
// returns; deletion is refused there, and the client stays whole for the
// device program's own thread to delete.

TEST_F(Lifetime, DeleteInsideOnConnectIsRefusedAndTheConnectionGoesOn) {
    FakeConnection* c = Connected();
    KAVRO_Error deleted = KAVRO_Error_Unknown;
    onConnect = [&](KAVRO_Error) { deleted = KAVRO_DeleteClient(client); };
    ASSERT_TRUE(c->FireConnect(0));
    ASSERT_TRUE(c->FireSubscribe(1));
    EXPECT_EQ(deleted, KAVRO_Error_Busy);
    EXPECT_TRUE(Logged("KAVRO_DeleteClient: ")) << "no log line tells why";
    // The network thread goes on with the client.
    onConnect = nullptr;
    ASSERT_TRUE(c->FireDisconnect(7));
    EXPECT_TRUE(c->FireConnect(0));
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-1");
}

TEST_F(Lifetime, DeleteInsideOnProvisionClientIsRefused) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    KAVRO_Error deleted = KAVRO_Error_Unknown;
    onProvision = [&](KAVRO_Error) { deleted = KAVRO_DeleteClient(client); };
    ASSERT_TRUE(c->FireMessage("/certBack/" + PendingDigest(), CertificateForKeyOnDisk("device-17")));
    EXPECT_EQ(deleted, KAVRO_Error_Busy);
    EXPECT_TRUE(Logged("KAVRO_DeleteClient: "));
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
    EXPECT_TRUE(c->FireConnect(0));
}

// OnLog runs inside every call that logs, on the device program's own thread
// too; the call goes on after it. A log callback that deletes on every line
// must not recurse through the refusal's own line either.
TEST_F(Lifetime, DeleteInsideOnLogIsRefusedOnTheCallersThread) {
    SetClientId("device-1");
    std::vector<KAVRO_Error> deleted;
    onLog = [&](const std::string&) {
        if (deleted.size() < 8) {
            deleted.push_back(KAVRO_DeleteClient(client));
        }
    };
    EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    onLog = nullptr;
    ASSERT_FALSE(deleted.empty());
    EXPECT_EQ(deleted, std::vector<KAVRO_Error>(deleted.size(), KAVRO_Error_Busy));
    EXPECT_LT(deleted.size(), 8u) << "the refusal's log line called OnLog again and again";
    EXPECT_TRUE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
}

// --- KAVRO_ProvisionClient inside OnProvisionClient ------------------------------

// The "already provisioned" report comes on the calling thread; a call made
// from inside it is told the same, once, without a further callback.
TEST_F(Lifetime, ProvisionInsideTheAlreadyProvisionedReportDoesNotRecurse) {
    WriteAuthority();
    WriteCredentials("device-17");
    int depth = 0;
    std::vector<KAVRO_Error> nested;
    onProvision = [&](KAVRO_Error) {
        if (++depth > 4) {
            return;  // the library recursed; stop it here
        }
        nested.push_back(KAVRO_ProvisionClient(client));
    };
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{Event(KAVRO_Error_AlreadyProvisioned)}));
    EXPECT_EQ(nested, (std::vector<KAVRO_Error>{KAVRO_Error_AlreadyProvisioned}));
    EXPECT_TRUE(Logged("KAVRO_ProvisionClient: "));
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
}

// A device program that calls KAVRO_ProvisionClient again when told that
// provisioning succeeded, on the provisioning connection's thread.
TEST_F(Lifetime, ProvisionInsideTheSuccessReportDoesNotRecurse) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    int depth = 0;
    std::vector<KAVRO_Error> nested;
    onProvision = [&](KAVRO_Error) {
        if (++depth > 4) {
            return;
        }
        nested.push_back(KAVRO_ProvisionClient(client));
    };
    ASSERT_TRUE(c->FireMessage("/certBack/" + PendingDigest(), CertificateForKeyOnDisk("device-17")));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{Event(KAVRO_Error_Success)}));
    EXPECT_EQ(nested, (std::vector<KAVRO_Error>{KAVRO_Error_AlreadyProvisioned}));
    EXPECT_TRUE(StoredPairMatches());
}

// --- the deprovisioning's message id belongs to its connection --------------------

class DeprovisioningId : public Lifetime {
protected:
    void SetUp() override {
        Lifetime::SetUp();
        WriteAuthority();
        WriteCredentials("device-1");
        ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    }
    static void OnDeprovision(KAVRO_Client*, void* parameter) {
        static_cast<DeprovisioningId*>(parameter)->events.Add("OnDeprovisionClient");
    }

    // The id that the last publish on `c` was given.
    static int LastMid(FakeConnection* c) {
        auto publishes = c->Publishes();
        EXPECT_FALSE(publishes.empty());
        return publishes.empty() ? 0 : publishes.back().mid;
    }
    void ExpectCredentialsKept() {
        EXPECT_EQ(events.CountOf("OnDeprovisionClient"), 0u) << "deprovisioning completed";
        EXPECT_TRUE(kavro_test::FileExists(dir / "certs/priv_key.key")) << "the key was deleted";
        EXPECT_TRUE(kavro_test::FileExists(dir / "certs/cert.crt")) << "the certificate was deleted";
    }
};

// The MQTT library numbers a message it then refuses; that number completes
// nothing, on that connection or on the next.
TEST_F(DeprovisioningId, ARefusedPublishLeavesNoIdBehind) {
    FakeConnection* first = Connected();
    first->SetResult(Op::Publish, MOSQ_ERR_NOMEM);
    EXPECT_NE(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    const int mid = LastMid(first);
    ASSERT_NE(mid, 0);
    EXPECT_TRUE(first->FirePublish(mid));
    ExpectCredentialsKept();
}

// A new connection numbers its messages from 1 again: the delivery of its own
// message with the old number is not the deprovisioning's.
TEST_F(DeprovisioningId, AnIdOfARetiredConnectionCompletesNothingOnTheNext) {
    FakeConnection* first = Connected();
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    const int mid = LastMid(first);
    ASSERT_NE(mid, 0);
    first->FireDisconnect(MOSQ_ERR_CONN_LOST);  // nothing to wait for at the disconnection
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    FakeConnection* second = mqtt.LastWithId("device-1");
    ASSERT_NE(second, first);
    second->FireConnect(0);
    EXPECT_TRUE(second->FirePublish(mid));
    ExpectCredentialsKept();
    // Sent again on the new connection, its own delivery completes it.
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    EXPECT_TRUE(second->FirePublish(LastMid(second)));
    EXPECT_EQ(events.CountOf("OnDeprovisionClient"), 1u);
    EXPECT_FALSE(kavro_test::FileExists(dir / "certs/priv_key.key"));
}

// --- KAVRO_GetClientId ------------------------------------------------------------

// Another thread may hold the text: a repeated provisioning that finds the
// same id leaves it in place.
TEST_F(Lifetime, TheClientIdTextStaysValidWhileTheIdIsTheSame) {
    WriteAuthority();
    WriteCredentials("device-17");
    ASSERT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    const char* id = KAVRO_GetClientId(client);
    ASSERT_STREQ(id, "device-17");
    ASSERT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    EXPECT_STREQ(id, "device-17");
    EXPECT_EQ(KAVRO_GetClientId(client), id);
    // A new id is a new text.
    WriteCredentials("device-18");
    ASSERT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-18");
}

}  // namespace
