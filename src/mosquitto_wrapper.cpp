// The default connection table: each operation forwards to libmosquitto with
// the table's MQTT client object.
#include "mosquitto_wrapper.h"

#include <errno.h>
#include <stdlib.h>

namespace {

// Gives callers a table of function pointers through which they drive an MQTT client.
// CreateMosquittoClient points a table's operations at the functions here, and each of those reads
// the client from the table it is passed, at the moment of the call. Replacing a pointer after
// creation therefore redirects that one operation. DestroyMosquittoClient ends the table's life
// together with its client. libmosquitto needs MosquittoLibInit before the first client is created
// and MosquittoLibCleanup after the last one is gone.
struct mosquitto* Mosq(MosquittoInterface* table) {
    return static_cast<struct mosquitto*>(table->mosq);
}
bool Flag(int value) { return value != 0; }

int MosquittoLoopStart(MosquittoInterface* table) { return mosquitto_loop_start(Mosq(table)); }
// With force 0 this waits for the network thread to end by itself, which needs an earlier
// disconnect; nonzero cancels the thread, so the call does not depend on one.
int MosquittoLoopStop(MosquittoInterface* table, int force) { return mosquitto_loop_stop(Mosq(table), Flag(force)); }
// Must come before the connect call, because the TLS settings are applied when the connection is
// opened.
int MosquittoTlsSet(MosquittoInterface* table, const char* caFile, const char* caPath, const char* certFile,
                    const char* keyFile, int (*pwCallback)(char*, int, int, void*)) {
    return mosquitto_tls_set(Mosq(table), caFile, caPath, certFile, keyFile, pwCallback);
}
int MosquittoTlsInsecureSet(MosquittoInterface* table, int value) {
    return mosquitto_tls_insecure_set(Mosq(table), Flag(value));
}
// Success here does not mean connected: the broker's answer arrives later through the connect
// handler, once the network loop runs.
int MosquittoConnectAsync(MosquittoInterface* table, const char* host, int port, int keepAlive) {
    return mosquitto_connect_async(Mosq(table), host, port, keepAlive);
}
int MosquittoDisconnect(MosquittoInterface* table) { return mosquitto_disconnect(Mosq(table)); }
int MosquittoSubscribe(MosquittoInterface* table, int* mid, const char* sub, int qos) {
    return mosquitto_subscribe(Mosq(table), mid, sub, qos);
}
// A zero result means the message was accepted, not delivered; the publish handler later reports
// the same mid, so keep it to match the two.
int MosquittoPublish(MosquittoInterface* table, int* mid, const char* topic, int payloadLen, const void* payload,
                     int qos, int retain) {
    return mosquitto_publish(Mosq(table), mid, topic, payloadLen, payload, qos, Flag(retain));
}
int MosquittoReconnectDelaySet(MosquittoInterface* table, unsigned int reconnectDelay, unsigned int reconnectDelayMax,
                               int reconnectExponentialBackoff) {
    return mosquitto_reconnect_delay_set(Mosq(table), reconnectDelay, reconnectDelayMax,
                                         Flag(reconnectExponentialBackoff));
}
void MosquittoLogCallbackSet(MosquittoInterface* table, MosquittoLogHandler handler) {
    mosquitto_log_callback_set(Mosq(table), handler);
}
void MosquittoConnectCallbackSet(MosquittoInterface* table, MosquittoConnectHandler handler) {
    mosquitto_connect_callback_set(Mosq(table), handler);
}
// Installs the disconnect handler alone; the connect handler has its own entry.
void MosquittoDisconnectConnectCallbackSet(MosquittoInterface* table, MosquittoDisconnectHandler handler) {
    mosquitto_disconnect_callback_set(Mosq(table), handler);
}
void MosquittMessageCallbackSet(MosquittoInterface* table, MosquittoMessageHandler handler) {
    mosquitto_message_callback_set(Mosq(table), handler);
}
void MosquittoSubscribeCallbackSet(MosquittoInterface* table, MosquittoSubscribeHandler handler) {
    mosquitto_subscribe_callback_set(Mosq(table), handler);
}
void MosquittoPublishCallbackSet(MosquittoInterface* table, MosquittoPublishHandler handler) {
    mosquitto_publish_callback_set(Mosq(table), handler);
}

// Writes the operation pointers and leaves mosq alone, so a table keeps the client it already
// holds.
void FillDefaultOperations(MosquittoInterface* table) {
    table->mosquittoLoopStartFunction = MosquittoLoopStart;
    table->mosquittoLoopStopFunction = MosquittoLoopStop;
    table->mosquittoTlsSetFunction = MosquittoTlsSet;
    table->mosquittoTlsInsecureSetFunction = MosquittoTlsInsecureSet;
    table->mosquittoConnectAsyncFunction = MosquittoConnectAsync;
    table->mosquittoDisconnectFunction = MosquittoDisconnect;
    table->mosquittoSubscribeFunction = MosquittoSubscribe;
    table->mosquittoPublishFunction = MosquittoPublish;
    table->mosquittoReconnectDelaySetFunction = MosquittoReconnectDelaySet;
    table->mosquittoLogCallbackSetFunction = MosquittoLogCallbackSet;
    table->mosquittoConnectCallbackSetFunction = MosquittoConnectCallbackSet;
    table->mosquittoDisconnectConnectCallbackSetFunction = MosquittoDisconnectConnectCallbackSet;
    table->mosquittMessageCallbackSetFunction = MosquittMessageCallbackSet;
    table->mosquittoSubscribeCallbackSetFunction = MosquittoSubscribeCallbackSet;
    table->mosquittoPublishCallbackSetFunction = MosquittoPublishCallbackSet;
}

}  // namespace

MosquittoInterface* CreateMosquittoClient(MosquittoInterface* mosqInterface, const char* id, int cleanSession,
                                          void* callBackParam) {
    // A supplied table is reused: no client is created, id, cleanSession and callBackParam go
    // unused, and pointers set beforehand are overwritten.
    if (mosqInterface != nullptr) {
        FillDefaultOperations(mosqInterface);
        return mosqInterface;
    }
    auto* table = static_cast<MosquittoInterface*>(calloc(1, sizeof(MosquittoInterface)));
    if (table == nullptr) {
        return nullptr;
    }
    // callBackParam comes back as the obj argument of the handlers, so a client using
    // MessageCallback must pass its KAVRO_Client here.
    struct mosquitto* mosq = mosquitto_new(id, Flag(cleanSession), callBackParam);
    if (mosq == nullptr) {
        int reason = errno;  // the callers read why mosquitto_new failed
        free(table);
        // free may change errno, so the saved value goes back last; a null id with cleanSession 0,
        // for example, leaves EINVAL for the caller.
        errno = reason;
        return nullptr;
    }
    table->mosq = mosq;
    FillDefaultOperations(table);
    return table;
}

void DestroyMosquittoClient(MosquittoInterface* mosqInterface) {
    if (mosqInterface == nullptr) {
        return;
    }
    // The client goes first because its pointer is read from the table. A supplied table ends in
    // free as well, so it must come from malloc or calloc.
    if (mosqInterface->mosq != nullptr) {
        mosquitto_destroy(Mosq(mosqInterface));
    }
    free(mosqInterface);
}

void MosquittoLibInit(void) { (void)mosquitto_lib_init(); }

void MosquittoLibCleanup(void) { (void)mosquitto_lib_cleanup(); }
