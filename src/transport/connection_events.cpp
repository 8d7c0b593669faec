// SPDX-License-Identifier: MIT
#include "transport/connection_events.h"

#include "core/client_record.h"
#include "core/lifecycle_operations.h"
#include "core/log.h"
#include "core/string_utils.h"
#include "transport/connection_profile.h"
#include "transport/mqtt_results.h"
#include "transport/outbox_feed.h"
#include "transport/table_lifetime.h"

namespace kavro::connection {

namespace {

// Whether `mosq` is the MQTT client object of the main table in place: the
// events of a table that a replacement or a disconnection has ended are no
// news for the device program. Call under ClientLock.
bool IsCurrentMainLocked(KAVRO_Client* client, struct mosquitto* mosq) {
    return client->mosq != nullptr && client->mosq->mosq == static_cast<void*>(mosq);
}

// An outcome of the main connection: its first goes where the connection's
// maker said (see kavro::FirstReport), every later one to OnConnect.
void ReportMain(KAVRO_Client* client, KAVRO_Error err) {
    kavro::FirstReport to = kavro::FirstReport::Device;
    {
        kavro::ClientLock lock(client);
        to = client->state->main.firstReport;
        client->state->main.firstReport = kavro::FirstReport::Device;
        // The renewal's phase ends with its outcome. When the outcome comes
        // before the replacement has returned, its owner ends the phase.
        if (to == kavro::FirstReport::Renewal) {
            (void)kavro::EndRenewalReportLocked(client);
        }
    }
    if (to == kavro::FirstReport::Renewal) {
        kavro::TellRenewal(client, err);
    } else if (to != kavro::FirstReport::Silent || err != KAVRO_Error_Success) {
        kavro::ReportTo(client, &KAVRO_ClientTag::OnConnect, err);
    }
}

void ReportOutcome(KAVRO_Client* client, const Profile& profile, KAVRO_Error err) {
    if (profile.mainConnection) {
        ReportMain(client, err);
    } else {
        kavro::ReportTo(client, profile.report, err);
    }
}

// One failed attempt: logged each time, told when its cause differs from the
// one told last. Once the certificate has come, the provisioning connection
// has nothing left to tell the device program about.
void ReportFailedAttempt(KAVRO_Client* client, const Profile& profile, KAVRO_Error cause, const char* why) {
    bool tell = false;
    {
        kavro::ClientLock lock(client);
        KAVRO_Error& told = LinkOf(client, profile).failureTold;
        tell = told != cause && (profile.mainConnection || client->provisionCert != nullptr);
        told = cause;
    }
    if (profile.mainConnection) {
        kavro::CountFailedAttempt(client->state->counters, cause);
    }
    kavro::LogFormatted(client, KAVRO_LogLevel_Error, "%s: attempt failed: %s",
                        profile.mainConnection ? "Connect" : "ProvisionClient", why);
    if (tell) {
        ReportOutcome(client, profile, cause);
    }
}

// Runs on every (re)connection: without the subscription no reply could
// arrive. The main connection's success is reported once the broker confirms
// the subscription (SubscribeCallback); a subscription refused at once would
// otherwise never be reported.
void ConnectCallback(const Profile& profile, struct mosquitto* mosq, void* obj, int result) {
    if (mosq == nullptr || obj == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    if (profile.mainConnection && !kavro::Locked(client, [&] { return IsCurrentMainLocked(client, mosq); })) {
        return;  // a table that has been replaced
    }
    if (result != 0) {
        kavro::UniqueText why =
            kavro::Format("the broker refused the connection (%d: %s)", result, mosquitto_connack_string(result));
        ReportFailedAttempt(client, profile, kavro::RefusalToError(result),
                            why ? why.get() : "the broker refused the connection");
        return;
    }
    {
        kavro::ClientLock lock(client);
        // A connection stopped meanwhile is not brought back by its late handler.
        if (!kavro::SetLinkStateLocked(client, profile.link, LinkState::Connected)) {
            return;
        }
        // Accepted: the next failure is news again.
        LinkOf(client, profile).failureTold = KAVRO_Error_Success;
    }
    kavro::UniqueText filter = profile.filter(client);
    if (!filter) {
        ReportOutcome(client, profile, KAVRO_Error_NoMemory);
        LogMessage(client, KAVRO_LogLevel_Error, "ConnectCallback: No Memory");
        return;
    }
    int subscribed = MOSQ_ERR_NO_CONN;
    {
        kavro::TableUse table(client, profile.table);
        if (table.get() == nullptr && !profile.mainConnection) {
            return;  // the connection has been ended meanwhile
        }
        if (table.get() != nullptr) {
            subscribed = table.get()->mosquittoSubscribeFunction(table.get(), nullptr, filter.get(), 2);
        }
    }
    // The outbox's waiting records go out from here on, oldest first (after
    // the subscription, so that their replies find it).
    if (profile.mainConnection) {
        kavro::FeedOutbox(client);
    }
    if (subscribed != MOSQ_ERR_SUCCESS) {
        ReportOutcome(client, profile, kavro::SubscribeResultToError(subscribed));
        return;
    }
    // A request published before a connection loss may never have reached
    // the agent, so the provisioning exchange sends it again.
    if (!profile.mainConnection && client->state->handlers.provisioningSubscribed != nullptr) {
        client->state->handlers.provisioningSubscribed(client);
    }
}

// A line of the MQTT library keeps its level; its trace (debug, the
// subscription lines, whatever a later version adds) is debug.
KAVRO_LogLevel LevelOf(int mosquittoLevel) {
    if (mosquittoLevel & MOSQ_LOG_ERR) {
        return KAVRO_LogLevel_Error;
    }
    if (mosquittoLevel & MOSQ_LOG_WARNING) {
        return KAVRO_LogLevel_Warning;
    }
    if (mosquittoLevel & (MOSQ_LOG_NOTICE | MOSQ_LOG_INFO)) {
        return KAVRO_LogLevel_Info;
    }
    return KAVRO_LogLevel_Debug;
}

}  // namespace

void MainConnectCallback(struct mosquitto* mosq, void* obj, int result) { ConnectCallback(kMain, mosq, obj, result); }
void ProvisioningConnectCallback(struct mosquitto* mosq, void* obj, int result) {
    ConnectCallback(kProvisioning, mosq, obj, result);
}

void SubscribeCallback(struct mosquitto* mosq, void* obj, int, int qos_count, const int* grantedQos) {
    if (obj == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    if (!kavro::Locked(client, [&] {
            return IsCurrentMainLocked(client, mosq) &&
                   kavro::LinkStateLocked(client, Link::Main) == LinkState::Connected;
        })) {
        return;  // a table that has been replaced or stopped
    }
    // A broker that refuses the filter grants 128 for it: without the
    // subscription no reply would ever arrive, so that is no success.
    KAVRO_Error err = KAVRO_Error_Success;
    for (int i = 0; grantedQos != nullptr && i < qos_count; ++i) {
        if (grantedQos[i] >= 128) {
            err = KAVRO_Error_ConnectionFailed;
        }
    }
    ReportMain(client, err);
}

// Only a loss of the main table in place is the device program's news. A
// disconnection that was asked for (KAVRO_Disconnect, a replacement, the
// deletion) is told by the call that asked for it, if at all.
void DisconnectCallback(struct mosquitto* mosq, void* obj, int result) {
    if (obj == nullptr || result == 0) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    {
        kavro::ClientLock lock(client);
        if (!IsCurrentMainLocked(client, mosq) || !kavro::SetLinkStateLocked(client, Link::Main, LinkState::Lost)) {
            return;
        }
    }
    kavro::OutboxTableLost(client);
    kavro::ReportTo(client, &KAVRO_ClientTag::OnDisconnect, KAVRO_Error_UnexpectedDisconnect);
}

void LogCallback(struct mosquitto*, void* obj, int level, const char* str) {
    if (obj == nullptr || str == nullptr) {
        return;
    }
    LogMessage(static_cast<KAVRO_Client*>(obj), LevelOf(level), str);
}

}  // namespace kavro::connection

namespace kavro {

using connection::kMain;
using connection::kProvisioning;
using connection::Profile;

void AttemptFailed(KAVRO_Client* client, struct mosquitto* mosq, KAVRO_Error cause, const char* why) {
    if (client == nullptr || mosq == nullptr || why == nullptr) {
        return;
    }
    const Profile* profile = nullptr;
    {
        ClientLock lock(client);
        for (const Profile* candidate : {&kMain, &kProvisioning}) {
            const MosquittoInterface* table = client->*candidate->table;
            if (table != nullptr && table->mosq == mosq) {
                profile = candidate;
            }
        }
    }
    if (profile != nullptr) {
        connection::ReportFailedAttempt(client, *profile, cause, why);
    }
}

}  // namespace kavro
