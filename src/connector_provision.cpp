// The provisioning exchange: a connection on the provisioning port that
// publishes the certificate request and receives the client certificate.
#include "connector_provision.h"

void ProvisionDisconnect(KAVRO_Client* client) {
    if (client == nullptr) {
        return;
    }
    kavro::TableUse table = [&] {
        kavro::ClientLock lock(client);
        MosquittoInterface* running = client->provisionLoopStarted ? client->mosqProvision : nullptr;
        client->provisionLoopStarted = 0;
        return kavro::TableUse(client, running, kavro::TableUse::Locked{});
    }();
    MosquittoInterface* t = table.get();
    if (t == nullptr) {
        return;
    }
    int result = t->mosquittoDisconnectFunction(t);
    if (result == MOSQ_ERR_INVAL || result == MOSQ_ERR_NOT_SUPPORTED) {
        return;
    }
    // On the provisioning thread itself (KAVRO_Connect inside
    // OnProvisionClient) the loop stop only asks the loop to end.
    (void)t->mosquittoLoopStopFunction(t, result != MOSQ_ERR_SUCCESS);
}
