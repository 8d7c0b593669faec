#include "flows/deprovisioning.h"

#include <string.h>

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "credentials/certificate_store.h"
#include "flows/expiry_monitor.h"
#include "flows/renewal.h"
#include "protocol/publish.h"
#include "transport/delivery.h"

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
    // must not bring them back.
    StopCertificateCheckingThread(client);
    DropPendingRenewal(client);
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
    {
        kavro::ClientLock lock(client);
        client->OnDeprovisionClient = OnDeprovisionClient;
    }
    // Without a main table the next connection installs the handler.
    kavro::SetPublishHandler(client, OnDeprovisionClient != nullptr);
    return KAVRO_Error_Success;
}
