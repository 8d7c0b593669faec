// SPDX-License-Identifier: MIT
// The default connection tables over libmosquitto.
#ifndef KAVRO_MOSQUITTO_WRAPPER_H
#define KAVRO_MOSQUITTO_WRAPPER_H

#include "core/export.h"
#include "transport/mosquitto_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes and releases connection tables: a null first argument allocates one with its own MQTT
// client object, while a given table only has its slots filled and the other arguments are
// ignored.
KAVRO_EXPORT MosquittoInterface* CreateMosquittoClient(MosquittoInterface* mosqInterface, const char* id,
                                                       int cleanSession, void* callBackParam);
KAVRO_EXPORT void DestroyMosquittoClient(MosquittoInterface* mosqInterface);
KAVRO_EXPORT void MosquittoLibInit(void);
KAVRO_EXPORT void MosquittoLibCleanup(void);

#ifdef __cplusplus
}
#endif

#endif
