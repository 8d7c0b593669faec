// SPDX-License-Identifier: MIT
// The metric builders (schema and value containers) and the four metric
// requests that send them.
#include <json-c/json.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "core/owners.h"
#include "protocol/json_body.h"
#include "protocol/publish.h"
#include "protocol/vocabulary.h"

// The body of KAVRO_CreateMetrics and KAVRO_UpdateMetrics, built in place.
struct KAVRO_MetricSchemaContainerTag {
    // The container's one owned reference: putting it at destruction releases the array and the
    // appended entries along with it.
    json_object* mainJson;
    // Owned by mainJson, which holds it under "metrics"; kept to append to.
    json_object* metricsArray;
};

// One value of a value container.
typedef struct MetricValueTag {
    char* metricId;
    KAVRO_ValueType type;
    // `type` says which member is in use. Only stringValue owns memory, so freeing or reading the
    // union without checking `type` first would treat a number as a pointer.
    union {
        char* stringValue;
        int64_t intValue;
        double doubleValue;
        int boolValue;
    };
} MetricValue;

// An array that grows by one element per add, plus an optional time. The all-zero record is a
// valid empty container, which is why creating one takes nothing but calloc.
struct KAVRO_MetricValueContainerTag {
    MetricValue* metrics;
    // Counts finished elements only; after a failed add the block may hold one element more than
    // this.
    int metricsCount;
    uint64_t timestamp;
    // Kept apart from the value, so that a timestamp of 0 set by the caller is still sent.
    int customTimestampIsSet;
};

