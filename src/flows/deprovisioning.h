// SPDX-License-Identifier: MIT
// Deprovisioning: the request, and what its delivery sets off. The two
// exported calls are declared with the public interface.
#ifndef KAVRO_FLOWS_DEPROVISIONING_H
#define KAVRO_FLOWS_DEPROVISIONING_H

#include "kavro_client.h"

namespace kavro {

// What the delivery of the deprovisioning message sets off: the checking
// thread stops, a pending renewal is forgotten, the key and certificate go,
// and OnDeprovisionClient is called. Registered as the handler of the awaited
// delivery.
void CompleteDeprovisioning(KAVRO_Client* client);

}  // namespace kavro

#endif
