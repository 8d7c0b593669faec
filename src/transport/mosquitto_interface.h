// SPDX-License-Identifier: MIT
// The table of MQTT operations through which the library reaches libmosquitto.
// One table per connection; the default operations live in mosquitto_wrapper,
// and a program (or a test) may hand the library tables of its own through
// NewClientInternal's factory pair.
#ifndef KAVRO_MOSQUITTO_INTERFACE_H
#define KAVRO_MOSQUITTO_INTERFACE_H

#include <mosquitto.h>

#include "core/factory_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Defines the plain C calling contract between the library and the MQTT client: fifteen
// function-pointer slots and the client object they work on. Calls go down through the slots, each
// given the table itself, so that an implementation can find its connection from it. Events come
// back through six handlers, which get the client object and the user pointer instead of the
// table. The setter slots link the two directions by handing over one handler each.
typedef int (*MosquittoLoopStartFunction)(MosquittoInterface* mosqInterface);
// With force 0 the default loop keeps running until a requested disconnect is delivered, for five
// seconds at most; any other value ends it after the current pass. Called from a handler, it
// returns without waiting for the thread.
typedef int (*MosquittoLoopStopFunction)(MosquittoInterface* mosqInterface, int force);
typedef int (*MosquittoTlsSetFunction)(MosquittoInterface* mosqInterface, const char* caFile, const char* caPath,
                                       const char* certFile, const char* keyFile,
                                       int (*pwCallback)(char* buf, int size, int rwflag, void* userdata));
typedef int (*MosquittoTlsInsecureSetFunction)(MosquittoInterface* mosqInterface, int value);
typedef int (*MosquittoConnectAsyncFunction)(MosquittoInterface* mosqInterface, const char* host, int port,
                                             int keepAlive);
typedef int (*MosquittoDisconnectFunction)(MosquittoInterface* mosqInterface);
typedef int (*MosquittoSubscribeFunction)(MosquittoInterface* mosqInterface, int* mid, const char* sub, int qos);
typedef int (*MosquittoPublishFunction)(MosquittoInterface* mosqInterface, int* mid, const char* topic, int payloadLen,
                                        const void* payload, int qos, int retain);
// Both delays are in seconds. The default loop keeps the delay at 1 or more and the maximum no
// lower than the delay, so 0 and 0 become 1 and 1, and 10 and 5 become 10 and 10.
typedef int (*MosquittoReconnectDelaySetFunction)(MosquittoInterface* mosqInterface, unsigned int reconnectDelay,
                                                  unsigned int reconnectDelayMax, int reconnectExponentialBackoff);

typedef void (*MosquittoLogHandler)(struct mosquitto* mosq, void* obj, int level, const char* str);
// A result of 0 means that the broker accepted the connection; RefusalToError maps the refusals 1
// to 3.
typedef void (*MosquittoConnectHandler)(struct mosquitto* mosq, void* obj, int result);
typedef void (*MosquittoDisconnectHandler)(struct mosquitto* mosq, void* obj, int result);
// The message belongs to libmosquitto, which frees it after the handler returns, so anything
// needed later must be copied.
typedef void (*MosquittoMessageHandler)(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message);
typedef void (*MosquittoSubscribeHandler)(struct mosquitto* mosq, void* obj, int mid, int qos_count,
                                          const int* grantedQos);
typedef void (*MosquittoPublishHandler)(struct mosquitto* mosq, void* obj, int mid);

typedef void (*MosquittoLogCallbackSetFunction)(MosquittoInterface* mosqInterface, MosquittoLogHandler handler);
typedef void (*MosquittoConnectCallbackSetFunction)(MosquittoInterface* mosqInterface, MosquittoConnectHandler handler);
typedef void (*MosquittoDisconnectConnectCallbackSetFunction)(MosquittoInterface* mosqInterface,
                                                              MosquittoDisconnectHandler handler);
typedef void (*MosquittMessageCallbackSetFunction)(MosquittoInterface* mosqInterface, MosquittoMessageHandler handler);
typedef void (*MosquittoSubscribeCallbackSetFunction)(MosquittoInterface* mosqInterface,
                                                      MosquittoSubscribeHandler handler);
typedef void (*MosquittoPublishCallbackSetFunction)(MosquittoInterface* mosqInterface, MosquittoPublishHandler handler);

// Slots are reached by their offset and a caller may supply a table of its own, so reordering or
// inserting members breaks code compiled against the old layout.
struct MosquittoInterfaceTag {
    MosquittoLoopStartFunction mosquittoLoopStartFunction;
    MosquittoLoopStopFunction mosquittoLoopStopFunction;
    MosquittoTlsSetFunction mosquittoTlsSetFunction;
    MosquittoTlsInsecureSetFunction mosquittoTlsInsecureSetFunction;
    MosquittoConnectAsyncFunction mosquittoConnectAsyncFunction;
    MosquittoDisconnectFunction mosquittoDisconnectFunction;
    MosquittoSubscribeFunction mosquittoSubscribeFunction;
    MosquittoPublishFunction mosquittoPublishFunction;
    MosquittoReconnectDelaySetFunction mosquittoReconnectDelaySetFunction;
    MosquittoLogCallbackSetFunction mosquittoLogCallbackSetFunction;
    MosquittoConnectCallbackSetFunction mosquittoConnectCallbackSetFunction;
    MosquittoDisconnectConnectCallbackSetFunction mosquittoDisconnectConnectCallbackSetFunction;
    MosquittMessageCallbackSetFunction mosquittMessageCallbackSetFunction;
    MosquittoSubscribeCallbackSetFunction mosquittoSubscribeCallbackSetFunction;
    MosquittoPublishCallbackSetFunction mosquittoPublishCallbackSetFunction;
    // The MQTT client object (libmosquitto's struct mosquitto) that the
    // default operations work on; owned by the table.
    void* mosq;
};

#ifdef __cplusplus
}
#endif

#endif
