// Every message of the main connection: the log line, the walk over the topic
// levels, the reader of the payload, and the call of the device program's
// callback.
//
// The walk is a fixed sequence of exact comparisons, and its order is what
// decides a sensor or metric id that happens to be a word of the grammar
// ("job" and "error" at the sensor level always mean the command words).
//
// Callback fields, the callback parameter and the client id are read under the
// client's lock; the callback itself, the readers and the log lines run after
// it is released, so a callback may call back into the library.
#include <mosquitto.h>
#include <stdlib.h>
#include <string.h>

#include "kavro_internal.h"
#include "readers.h"

namespace {

// A level below topicCount can still be null, so both are tested. Code that reads topics[n]
// directly relies on this test having been made for n first.
bool Present(char** topics, int topicCount, int level) { return level < topicCount && topics[level] != nullptr; }

// Exact, case-sensitive comparison. A level past the end or a null one gives false, so callers may
// ask about level + 1 or level + 2 before they know how long the topic is.
bool Is(char** topics, int topicCount, int level, const char* word) {
    return Present(topics, topicCount, level) && strcmp(topics[level], word) == 0;
}

// A callback field and the callback parameter, as they were when the message
// was handled.
template <typename Callback>
struct Registered {
    Callback callback;
    void* callbackParameter;
};

// `field` is a pointer to member, so one function serves callbacks of different signatures.
// Callback and parameter are copied under a single lock, which keeps them a matching pair: a
// setter running on another thread afterwards affects the next message, not this one. The lock
// ends with the return, before the caller uses the copy.
template <typename Callback>
Registered<Callback> Take(KAVRO_Client* client, Callback KAVRO_ClientTag::*field) {
    kavro::ClientLock lock(client);
    return Registered<Callback>{client->*field, client->callbackParameter};
}

// The agent's code of an error reply, normalised; false (with the log line)
// when the reply does not hold a readable code.
bool ReadErrorCode(KAVRO_Client* client, const char* message, const char* topic, KAVRO_ApiError* code) {
    int err = 0;
    if (!ParseErrorMessage(message, &err, nullptr)) {
        // *code stays as it was here. The callers return on false without calling the callback, so
        // an error reply with an unreadable code shows up in the log alone.
        LogParseErrorMessage(client, topic, message);
        return false;
    }
    *code = GetApiErrorCode(err);
    return true;
}

// The shape shared by the replies that name only the sensor: update, delete,
// push values, update metrics, delete metrics.
using SensorReplyCallback = void (*)(KAVRO_Client*, void*, const char*, KAVRO_ApiError);

// `field` picks which callback is served, so the five kinds of reply differ only in that argument.
// The payload is read for error replies alone; for an "info" reply its content does not matter.
// sensorId is a level of the message's topic and lasts only for the duration of the callback,
// which has to copy it to keep it.
void SensorReply(KAVRO_Client* client, SensorReplyCallback KAVRO_ClientTag::*field, const char* sensorId,
                 bool errorReply, const char* message, const char* topic) {
    auto registered = Take(client, field);
    // Tested before the payload is parsed: with no callback set, an unreadable error code is not
    // logged either.
    if (registered.callback == nullptr) {
        return;
    }
    KAVRO_ApiError code = KAVRO_ApiError_NoError;
    // An "info" reply stops at errorReply and keeps the NoError set above; ReadErrorCode runs only
    // for an "error" reply.
    if (errorReply && !ReadErrorCode(client, message, topic, &code)) {
        return;
    }
    registered.callback(client, registered.callbackParameter, sensorId, code);
}

// Same course as SensorReply, for a callback that takes no sensor id.
void CheckConnectionReply(KAVRO_Client* client, bool errorReply, const char* message, const char* topic) {
    auto registered = Take(client, &KAVRO_ClientTag::OnCheckConnection);
    if (registered.callback == nullptr) {
        return;
    }
    KAVRO_ApiError code = KAVRO_ApiError_NoError;
    if (errorReply && !ReadErrorCode(client, message, topic, &code)) {
        return;
    }
    registered.callback(client, registered.callbackParameter, code);
}

void ListSensorsReply(KAVRO_Client* client, bool errorReply, const char* message, const char* topic) {
    auto registered = Take(client, &KAVRO_ClientTag::OnListSensors);
    if (registered.callback == nullptr) {
        return;
    }
    if (errorReply) {
        KAVRO_ApiError code = KAVRO_ApiError_NoError;
        if (ReadErrorCode(client, message, topic, &code)) {
            // Null in place of the list tells the callback to look at the code. In this signature
            // the record comes before the callback parameter, unlike in OnCreateSensor or
            // OnCreateMetrics.
            registered.callback(client, nullptr, registered.callbackParameter, code);
        }
        return;
    }
    KAVRO_SensorsInfo* sensorsInfo = CreateSensorsInfo(message);
    // A payload that yields no list ends here without a callback. Otherwise the record is handed
    // to the callback and not released here afterwards, in contrast to the texts in
    // CreateSensorReply.
    if (sensorsInfo != nullptr) {
        registered.callback(client, sensorsInfo, registered.callbackParameter, KAVRO_ApiError_NoError);
    }
}

void CreateSensorReply(KAVRO_Client* client, bool errorReply, const char* message, const char* topic) {
    auto registered = Take(client, &KAVRO_ClientTag::OnCreateSensor);
    if (registered.callback == nullptr) {
        return;
    }
    if (errorReply) {
        KAVRO_ApiError code = KAVRO_ApiError_NoError;
        if (ReadErrorCode(client, message, topic, &code)) {
            registered.callback(client, registered.callbackParameter, nullptr, nullptr, code);
        }
        return;
    }
    char* name = nullptr;
    char* sensorId = nullptr;
    if (!ParseSensorId(message, &name, &sensorId)) {
        return;
    }
    // The two owners release the texts when this function returns, after the callback has run. The
    // callback may read name and sensorId but must copy what it wants to keep.
    kavro::UniqueText nameOwner(name);
    kavro::UniqueText sensorIdOwner(sensorId);
    registered.callback(client, registered.callbackParameter, name, sensorId, KAVRO_ApiError_NoError);
}

// A command coming from the agent, not the answer to a request, so it has no error form and its
// callback takes no code.
void CreateSensorJobCommand(KAVRO_Client* client, const char* message) {
    auto registered = Take(client, &KAVRO_ClientTag::OnCreateSensorJob);
    if (registered.callback == nullptr) {
        return;
    }
    KAVRO_SensorMetadata* sensor = CreateSensorMetadataEx(message);
    if (sensor != nullptr) {
        registered.callback(client, sensor, registered.callbackParameter);
    }
}

// The sensor id comes from the topic; the payload is not looked at.
void DeleteSensorJobCommand(KAVRO_Client* client, const char* sensorId) {
    auto registered = Take(client, &KAVRO_ClientTag::OnDeleteSensorJob);
    if (registered.callback != nullptr) {
        registered.callback(client, sensorId, registered.callbackParameter);
    }
}

void CreateMetricsReply(KAVRO_Client* client, const char* sensorId, bool errorReply, const char* message,
                        const char* topic) {
    auto registered = Take(client, &KAVRO_ClientTag::OnCreateMetrics);
    if (registered.callback == nullptr) {
        return;
    }
    if (errorReply) {
        KAVRO_ApiError code = KAVRO_ApiError_NoError;
        if (ReadErrorCode(client, message, topic, &code)) {
            // An error passes neither a record nor the sensor id, just the code.
            registered.callback(client, registered.callbackParameter, nullptr, code);
        }
        return;
    }
    // The sensor id is taken from the topic and given to the reader together with the payload.
    KAVRO_CreatedMetrics* createdMetrics = CreateCreatedMetrics(message, sensorId);
    if (createdMetrics != nullptr) {
        registered.callback(client, registered.callbackParameter, createdMetrics, KAVRO_ApiError_NoError);
    }
}

void DescribeMetricReply(KAVRO_Client* client, const char* sensorId, bool errorReply, const char* message,
                         const char* topic) {
    auto registered = Take(client, &KAVRO_ClientTag::OnDescribeMetric);
    if (registered.callback == nullptr) {
        return;
    }
    if (errorReply) {
        KAVRO_ApiError code = KAVRO_ApiError_NoError;
        if (ReadErrorCode(client, message, topic, &code)) {
            // The sensor id is passed on errors too, since there is no record then.
            registered.callback(client, sensorId, nullptr, registered.callbackParameter, code);
        }
        return;
    }
    KAVRO_MetricMetadata* metricMetadata = CreateMetricMetadata(message);
    if (metricMetadata != nullptr) {
        registered.callback(client, sensorId, metricMetadata, registered.callbackParameter, KAVRO_ApiError_NoError);
    }
}

// "update" or "delete" at `level`, followed by "info"/"error" and "inbox" as
// the last level: the status or error reply of that request.
void StatusOrErrorReply(KAVRO_Client* client, SensorReplyCallback KAVRO_ClientTag::*field, const char* sensorId,
                        char** topics, int topicCount, int level, const char* message, const char* topic) {
    // `level` is where the command word stands, with exactly two levels after it. For
    // /version/client/sensor/S1/update/info/inbox the text before the first slash is level 0,
    // "update" is level 5 and the count is 8 = 5 + 3. Under "metric" the word stands at level 6
    // and the count must be 9.
    if (topicCount != level + 3 || !Is(topics, topicCount, level + 2, "inbox")) {
        return;
    }
    if (Is(topics, topicCount, level + 1, "info")) {
        SensorReply(client, field, sensorId, false, message, topic);
    } else if (Is(topics, topicCount, level + 1, "error")) {
        SensorReply(client, field, sensorId, true, message, topic);
    }
}

void ProcessMetricCommands(KAVRO_Client* client, const char* sensorId, char** topics, int topicCount,
                           const char* message, const char* topic) {
    // Seven levels, as in /version/client/sensor/S1/metric/inbox, can only be the reply to
    // creating metrics. In a longer topic "inbox" at level 6 is taken as a metric id.
    if (topicCount == 7) {
        if (Is(topics, topicCount, 6, "inbox")) {
            CreateMetricsReply(client, sensorId, false, message, topic);
        }
        return;
    }
    // The caller admits only counts above 6 and 7 is handled above, so what matters here is the
    // null test: strcmp below reads level 6 directly.
    if (topicCount < 8 || !Present(topics, topicCount, 6)) {
        return;
    }
    const char* metric = topics[6];
    if (strcmp(metric, "error") == 0) {
        if (topicCount == 8 && Is(topics, topicCount, 7, "inbox")) {
            CreateMetricsReply(client, sensorId, true, message, topic);
        }
    } else if (strcmp(metric, "delete") == 0) {
        StatusOrErrorReply(client, &KAVRO_ClientTag::OnDeleteMetrics, sensorId, topics, topicCount, 6, message, topic);
    } else if (strcmp(metric, "update") == 0) {
        StatusOrErrorReply(client, &KAVRO_ClientTag::OnUpdateMetrics, sensorId, topics, topicCount, 6, message, topic);
    } else if (Is(topics, topicCount, 7, "inventory")) {
        // Any other word is a metric id; the record carries the id from the
        // payload, so the one in the topic goes no further.
        if (topicCount == 9 && Is(topics, topicCount, 8, "inbox")) {
            // Describing metric M1 answers on .../metric/M1/inventory/inbox, nine levels; the
            // error form puts "error" before "inbox" and has ten.
            DescribeMetricReply(client, sensorId, false, message, topic);
        } else if (topicCount == 10 && Is(topics, topicCount, 8, "error") && Is(topics, topicCount, 9, "inbox")) {
            DescribeMetricReply(client, sensorId, true, message, topic);
        }
    }
}

void ProcessSensorCommands(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                           const char* topic) {
    if (topicCount < 5 || !Present(topics, topicCount, 4)) {
        return;
    }
    const char* sensor = topics[4];
    // Tested before the length, and it returns whatever follows: a topic under "job" other than
    // job/create is dropped and never treated as one of a sensor named "job".
    if (strcmp(sensor, "job") == 0) {
        if (topicCount == 6 && Is(topics, topicCount, 5, "create")) {
            CreateSensorJobCommand(client, message);
        }
        return;
    }
    // Five levels leave no room for a request after level 4, so only the reply to creating a
    // sensor fits. Past this point there are at least six levels.
    if (topicCount == 5) {
        if (strcmp(sensor, "inbox") == 0) {
            CreateSensorReply(client, false, message, topic);
        }
        return;
    }
    if (strcmp(sensor, "error") == 0) {
        if (topicCount == 6 && Is(topics, topicCount, 5, "inbox")) {
            CreateSensorReply(client, true, message, topic);
        }
        return;
    }
    // From here level 4 is a sensor id, "inbox" included.
    if (!Present(topics, topicCount, 5)) {
        return;
    }
    const char* request = topics[5];
    if (strcmp(request, "job") == 0) {
        if (topicCount == 7 && Is(topics, topicCount, 6, "delete")) {
            DeleteSensorJobCommand(client, sensor);
        }
    } else if (strcmp(request, "update") == 0) {
        StatusOrErrorReply(client, &KAVRO_ClientTag::OnModifySensor, sensor, topics, topicCount, 5, message, topic);
    } else if (strcmp(request, "delete") == 0) {
        StatusOrErrorReply(client, &KAVRO_ClientTag::OnDeleteSensor, sensor, topics, topicCount, 5, message, topic);
    } else if (strcmp(request, "error") == 0) {
        // Pushed values have no command word of their own: "error" or "info" follows the sensor id
        // directly, as in .../sensor/S1/error/inbox with seven levels. StatusOrErrorReply expects
        // a word before them and does not fit.
        if (topicCount == 7 && Is(topics, topicCount, 6, "inbox")) {
            SensorReply(client, &KAVRO_ClientTag::OnPushMetricValues, sensor, true, message, topic);
        }
    } else if (strcmp(request, "info") == 0) {
        if (topicCount == 7 && Is(topics, topicCount, 6, "inbox")) {
            SensorReply(client, &KAVRO_ClientTag::OnPushMetricValues, sensor, false, message, topic);
        }
    } else if (strcmp(request, "metric") == 0) {
        // Level 6 has to exist for ProcessMetricCommands; a topic ending in "metric" is dropped.
        if (topicCount > 6) {
            ProcessMetricCommands(client, sensor, topics, topicCount, message, topic);
        }
    }
}

void ProcessClientCommands(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                           const char* topic) {
    // DispatchResponse has already made sure that level 3 is there and not null.
    const char* command = topics[3];
    // The two certificate commands get the topic unchecked and judge it themselves. A wrong shape
    // is not dropped silently as elsewhere: a request handed back on
    // /version/client/checkExpireDate has four levels instead of five and is reported as
    // KAVRO_Error_WrongReply.
    if (strcmp(command, "checkExpireDate") == 0) {
        (void)ProcessCheckExpireDateCommand(client, topics, topicCount, message, topic);
        return;
    }
    if (strcmp(command, "renewCertificate") == 0) {
        (void)ProcessNewCertificateCommand(client, topics, topicCount, message, topic);
        return;
    }
    if (strcmp(command, "ping") == 0) {
        // The status precedes "inbox": .../ping/info/inbox or .../ping/error/inbox, six levels.
        if (topicCount != 6 || !Is(topics, topicCount, 5, "inbox")) {
            return;
        }
        if (Is(topics, topicCount, 4, "error")) {
            CheckConnectionReply(client, true, message, topic);
        } else if (Is(topics, topicCount, 4, "info")) {
            CheckConnectionReply(client, false, message, topic);
        }
    } else if (strcmp(command, "inventory") == 0) {
        if (Is(topics, topicCount, 4, "inbox")) {
            // Whatever follows: the list reply is taken on its prefix alone.
            ListSensorsReply(client, false, message, topic);
        } else if (topicCount == 6 && Is(topics, topicCount, 4, "error") && Is(topics, topicCount, 5, "inbox")) {
            ListSensorsReply(client, true, message, topic);
        }
    } else if (strcmp(command, "sensor") == 0) {
        ProcessSensorCommands(client, topics, topicCount, message, topic);
    }
}

void DispatchResponse(KAVRO_Client* client, const char* topic, const char* message) {
    // Asked first so that the text is not built when nobody listens. Logging comes before the
    // topic checks, so messages that are then dropped for their version or client id are logged as
    // well.
    if (kavro::Locked(client, [&] { return client->OnLog; }) != nullptr) {
        kavro::UniqueText line = kavro::Format("DispatchResponse: %s\n%s", topic, message);
        if (!line) {
            return;
        }
        LogMessage(client, line.get());
    }

    // The level pointers, among them the sensor ids given to callbacks, are obtained from this
    // object and must not be used once this function has returned.
    kavro::TopicLevels levels(topic);
    if (!levels.valid()) {
        return;
    }
    char** topics = levels.topics();
    int topicCount = levels.count();
    // Four levels are the least a command needs: what precedes the leading slash, the version, the
    // client id and the command. Level 0 itself is not examined.
    if (topicCount < 4 || !Is(topics, topicCount, 1, KAVRO_API_VERSION) || !Present(topics, topicCount, 3)) {
        return;
    }
    const char* id = topics[2];
    // The null test on `id` comes first because strcmp needs a text. The comparison runs inside
    // the lock, since clientId could be replaced by another thread while it is being read.
    bool ours = id != nullptr &&
                kavro::Locked(client, [&] { return client->clientId != nullptr && strcmp(client->clientId, id) == 0; });
    if (!ours) {
        return;
    }
    ProcessClientCommands(client, topics, topicCount, message, topic);
}

}  // namespace

// Entry point from libmosquitto; `obj` is the user pointer of the connection and has to be the
// KAVRO_Client.
void MessageCallback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message) {
    (void)mosq;
    // Empty messages are dropped, even for topics whose payload is never read: a job/delete
    // command needs at least one byte to take effect. The length goes no further than this test;
    // the readers take the payload as text up to its first NUL.
    if (obj == nullptr || message == nullptr || message->payloadlen <= 0 || message->topic == nullptr ||
        message->payload == nullptr) {
        return;
    }
    // libmosquitto ends every payload with a NUL after its last byte.
    DispatchResponse(static_cast<KAVRO_Client*>(obj), message->topic, static_cast<const char*>(message->payload));
}
