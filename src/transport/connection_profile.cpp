// SPDX-License-Identifier: MIT
#include "transport/connection_profile.h"

#include "core/client_record.h"
#include "core/string_utils.h"
#include "transport/connection_events.h"

namespace kavro::connection {

namespace {

kavro::UniqueText MainFilter(KAVRO_Client* client) {
    return kavro::Locked(client, [&] { return kavro::Format("/%s/%s/#", KAVRO_API_VERSION, client->clientId); });
}

kavro::UniqueText ProvisioningFilter(KAVRO_Client*) { return kavro::Format("/certBack/#"); }

}  // namespace

const Profile kMain = {Link::Main,
                       &KAVRO_ClientTag::mosq,
                       &KAVRO_ClientTag::OnConnect,
                       &kavro::Handlers::mainMessage,
                       MainConnectCallback,
                       MainFilter,
                       nullptr,
                       &KAVRO_ClientTag::mqttPort,
                       true};
const Profile kProvisioning = {Link::Provisioning,
                               &KAVRO_ClientTag::mosqProvision,
                               &KAVRO_ClientTag::OnProvision,
                               &kavro::Handlers::provisioningMessage,
                               ProvisioningConnectCallback,
                               ProvisioningFilter,
                               "myid",
                               &KAVRO_ClientTag::mqttProvisionPort,
                               false};

const Profile& ProfileOf(Link link) { return link == Link::Main ? kMain : kProvisioning; }

kavro::ConnectionState& LinkOf(KAVRO_Client* client, const Profile& profile) {
    return profile.link == Link::Main ? client->state->main : client->state->provisioning;
}

}  // namespace kavro::connection
