// SPDX-License-Identifier: MIT
// The record's factory pair and the handle of the connection table it makes.
// The table itself (its operations) is the transport's; the record only holds
// pointers to tables and the two functions that make and release them.
#ifndef KAVRO_CORE_FACTORY_TYPES_H
#define KAVRO_CORE_FACTORY_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MosquittoInterfaceTag MosquittoInterface;

// Makes (or, given a table, fills) a connection table; returns null on failure.
typedef MosquittoInterface* (*CreateMosquittoClientFunction)(MosquittoInterface* mosqInterface, const char* id,
                                                             int cleanSession, void* callBackParam);
// Releases a table and its MQTT client object.
typedef void (*DestroyMosquittoClientFunction)(MosquittoInterface* mosqInterface);

#ifdef __cplusplus
}
#endif

#endif
