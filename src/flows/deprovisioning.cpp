// SPDX-License-Identifier: MIT
#include "flows/deprovisioning.h"

#include <string.h>

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "credentials/certificate_store.h"
#include "flows/expiry_monitor.h"
#include "flows/renewal.h"
#include "protocol/publish.h"
#include "transport/connection.h"
#include "transport/delivery.h"
#include "transport/outbox_feed.h"

namespace {

constexpr char kEmptyBody[] = "{}";

}  // namespace

namespace kavro {

void CompleteDeprovisioning(KAVRO_Client* client) {
    KAVRO_OnDeprovisionClient onDeprovisionClient = nullptr;
    void* callbackParameter = nullptr;
    {
        ClientLock lock(client);
        onDeprovisionClient = client->OnDeprovisionClient;
        callbackParameter = client->callbackParameter;
    }
    // Before the files it reads go; a renewal's certificate arriving later
    // must not bring them back, nor a waiting renewal put its files in place.
    StopCertificateChecks(client, WaitingRenewalAtStop::Leave);
    DropPendingRenewal(client);
    // The values waiting in the outbox belong to the identity the agent has
    // deleted: none of them may go out, on this connection or a later one.
    EmptyOutbox(client);
    // The main connection keeps its session at the broker across connections;
    // a device that is gone leaves none (nothing queued for it, no state
    // that a device given the same id later would inherit). The clean
    // connection that ends it reads the certificate, so it comes before the
    // files go.
    (void)EndSession(client);
    DeleteCertificates(client);
    if (onDeprovisionClient != nullptr) {
        onDeprovisionClient(client, callbackParameter);
    }
}

}  // namespace kavro

KAVRO_Error KAVRO_DeprovisionClient(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText topic;
    KAVRO_Error err = kavro::FormatClientTopic(client, &topic, "/%s/%s/delete");
    if (err != KAVRO_Error_Success) {
        return err;
    }
    // Unlike other requests, not held for a reconnection: its completion
    // deletes the credentials, and after a broker's restart the device may
    // be back before the agent has subscribed again, so that the broker
    // confirms a message that reached nobody. Asked for on a connection that
    // is up, it goes to an agent that is there.
    if (kavro::Locked(
            client, [&] { return kavro::LinkStateLocked(client, kavro::Link::Main) != kavro::LinkState::Connected; })) {
        return KAVRO_Error_NoConnectionToServer;
    }
    // Only a message that the main connection accepted is awaited, under the
    // id that connection gave it; anything else leaves an earlier awaited id
    // as it was.
    int mid = 0;
    bool onMain = false;
    MosquittoInterface* table = nullptr;
    const int length = static_cast<int>(strlen(kEmptyBody));
    kavro::BeginAwaitedPublish(client);
    err = kavro::PublishToAgent(client, topic.get(), kEmptyBody, length, &mid, &onMain, &table);
    bool delivered = kavro::EndAwaitedPublish(client, mid, err == KAVRO_Error_Success && onMain, table);
    // Logged once the id is in place: the log callback is the device
    // program's and may take its time.
    kavro::LogSent(client, kEmptyBody, length, onMain);
    if (delivered) {
        kavro::CallbackScope scope(client, kavro::CallbackScope::Handler);
        kavro::CompleteDeprovisioning(client);
    }
    return err;
}

KAVRO_Error KAVRO_DeprovisionClientCallbackSet(KAVRO_Client* client, KAVRO_OnDeprovisionClient OnDeprovisionClient) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // Every main table has the publish handler; it completes a deprovisioning
    // only while this callback is set.
    kavro::ClientLock lock(client);
    client->OnDeprovisionClient = OnDeprovisionClient;
    return KAVRO_Error_Success;
}