namespace {

// The schema add functions go through this test before they append, because AppendSchemaEntry uses
// metricsArray unchecked.
bool SchemaContainerUsable(const KAVRO_MetricSchemaContainer* container) {
    return container != nullptr && container->mainJson != nullptr && container->metricsArray != nullptr;
}

// Keeps two failures apart: a string that could not be made is NoMemory, one that the entry
// refused is ComposeJson.
KAVRO_Error AddSchemaString(json_object* entry, const char* key, const char* value) {
    return kavro::AddJsonMember(entry, key, json_object_new_string(value), KAVRO_Error_NoMemory,
                                KAVRO_Error_ComposeJson);
}

// One member of a schema entry. The text is only borrowed: json_object_new_string makes its own
// copy, so it need not outlive the call.
struct SchemaKey {
    const char* key;
    const char* value;  // null: the key is left out
};

// Builds one entry from `keys`, in their order, and appends it; on failure the
// container keeps its old content.
KAVRO_Error AppendSchemaEntry(KAVRO_MetricSchemaContainer* container, std::initializer_list<SchemaKey> keys) {
    // The entry is filled on its own and appended last, so an early return drops the half-built
    // object before metricsArray has seen it.
    kavro::UniqueJson entry(json_object_new_object());
    if (!entry) {
        return KAVRO_Error_NoMemory;
    }
    for (const SchemaKey& key : keys) {
        // This is how an update leaves a field alone: with a null name and the annotation "C", the
        // entry holds metricId and valueAnnotation and has no "name" at all.
        if (key.value == nullptr) {
            continue;
        }
        KAVRO_Error err = AddSchemaString(entry.get(), key.key, key.value);
        if (err != KAVRO_Error_Success) {
            return err;
        }
    }
    if (json_object_array_add(container->metricsArray, entry.get()) != 0) {
        return KAVRO_Error_ComposeJson;
    }
    // json_object_array_add takes over the reference without adding one, so the owner has to let
    // go once it succeeds; otherwise the entry would be freed while the array still holds it.
    entry.release();
    return KAVRO_Error_Success;
}

// One step of the value add functions: the array grows by exactly one
// element, then the copies are made. A failed copy leaves the grown array and
// the old count, which the container handles (it reads only `metricsCount`
// elements).
template <typename Store>
KAVRO_Error AddValue(KAVRO_MetricValueContainer* container, const char* metricId, const char* stringValue,
                     Store store) {
    // The counter is an int and could not be raised past INT_MAX; reaching that limit is reported
    // as lack of memory.
    if (container->metricsCount == INT_MAX) {
        return KAVRO_Error_NoMemory;
    }
    // Widened before the addition, so the sum is made in size_t. With 2 values stored, 3 elements
    // are requested and the new one has index 2.
    size_t count = static_cast<size_t>(container->metricsCount) + 1;
    auto* grown = static_cast<MetricValue*>(realloc(container->metrics, count * sizeof(MetricValue)));
    if (grown == nullptr) {
        return KAVRO_Error_NoMemory;
    }
    // Stored at once, because realloc may have moved the block and freed the old one. If a copy
    // fails below, the container must already point at the new block.
    container->metrics = grown;
    MetricValue& slot = grown[container->metricsCount];
    // realloc leaves the added element uninitialised. Clearing it also zeroes the union bytes that
    // a smaller member, such as the int, does not cover.
    memset(&slot, 0, sizeof(slot));
    char* idCopy = strdup(metricId);
    if (idCopy == nullptr) {
        return KAVRO_Error_NoMemory;
    }
    char* valueCopy = nullptr;
    if (stringValue != nullptr) {
        valueCopy = strdup(stringValue);
        if (valueCopy == nullptr) {
            // The slot is not filled or counted yet, so destroying the container would not reach
            // this copy.
            free(idCopy);
            return KAVRO_Error_NoMemory;
        }
    }
    // Nothing can fail from here on. Both copies now pass to the slot, the second one through
    // `store`, which must also set `type`.
    slot.metricId = idCopy;
    store(slot, valueCopy);
    // Raised last: until then the slot does not exist for the destroyer or for BuildValuesArray.
    container->metricsCount += 1;
    return KAVRO_Error_Success;
}

// A value that needs no copy (integer, bool, double) stored in `field`.
template <typename Value>
KAVRO_Error AddPlainValue(KAVRO_MetricValueContainer* container, const char* metricId, KAVRO_ValueType type,
                          Value MetricValue::*field, Value value) {
    // Checked here because AddValue reads the container and copies the id without testing either.
    if (container == nullptr || metricId == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // The null text tells AddValue that there is no second string to copy, so the lambda ignores
    // its char* argument. `field` and `type` must name the same union member, since `type` alone
    // later decides which one is read.
    return AddValue(container, metricId, nullptr, [&](MetricValue& slot, char*) {
        slot.*field = value;
        slot.type = type;
    });
}

// The JSON of one stored value, or null when it cannot be made; `known` is
// false for a type outside the four value types.
json_object* ValueJson(const MetricValue& value, bool* known) {
    *known = true;
    switch (value.type) {
        case KAVRO_ValueType_Integer: return json_object_new_int64(value.intValue);
        case KAVRO_ValueType_Double: return json_object_new_double(value.doubleValue);
        // The caller's int is stored as given and reduced to a truth value only here: both 1 and 5
        // go out as true.
        case KAVRO_ValueType_Bool: return json_object_new_boolean(value.boolValue != 0);
        case KAVRO_ValueType_String: return json_object_new_string(value.stringValue);
        // A null result alone would be ambiguous, as json-c also returns null when it cannot make
        // a value; `known` tells the two apart.
        default: *known = false; return nullptr;
    }
}

// A new empty object at the end of `array`, owned by the array.
KAVRO_Error AppendNewObject(json_object* array, json_object** item) {
    *item = json_object_new_object();
    if (*item == nullptr) {
        return KAVRO_Error_NoMemory;
    }
    if (json_object_array_add(array, *item) != 0) {
        // A refused add leaves the reference with this function, so it is dropped here. Callers
        // must not use *item after an error.
        json_object_put(*item);
        return KAVRO_Error_ComposeJson;
    }
    return KAVRO_Error_Success;
}

// The "metrics" array of a push: one {"metricId", "value"} object per value.
KAVRO_Error BuildValuesArray(const KAVRO_MetricValueContainer* container, kavro::UniqueJson* out) {
    // Owns the partial tree until the end, so each early return frees the array with its items and
    // leaves *out as it was.
    kavro::UniqueJson array(json_object_new_array());
    if (!array) {
        return KAVRO_Error_NoMemory;
    }
    for (int i = 0; i < container->metricsCount; ++i) {
        const MetricValue& value = container->metrics[i];
        json_object* item = nullptr;
        // The object joins the array before it is filled. `item` is therefore only borrowed, and
        // the error paths below have nothing to release.
        KAVRO_Error appended = AppendNewObject(array.get(), &item);
        if (appended != KAVRO_Error_Success) {
            return appended;
        }
        // A string that cannot be made counts as ComposeJson here, while BuildIdsArray reports
        // NoMemory for the same failure.
        KAVRO_Error err = kavro::AddJsonMember(item, "metricId", json_object_new_string(value.metricId),
                                               KAVRO_Error_ComposeJson, KAVRO_Error_ComposeJson);
        if (err != KAVRO_Error_Success) {
            return err;
        }
        bool known = true;
        json_object* valueJson = ValueJson(value, &known);
        // Must come before AddJsonMember, which would report the null value as ComposeJson instead
        // of InvalidArguments.
        if (!known) {
            return KAVRO_Error_InvalidArguments;
        }
        err = kavro::AddJsonMember(item, "value", valueJson, KAVRO_Error_ComposeJson, KAVRO_Error_ComposeJson);
        if (err != KAVRO_Error_Success) {
            return err;
        }
    }
    *out = std::move(array);
    return KAVRO_Error_Success;
}

// The "metrics" array of a deletion: one {"metricId"} object per id.
KAVRO_Error BuildIdsArray(const char** metricIds, int metricsCount, kavro::UniqueJson* out) {
    kavro::UniqueJson array(json_object_new_array());
    if (!array) {
        return KAVRO_Error_NoMemory;
    }
    for (int i = 0; i < metricsCount; ++i) {
        json_object* item = nullptr;
        KAVRO_Error appended = AppendNewObject(array.get(), &item);
        if (appended != KAVRO_Error_Success) {
            return appended;
        }
        // The ids are used unchecked: KAVRO_DeleteMetrics has already refused a list with a null
        // entry.
        KAVRO_Error err = kavro::AddJsonMember(item, "metricId", json_object_new_string(metricIds[i]),
                                               KAVRO_Error_NoMemory, KAVRO_Error_NoMemory);
        if (err != KAVRO_Error_Success) {
            return err;
        }
    }
    *out = std::move(array);
    return KAVRO_Error_Success;
}

// The common path of creating and updating metrics, which differ only in `pattern`. The container
// is neither emptied nor released here and remains the caller's to destroy.
KAVRO_Error SendSchema(KAVRO_Client* client, const char* sensorId, KAVRO_MetricSchemaContainer* container,
                       const char* pattern) {
    if (client == nullptr || sensorId == nullptr || container == nullptr || container->mainJson == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText topic;
    // The pattern's first two places take the API version and the client id, the third takes
    // sensorId. An unknown client id is refused in there with InvalidArguments, so this function
    // needs no check of its own.
    KAVRO_Error err = kavro::FormatClientTopic(client, &topic, pattern, sensorId);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    return kavro::SendJsonBody(client, topic.get(), container->mainJson);
}

}  // namespace

// Gives a container whose body is {"metrics": []}, or null if any part cannot be made. The caller
// releases it with KAVRO_DestroyMetricSchemaContainer.
KAVRO_MetricSchemaContainer* KAVRO_CreateMetricSchemaContainer(void) {
    auto* container = static_cast<KAVRO_MetricSchemaContainer*>(calloc(1, sizeof(KAVRO_MetricSchemaContainer)));
    if (container == nullptr) {
        return nullptr;
    }
    kavro::UniqueJson mainJson(json_object_new_object());
    if (!mainJson) {
        free(container);
        return nullptr;
    }
    json_object* metricsArray = json_object_new_array();
    // AddJsonMember disposes of the array itself when it fails, and mainJson is released by its
    // owner, which leaves only the calloc block to free by hand.
    if (kavro::AddJsonMember(mainJson.get(), "metrics", metricsArray, KAVRO_Error_NoMemory, KAVRO_Error_ComposeJson) !=
        KAVRO_Error_Success) {
        free(container);
        return nullptr;
    }
    // Handed over only when nothing can fail any more. metricsArray is stored as a plain pointer
    // into this tree, without a reference of its own.
    container->mainJson = mainJson.release();
    container->metricsArray = metricsArray;
    return container;
}

KAVRO_Error KAVRO_DestroyMetricSchemaContainer(KAVRO_MetricSchemaContainer* container) {
    if (container == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // Also releases metricsArray. Putting that one separately would drop a reference the container
    // does not hold.
    json_object_put(container->mainJson);
    free(container);
    return KAVRO_Error_Success;
}

KAVRO_Error KAVRO_AddStandardMetricSchema(KAVRO_MetricSchemaContainer* container, const char* matchingId,
                                          const char* name, KAVRO_ValueUnit value_unit) {
    // Compared as a number, because a C caller can pass an integer that is no enumerator. NoUnit
    // itself is refused and NoSIPercent is the highest value accepted.
    int unit = static_cast<int>(value_unit);
    if (!SchemaContainerUsable(container) || matchingId == nullptr || name == nullptr ||
        unit <= KAVRO_ValueUnit_NoUnit || unit > KAVRO_ValueUnit_NoSIPercent) {
        return KAVRO_Error_InvalidArguments;
    }
    return AppendSchemaEntry(container,
                             {{"valueUnit", GetValueUnitStr(value_unit)}, {"matchingId", matchingId}, {"name", name}});
}

KAVRO_Error KAVRO_AddCustomMetricSchema(KAVRO_MetricSchemaContainer* container, const char* matchingId,
                                        const char* name, KAVRO_ValueType valueType, const char* valueAnnotation) {
    // The same kind of range test as for units: above NoType, up to and including String. A custom
    // metric must also bring an annotation, which a standard one has no parameter for.
    int type = static_cast<int>(valueType);
    if (!SchemaContainerUsable(container) || matchingId == nullptr || name == nullptr || valueAnnotation == nullptr ||
        type <= KAVRO_ValueType_NoType || type > KAVRO_ValueType_String) {
        return KAVRO_Error_InvalidArguments;
    }
    return AppendSchemaEntry(container, {{"valueType", GetValueTypeStr(valueType)},
                                         {"valueAnnotation", valueAnnotation},
                                         {"matchingId", matchingId},
                                         {"name", name}});
}

KAVRO_Error KAVRO_AddMetricUpdateSchema(KAVRO_MetricSchemaContainer* container, const char* metricId, const char* name,
                                        const char* valueAnnotation) {
    // An update must change something, so at least one of name and annotation is required; the
    // missing one is left out of the entry rather than sent empty.
    if (!SchemaContainerUsable(container) || metricId == nullptr || (name == nullptr && valueAnnotation == nullptr)) {
        return KAVRO_Error_InvalidArguments;
    }
    return AppendSchemaEntry(container, {{"metricId", metricId}, {"name", name}, {"valueAnnotation", valueAnnotation}});
}

KAVRO_MetricValueContainer* KAVRO_CreateMetricValueContainer(void) {
    return static_cast<KAVRO_MetricValueContainer*>(calloc(1, sizeof(KAVRO_MetricValueContainer)));
}

KAVRO_Error KAVRO_DestroyMetricValueContainer(KAVRO_MetricValueContainer* container) {
    if (container == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    if (container->metrics != nullptr) {
        // Stops at metricsCount. A further slot left by a failed add holds no copies, so freeing
        // the block is enough for it.
        for (int i = 0; i < container->metricsCount; ++i) {
            MetricValue& value = container->metrics[i];
            free(value.metricId);
            // The pointer shares its bytes with the numbers: for an integer value of 42, free
            // would be given 42 as an address.
            if (value.type == KAVRO_ValueType_String) {
                free(value.stringValue);
            }
        }
        free(container->metrics);
    }
    free(container);
    return KAVRO_Error_Success;
}

KAVRO_Error KAVRO_AddIntegerMetricValue(KAVRO_MetricValueContainer* container, int64_t value, const char* metricId) {
    return AddPlainValue(container, metricId, KAVRO_ValueType_Integer, &MetricValue::intValue, value);
}

KAVRO_Error KAVRO_AddBoolMetricValue(KAVRO_MetricValueContainer* container, int value, const char* metricId) {
    return AddPlainValue(container, metricId, KAVRO_ValueType_Bool, &MetricValue::boolValue, value);
}

KAVRO_Error KAVRO_AddDoubleMetricValue(KAVRO_MetricValueContainer* container, double value, const char* metricId) {
    return AddPlainValue(container, metricId, KAVRO_ValueType_Double, &MetricValue::doubleValue, value);
}

KAVRO_Error KAVRO_AddStringMetricValue(KAVRO_MetricValueContainer* container, const char* value, const char* metricId) {
    // A null value has to be refused here, because AddValue takes a null text to mean "nothing to
    // copy" and would store a string value without a string.
    if (container == nullptr || value == nullptr || metricId == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    return AddValue(container, metricId, value, [](MetricValue& slot, char* valueCopy) {
        slot.stringValue = valueCopy;
        slot.type = KAVRO_ValueType_String;
    });
}

// Sets one time for the whole push, not for a single value; a later call replaces an earlier one.
KAVRO_Error KAVRO_AddEpochTimeStamp(KAVRO_MetricValueContainer* container, uint64_t epochTimestamp) {
    if (container == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    container->timestamp = epochTimestamp;
    container->customTimestampIsSet = 1;
    return KAVRO_Error_Success;
}

KAVRO_Error KAVRO_CreateMetrics(KAVRO_Client* client, const char* sensorId, KAVRO_MetricSchemaContainer* container) {
    return SendSchema(client, sensorId, container, "/%s/%s/sensor/%s/metric");
}

KAVRO_Error KAVRO_UpdateMetrics(KAVRO_Client* client, const char* sensorId, KAVRO_MetricSchemaContainer* container) {
    return SendSchema(client, sensorId, container, "/%s/%s/sensor/%s/metric/update");
}

KAVRO_Error KAVRO_PushMetricValues(KAVRO_Client* client, const char* sensorId, KAVRO_MetricValueContainer* container) {
    if (client == nullptr || container == nullptr || sensorId == nullptr || container->metricsCount <= 0 ||
        container->metrics == nullptr || !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueJson array;
    KAVRO_Error err = BuildValuesArray(container, &array);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    kavro::UniqueJson body(json_object_new_object());
    if (!body) {
        return KAVRO_Error_NoMemory;
    }
    err =
        kavro::AddJsonMember(body.get(), "metrics", array.release(), KAVRO_Error_ComposeJson, KAVRO_Error_ComposeJson);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    kavro::UniqueText topic;
    err = kavro::FormatClientTopic(client, &topic, "/%s/%s/sensor/%s", sensorId);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    if (container->customTimestampIsSet == 1) {
        // The 64 bits go out as json-c's signed integer, unchecked.
        err = kavro::AddJsonMember(body.get(), "timestamp",
                                   json_object_new_int64(static_cast<int64_t>(container->timestamp)),
                                   KAVRO_Error_ComposeJson, KAVRO_Error_ComposeJson);
        if (err != KAVRO_Error_Success) {
            return err;
        }
    }
    return kavro::SendStoredJsonBody(client, topic.get(), body.get());
}

KAVRO_Error KAVRO_DeleteMetrics(KAVRO_Client* client, const char* sensorId, const char** metricIds, int metricsCount) {
    if (client == nullptr || sensorId == nullptr || metricIds == nullptr || metricsCount == 0 ||
        !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    // The whole list is examined before any JSON is built, so a single null id refuses the request
    // with nothing sent.
    for (int i = 0; i < metricsCount; ++i) {
        if (metricIds[i] == nullptr) {
            return KAVRO_Error_InvalidArguments;
        }
    }
    kavro::UniqueJson array;
    KAVRO_Error err = BuildIdsArray(metricIds, metricsCount, &array);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    kavro::UniqueJson body(json_object_new_object());
    if (!body) {
        return KAVRO_Error_NoMemory;
    }
    err = kavro::AddJsonMember(body.get(), "metrics", array.release(), KAVRO_Error_NoMemory, KAVRO_Error_NoMemory);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    kavro::UniqueText topic;
    err = kavro::FormatClientTopic(client, &topic, "/%s/%s/sensor/%s/metric/delete", sensorId);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    // The body is only lent for the call; its owner frees it on return, whatever the result.
    return kavro::SendJsonBody(client, topic.get(), body.get());
}
