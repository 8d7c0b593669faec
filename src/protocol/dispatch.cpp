// SPDX-License-Identifier: MIT
// Every message of the main connection: the log line, the split into topic
// levels, the route that the levels take, the reader of the payload, and the
// call of the device program's callback.
//
// The routes are tried in their order and the first that matches decides;
// that order is what decides a sensor or metric id that happens to be a word
// of the grammar ("job" and "error" at the sensor level always mean the
// command words), so a route without a handler stops the walk there.
//
// Callback fields, the callback parameter and the client id are read under the
// client's lock; the callback itself, the readers and the log lines run after
// it is released, so a callback may call back into the library.
#include "protocol/dispatch.h"

#include <string.h>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"
#include "core/string_utils.h"
#include "protocol/readers.h"
#include "protocol/topic_levels.h"
#include "protocol/vocabulary.h"

namespace {

// The levels of the client's own topics before the request's: "", "v1.0",
// the client id.
constexpr int kFirstRequestLevel = 3;

// A message on its way to a callback.
struct Message {
    KAVRO_Client* client;
    const kavro::TopicView& levels;
    const char* payload;
    const char* topic;
    // The level of the sensor id and of the metric id, for the routes that
    // carry them.
    const char* at(int level) const { return levels[level]; }
};

// A callback field and the callback parameter, as they were when the message
// was handled.
template <typename Callback>
struct Registered {
    Callback callback;
    void* callbackParameter;
};

template <typename Callback>
Registered<Callback> Take(KAVRO_Client* client, Callback KAVRO_ClientTag::*field) {
    kavro::ClientLock lock(client);
    return Registered<Callback>{client->*field, client->callbackParameter};
}

// The agent's code of an error reply, normalised; false (with the log line)
// when the reply does not hold a readable code.
bool ReadErrorCode(const Message& m, KAVRO_ApiError* code) {
    int err = 0;
    if (!ParseErrorMessage(m.payload, &err, nullptr)) {
        LogParseErrorMessage(m.client, m.topic, m.payload);
        return false;
    }
    *code = GetApiErrorCode(err);
    return true;
}

// A data reply or command whose reader refused the payload: no callback (the
// reply has nothing to hand over), but a line that says where it came.
void LogRejected(const Message& m) {
    kavro::LogFormatted(m.client, KAVRO_LogLevel_Warning,
                        "DispatchResponse: the payload on [%s] cannot be read; no callback is called", m.topic);
}

// Calls `deliver` with the registered callback and the agent's code: for an
// error reply only when the code can be read, for a success with
// KAVRO_ApiError_NoError.
template <typename Callback, typename Deliver>
void Reply(const Message& m, Callback KAVRO_ClientTag::*field, bool errorReply, Deliver deliver) {
    auto registered = Take(m.client, field);
    if (registered.callback == nullptr) {
        return;
    }
    KAVRO_ApiError code = KAVRO_ApiError_NoError;
    if (errorReply && !ReadErrorCode(m, &code)) {
        return;
    }
    deliver(registered.callback, registered.callbackParameter, code);
}

// The shape shared by the replies that name only the sensor (level 4): update,
// delete, push values, update metrics, delete metrics.
using SensorReplyCallback = void (*)(KAVRO_Client*, void*, const char*, KAVRO_ApiError);

template <SensorReplyCallback KAVRO_ClientTag::*field, bool errorReply>
void SensorReply(const Message& m) {
    Reply(m, field, errorReply, [&](SensorReplyCallback callback, void* parameter, KAVRO_ApiError code) {
        callback(m.client, parameter, m.at(4), code);
    });
}

template <bool errorReply>
void CheckConnectionReply(const Message& m) {
    Reply(m, &KAVRO_ClientTag::OnCheckConnection, errorReply,
          [&](KAVRO_OnCheckConnection callback, void* parameter, KAVRO_ApiError code) {
              callback(m.client, parameter, code);
          });
}

template <bool errorReply>
void ListSensorsReply(const Message& m) {
    Reply(m, &KAVRO_ClientTag::OnListSensors, errorReply,
          [&](KAVRO_OnListSensors callback, void* parameter, KAVRO_ApiError code) {
              if (errorReply) {
                  callback(m.client, nullptr, parameter, code);
              } else if (KAVRO_SensorsInfo* sensorsInfo = CreateSensorsInfo(m.payload)) {
                  callback(m.client, sensorsInfo, parameter, code);
              } else {
                  LogRejected(m);
              }
          });
}

template <bool errorReply>
void CreateSensorReply(const Message& m) {
    Reply(m, &KAVRO_ClientTag::OnCreateSensor, errorReply,
          [&](KAVRO_OnCreateSensor callback, void* parameter, KAVRO_ApiError code) {
              if (errorReply) {
                  callback(m.client, parameter, nullptr, nullptr, code);
                  return;
              }
              char* name = nullptr;
              char* sensorId = nullptr;
              if (!ParseSensorId(m.payload, &name, &sensorId)) {
                  LogRejected(m);
                  return;
              }
              kavro::UniqueText nameOwner(name);
              kavro::UniqueText sensorIdOwner(sensorId);
              callback(m.client, parameter, name, sensorId, code);
          });
}

template <bool errorReply>
void CreateMetricsReply(const Message& m) {
    Reply(m, &KAVRO_ClientTag::OnCreateMetrics, errorReply,
          [&](KAVRO_OnCreateMetrics callback, void* parameter, KAVRO_ApiError code) {
              if (errorReply) {
                  callback(m.client, parameter, nullptr, code);
              } else if (KAVRO_CreatedMetrics* createdMetrics = CreateCreatedMetrics(m.payload, m.at(4))) {
                  callback(m.client, parameter, createdMetrics, code);
              } else {
                  LogRejected(m);
              }
          });
}

// The metric id in the topic goes no further: the record carries the one from
// the payload.
template <bool errorReply>
void DescribeMetricReply(const Message& m) {
    Reply(m, &KAVRO_ClientTag::OnDescribeMetric, errorReply,
          [&](KAVRO_OnDescribeMetric callback, void* parameter, KAVRO_ApiError code) {
              if (errorReply) {
                  callback(m.client, m.at(4), nullptr, parameter, code);
              } else if (KAVRO_MetricMetadata* metricMetadata = CreateMetricMetadata(m.payload)) {
                  callback(m.client, m.at(4), metricMetadata, parameter, code);
              } else {
                  LogRejected(m);
              }
          });
}

void CreateSensorJobCommand(const Message& m) {
    auto registered = Take(m.client, &KAVRO_ClientTag::OnCreateSensorJob);
    if (registered.callback == nullptr) {
        return;
    }
    KAVRO_SensorMetadata* sensor = CreateSensorMetadataEx(m.payload);
    if (sensor != nullptr) {
        registered.callback(m.client, sensor, registered.callbackParameter);
    } else {
        LogRejected(m);
    }
}

void DeleteSensorJobCommand(const Message& m) {
    auto registered = Take(m.client, &KAVRO_ClientTag::OnDeleteSensorJob);
    if (registered.callback != nullptr) {
        registered.callback(m.client, m.at(4), registered.callbackParameter);
    }
}

// The certificate replies go to the handlers the monitor registered, with
// every level of the topic.
template <KAVRO_Error (*kavro::Handlers::*handler)(KAVRO_Client*, char**, int, const char*, const char*)>
void CertificateReply(const Message& m) {
    auto hand = m.client->state->handlers.*handler;
    if (hand != nullptr) {
        (void)hand(m.client, m.levels.topics(), m.levels.count(), m.payload, m.topic);
    }
}

// A route: the levels from the request's first on. "+" is any present level
// (an id); a last "#" any number of further levels, none included; without
// it the topic has exactly these levels. A route without a handler matches
// and does nothing.
struct Route {
    const char* levels[8];
    void (*handle)(const Message& m);
};

constexpr const char* kAny = "+";
constexpr const char* kRest = "#";

const Route kRoutes[] = {
    {{"checkExpireDate", kRest}, CertificateReply<&kavro::Handlers::expiryReply>},
    {{"renewCertificate", kRest}, CertificateReply<&kavro::Handlers::renewalReply>},
    {{"ping", "error", "inbox"}, CheckConnectionReply<true>},
    {{"ping", "info", "inbox"}, CheckConnectionReply<false>},
    // Whatever follows: the list reply is taken on its prefix alone.
    {{"inventory", "inbox", kRest}, ListSensorsReply<false>},
    {{"inventory", "error", "inbox"}, ListSensorsReply<true>},
    {{"sensor", "job", "create"}, CreateSensorJobCommand},
    {{"sensor", "job", kRest}, nullptr},
    {{"sensor", "inbox"}, CreateSensorReply<false>},
    {{"sensor", "error", "inbox"}, CreateSensorReply<true>},
    {{"sensor", "error", kRest}, nullptr},
    // From here level 4 is a sensor id, "inbox" included.
    {{"sensor", kAny, "job", "delete"}, DeleteSensorJobCommand},
    {{"sensor", kAny, "update", "info", "inbox"}, SensorReply<&KAVRO_ClientTag::OnModifySensor, false>},
    {{"sensor", kAny, "update", "error", "inbox"}, SensorReply<&KAVRO_ClientTag::OnModifySensor, true>},
    {{"sensor", kAny, "delete", "info", "inbox"}, SensorReply<&KAVRO_ClientTag::OnDeleteSensor, false>},
    {{"sensor", kAny, "delete", "error", "inbox"}, SensorReply<&KAVRO_ClientTag::OnDeleteSensor, true>},
    {{"sensor", kAny, "error", "inbox"}, SensorReply<&KAVRO_ClientTag::OnPushMetricValues, true>},
    {{"sensor", kAny, "info", "inbox"}, SensorReply<&KAVRO_ClientTag::OnPushMetricValues, false>},
    {{"sensor", kAny, "metric", "inbox"}, CreateMetricsReply<false>},
    {{"sensor", kAny, "metric", "error", "inbox"}, CreateMetricsReply<true>},
    {{"sensor", kAny, "metric", "error", kRest}, nullptr},
    {{"sensor", kAny, "metric", "delete", "info", "inbox"}, SensorReply<&KAVRO_ClientTag::OnDeleteMetrics, false>},
    {{"sensor", kAny, "metric", "delete", "error", "inbox"}, SensorReply<&KAVRO_ClientTag::OnDeleteMetrics, true>},
    {{"sensor", kAny, "metric", "delete", kRest}, nullptr},
    {{"sensor", kAny, "metric", "update", "info", "inbox"}, SensorReply<&KAVRO_ClientTag::OnUpdateMetrics, false>},
    {{"sensor", kAny, "metric", "update", "error", "inbox"}, SensorReply<&KAVRO_ClientTag::OnUpdateMetrics, true>},
    {{"sensor", kAny, "metric", "update", kRest}, nullptr},
    // Any other word is a metric id.
    {{"sensor", kAny, "metric", kAny, "inventory", "inbox"}, DescribeMetricReply<false>},
    {{"sensor", kAny, "metric", kAny, "inventory", "error", "inbox"}, DescribeMetricReply<true>},
};

bool Matches(const Route& route, const kavro::TopicView& levels) {
    int level = kFirstRequestLevel;
    for (const char* const* word = route.levels; *word != nullptr; ++word, ++level) {
        if (*word == kRest) {
            return true;
        }
        if (*word == kAny ? levels[level] == nullptr : !levels.Is(level, *word)) {
            return false;
        }
    }
    return level == levels.count();
}

void DispatchResponse(KAVRO_Client* client, const char* topic, const char* message) {
    if (kavro::LogWanted(client, KAVRO_LogLevel_Debug)) {
        kavro::UniqueText line = kavro::Format("DispatchResponse: %s\n%s", topic, message);
        if (!line) {
            return;
        }
        LogMessage(client, KAVRO_LogLevel_Debug, line.get());
    }

    kavro::TopicLevels levels(topic);
    if (!levels.valid() || levels.count() <= kFirstRequestLevel || !levels.Is(1, KAVRO_API_VERSION) ||
        levels[kFirstRequestLevel] == nullptr) {
        return;
    }
    const char* id = levels[2];
    bool ours = id != nullptr &&
                kavro::Locked(client, [&] { return client->clientId != nullptr && strcmp(client->clientId, id) == 0; });
    if (!ours) {
        return;
    }
    for (const Route& route : kRoutes) {
        if (Matches(route, levels)) {
            if (route.handle != nullptr) {
                route.handle(Message{client, levels, message, topic});
            }
            return;
        }
    }
}

}  // namespace

void MessageCallback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message) {
    (void)mosq;
    if (obj == nullptr || message == nullptr || message->payloadlen <= 0 || message->topic == nullptr ||
        message->payload == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    // The reply and command callbacks run below; the client stays in use
    // until they have returned.
    kavro::CallbackScope scope(client, kavro::CallbackScope::Handler);
    // libmosquitto ends every payload with a NUL after its last byte.
    DispatchResponse(client, message->topic, static_cast<const char*>(message->payload));
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(MessageCallback);
