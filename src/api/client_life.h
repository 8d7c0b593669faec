// SPDX-License-Identifier: MIT
// Client creation over a factory pair of the caller's; the other calls of the
// client's life are declared with the public interface.
#ifndef KAVRO_API_CLIENT_LIFE_H
#define KAVRO_API_CLIENT_LIFE_H

#include "core/export.h"
#include "core/factory_types.h"
#include "kavro_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// KAVRO_NewClient with the connection tables made and released by the given
// pair. *err (optional) gets KAVRO_Error_Success or the reason of a failure.
KAVRO_EXPORT KAVRO_Client* NewClientInternal(const char* confFile, void* callbackParameter, KAVRO_Error* err,
                                             CreateMosquittoClientFunction createMosquittoClientFunction,
                                             DestroyMosquittoClientFunction destroyMosquittoClientFunction);

#ifdef __cplusplus
}
#endif

#endif
