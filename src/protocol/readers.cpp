// SPDX-License-Identifier: MIT
// The records built from the agent's replies: their readers, the operations on
// one element, and the destroyers the device program releases them with.
//
// A reader never hands out a partly filled record. Each one builds into a
// record of its own that an owner releases on every early return, and gives
// the record away only once everything is in place. Arrays whose length the
// JSON already tells are allocated once at that length (and counted as they
// fill), so a reply with a very long array costs one allocation, not one
// reallocation per element.
#include "protocol/readers.h"

#include <json-c/json.h>
#include <json-c/json_object_iterator.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "core/owners.h"
#include "protocol/vocabulary.h"

namespace {

using Json = kavro::UniqueJson;

// Deleters for the unique_ptr owners in the readers below. The records come from calloc, so plain
// delete would not do; going through the public destroyers also frees what a partly filled record
// already holds.
struct SensorsInfoDestroy {
    void operator()(KAVRO_SensorsInfo* p) const noexcept { KAVRO_DestroySensorsInfo(p); }
};
struct SensorMetadataDestroy {
    void operator()(KAVRO_SensorMetadata* p) const noexcept { KAVRO_DestroySensorMetadata(p); }
};
struct CreatedMetricsDestroy {
    void operator()(KAVRO_CreatedMetrics* p) const noexcept { KAVRO_DestroyCreatedMetrics(p); }
};
struct MetricMetadataDestroy {
    void operator()(KAVRO_MetricMetadata* p) const noexcept { KAVRO_DestroyMetricMetadata(p); }
};

// A sensor record on the stack whose contents are released unless handed on.
class SensorOwner {
public:
    SensorOwner() = default;
    // Does nothing after Release, because record_ is then empty and there are only null pointers
    // to free.
    ~SensorOwner() { DestroySensorMetadata(&record_); }
    // A copy would hold the same pointers, and both destructors would free them.
    SensorOwner(const SensorOwner&) = delete;
    SensorOwner& operator=(const SensorOwner&) = delete;
    KAVRO_SensorMetadata* get() { return &record_; }
    KAVRO_SensorMetadata Release() {
        // A plain struct copy carries the pointers over; emptying record_ afterwards leaves the
        // caller as their only owner.
        KAVRO_SensorMetadata out = record_;
        record_ = KAVRO_SensorMetadata{};
        return out;
    }

private:
    KAVRO_SensorMetadata record_{};
};

Json Parse(const char* message) {
    // A missing message and one that does not parse both give an empty owner, so callers have one
    // case to test. The payload null ends up there too, since json-c represents it as a null
    // pointer.
    if (message == nullptr) {
        return Json();
    }
    // The tokener's default depth limit turns a deeply nested payload into a
    // plain parse failure.
    return Json(json_tokener_parse(message));
}

// The value of `key`, or null when the key is absent, holds JSON null, or
// `object` is not an object at all.
json_object* Member(json_object* object, const char* key) {
    json_object* value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value)) {
        return nullptr;
    }
    return value;
}

// Unlike Member, this is true for a key that holds JSON null. ReadSensor relies on the difference:
// a sensor without "pluginName" is accepted, one with "pluginName": null is refused.
bool Has(json_object* object, const char* key) {
    return object != nullptr && json_object_object_get_ex(object, key, nullptr);
}

// The text of whatever `key` holds (a non-string value gives its JSON form);
// null when there is no value. The text belongs to the parsed JSON.
const char* Text(json_object* object, const char* key) {
    json_object* value = Member(object, key);
    // A number is accepted as text: {"metricId": 42} gives "42". The pointer dies with the parsed
    // JSON, so whatever outlives the reader must be copied.
    return value == nullptr ? nullptr : json_object_get_string(value);
}

// A heap copy of the text of `key`; false when there is none or no memory.
bool CopyText(json_object* object, const char* key, char** out) {
    // The target is overwritten without being freed, so it must not own a text yet.
    const char* text = Text(object, key);
    if (text == nullptr) {
        return false;
    }
    *out = strdup(text);
    return *out != nullptr;
}

// A zeroed block for `count` elements of an array read from JSON; a count of
// 0 leaves the array null. False when the count does not fit the record's
// signed counter or memory runs out.
template <typename Element>
bool AllocateElements(size_t count, Element** out) {
    *out = nullptr;
    // Answered before calloc, which may return null for zero elements; an empty list would then
    // look like lack of memory.
    if (count == 0) {
        return true;
    }
    if (count > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    *out = static_cast<Element*>(calloc(count, sizeof(Element)));
    return *out != nullptr;
}

int InitializePluginParameter(KAVRO_PluginParameter* pluginParameter, const char* name, const char* value) {
    if (pluginParameter == nullptr || name == nullptr || value == nullptr) {
        return 0;
    }
    // Both copies exist before either is stored, so a failure leaves the slot untouched. That
    // matters because ReadPluginParameters counts a slot only after success, and an uncounted one
    // is never cleaned up.
    kavro::UniqueText nameCopy(strdup(name));
    kavro::UniqueText valueCopy(strdup(value));
    if (!nameCopy || !valueCopy) {
        return 0;
    }
    pluginParameter->parameterName = nameCopy.release();
    pluginParameter->parameterValue = valueCopy.release();
    return 1;
}

// Frees the two texts but not the slot, which is part of the array and goes with it.
void DestroyPluginParameter(KAVRO_PluginParameter* pluginParameter) {
    free(pluginParameter->parameterName);
    free(pluginParameter->parameterValue);
    pluginParameter->parameterName = nullptr;
    pluginParameter->parameterValue = nullptr;
}

int CreateMetricInfo(json_object* objMetric, KAVRO_MetricInfo* metric) {
    if (objMetric == nullptr || metric == nullptr) {
        return 0;
    }
    // On failure metricId stays null in a zeroed slot, so DestroyMetricInfo can run on it.
    return CopyText(objMetric, "metricId", &metric->metricId) ? 1 : 0;
}

void DestroyMetricInfo(KAVRO_MetricInfo* metric) {
    free(metric->metricId);
    metric->metricId = nullptr;
}

int FillCreatedMetric(json_object* objMetric, KAVRO_CreatedMetric* metric) {
    if (objMetric == nullptr || metric == nullptr) {
        return 0;
    }
    // Both ids are required. They are looked up first and copied afterwards, so a reply that lacks
    // one costs no allocation.
    const char* metricId = Text(objMetric, "metricId");
    if (metricId == nullptr) {
        return 0;
    }
    const char* matchingId = Text(objMetric, "matchingId");
    if (matchingId == nullptr) {
        return 0;
    }
    kavro::UniqueText metricIdCopy(strdup(metricId));
    kavro::UniqueText matchingIdCopy(strdup(matchingId));
    if (!metricIdCopy || !matchingIdCopy) {
        return 0;
    }
    // Stored together, so the slot holds either both ids or neither.
    metric->metricId = metricIdCopy.release();
    metric->matchingId = matchingIdCopy.release();
    return 1;
}

void DestroyCreatedMetric(KAVRO_CreatedMetric* metric) {
    free(metric->matchingId);
    free(metric->metricId);
    metric->matchingId = nullptr;
    metric->metricId = nullptr;
}

// The members of "pluginParams" that carry a name and a value, in the order
// of the payload; the others are skipped.
bool ReadPluginParameters(json_object* params, KAVRO_SensorMetadata* record) {
    // An upper bound for the parameters, since some members may be skipped. For {"a": "1", "b":
    // "", "c": null} there is room for 3, and the count ends at 1.
    int members = json_object_object_length(params);
    if (members <= 0) {
        return true;
    }
    if (!AllocateElements(static_cast<size_t>(members), &record->pluginParameters)) {
        return false;
    }
    json_object_iterator it = json_object_iter_begin(params);
    json_object_iterator end = json_object_iter_end(params);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        const char* name = json_object_iter_peek_name(&it);
        json_object* value = json_object_iter_peek_value(&it);
        // JSON null arrives as a null pointer. Such a member is skipped like one without a name
        // and does not fail the sensor.
        if (name == nullptr || name[0] == '\0' || value == nullptr) {
            continue;
        }
        const char* text = json_object_get_string(value);
        // The value exists at this point, so having no text for it is a failure and not a member
        // to skip.
        if (text == nullptr) {
            return false;
        }
        if (text[0] == '\0') {
            continue;
        }
        // Keeps the write below inside the block, which has exactly `members` elements.
        if (record->pluginParametersCount >= members) {
            return false;
        }
        // Indexed by the count and not by the member's position, so skipped members leave no gaps
        // in the array.
        KAVRO_PluginParameter* slot = &record->pluginParameters[record->pluginParametersCount];
        if (!InitializePluginParameter(slot, name, text)) {
            return false;
        }
        ++record->pluginParametersCount;
    }
    // If every member was skipped the block is dropped, so a count of 0 goes with a null array,
    // just as for an empty "pluginParams".
    if (record->pluginParametersCount == 0) {
        free(record->pluginParameters);
        record->pluginParameters = nullptr;
    }
    return true;
}

bool ReadMetrics(json_object* metrics, KAVRO_SensorMetadata* record) {
    // An absent or null "metrics" comes in as a null pointer and is refused here, as is any other
    // type. An empty array passes and leaves the record with no metrics. The test also has to
    // precede the length call, which is meant for arrays only.
    if (!json_object_is_type(metrics, json_type_array)) {
        return false;
    }
    size_t length = json_object_array_length(metrics);
    if (!AllocateElements(length, &record->metrics)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        json_object* element = json_object_array_get_idx(metrics, i);
        if (element == nullptr) {
            return false;
        }
        // Counted before it is filled, so that the release after a failure covers this slot too.
        // The block is zeroed, so an id that was never set is null and free ignores it.
        ++record->metricsCount;
        if (!CreateMetricInfo(element, &record->metrics[i])) {
            return false;
        }
    }
    return true;
}

// Fills `record`, which starts empty; on false the caller releases what is in it.
bool ReadSensor(json_object* objSensor, KAVRO_SensorMetadata* record) {
    // Name and id are required; whatever was copied before a failure stays in `record` for the
    // caller's owner to free.
    if (!CopyText(objSensor, "name", &record->name) || !CopyText(objSensor, "sensorId", &record->sensorId)) {
        return false;
    }
    // Optional: without the key the frequency keeps its initial 0, but a value that cannot be read
    // refuses the whole sensor.
    if (Has(objSensor, "frequency") && !kavro::ReadJsonInt(Member(objSensor, "frequency"), &record->frequency)) {
        return false;
    }
    // The plugin branch comes first, so a sensor with both keys is read as a plugin and its
    // "monitoringService" is ignored. A plugin must also have a download URL.
    if (Has(objSensor, "pluginName")) {
        if (!CopyText(objSensor, "pluginName", &record->pluginName) ||
            !CopyText(objSensor, "pluginDownloadUrl", &record->pluginDownloadUrl)) {
            return false;
        }
        if (Has(objSensor, "pluginParams")) {
            json_object* params = Member(objSensor, "pluginParams");
            // json_object_get_type answers json_type_null for a null pointer, so "pluginParams":
            // null is refused, while leaving the key out is allowed.
            if (json_object_get_type(params) != json_type_object || !ReadPluginParameters(params, record)) {
                return false;
            }
        }
        record->sensorType = KAVRO_SensorType_Plugin;
    } else if (Has(objSensor, "monitoringService")) {
        if (!CopyText(objSensor, "monitoringService", &record->monitoringService)) {
            return false;
        }
        record->sensorType = KAVRO_SensorType_Standard;
    }
    // A sensor with neither key gets here as well, with sensorType still at its initial zero
    // value.
    return ReadMetrics(Member(objSensor, "metrics"), record);
}

}  // namespace

// Returns 1 with a filled record or 0 with an empty one. The target is reset without being
// released, so it must own nothing on entry.
int CreateSensorMetadata(json_object* objSensor, KAVRO_SensorMetadata* sensorMetadata) {
    if (sensorMetadata == nullptr) {
        return 0;
    }
    *sensorMetadata = KAVRO_SensorMetadata{};
    if (objSensor == nullptr) {
        return 0;
    }
    // Filled here and not in the caller's record, so a failure halfway is cleaned up by the owner
    // and never shows outside.
    SensorOwner record;
    if (!ReadSensor(objSensor, record.get())) {
        return 0;
    }
    *sensorMetadata = record.Release();
    return 1;
}

// Releases the contents but not the record itself, which lets it serve stack records, array
// elements and heap records alike. It leaves the record empty, so a second call finds nothing to
// free.
void DestroySensorMetadata(KAVRO_SensorMetadata* sensor) {
    if (sensor == nullptr) {
        return;
    }
    free(sensor->name);
    free(sensor->sensorId);
    free(sensor->pluginName);
    if (sensor->pluginParameters != nullptr) {
        // Only counted slots are visited; ReadPluginParameters may have allocated more than it
        // filled.
        for (int32_t i = 0; i < sensor->pluginParametersCount; ++i) {
            DestroyPluginParameter(&sensor->pluginParameters[i]);
        }
        free(sensor->pluginParameters);
    }
    free(sensor->pluginDownloadUrl);
    free(sensor->monitoringService);
    if (sensor->metrics != nullptr) {
        for (int32_t i = 0; i < sensor->metricsCount; ++i) {
            DestroyMetricInfo(&sensor->metrics[i]);
        }
        free(sensor->metrics);
    }
    *sensor = KAVRO_SensorMetadata{};
}

KAVRO_SensorsInfo* CreateSensorsInfo(const char* message) {
    Json json = Parse(message);
    if (!json) {
        return nullptr;
    }
    // calloc makes the list valid and empty from the start, so its deleter can run on each early
    // return below.
    std::unique_ptr<KAVRO_SensorsInfo, SensorsInfoDestroy> list(
        static_cast<KAVRO_SensorsInfo*>(calloc(1, sizeof(KAVRO_SensorsInfo))));
    if (!list || !json_object_is_type(json.get(), json_type_array)) {
        return nullptr;
    }
    size_t length = json_object_array_length(json.get());
    if (!AllocateElements(length, &list->sensors)) {
        return nullptr;
    }
    for (size_t i = 0; i < length; ++i) {
        json_object* element = json_object_array_get_idx(json.get(), i);
        // A JSON null element comes back as a null pointer. One such element, or one sensor that
        // cannot be read, refuses the whole list; no shortened list is returned.
        if (element == nullptr) {
            return nullptr;
        }
        // Raised first so the destroyer covers this slot. If the reader fails, it has left the
        // slot empty, and releasing that is harmless.
        ++list->sensorsCount;
        if (!CreateSensorMetadata(element, &list->sensors[i])) {
            return nullptr;
        }
    }
    return list.release();
}

// Reads a reply that is a single sensor object into a heap record, to be released with
// KAVRO_DestroySensorMetadata.
KAVRO_SensorMetadata* CreateSensorMetadataEx(const char* message) {
    Json json = Parse(message);
    if (!json) {
        return nullptr;
    }
    std::unique_ptr<KAVRO_SensorMetadata, SensorMetadataDestroy> record(
        static_cast<KAVRO_SensorMetadata*>(calloc(1, sizeof(KAVRO_SensorMetadata))));
    if (!record || !CreateSensorMetadata(json.get(), record.get())) {
        return nullptr;
    }
    return record.release();
}

// Returns 1 and sets both outputs, or returns 0 and leaves both untouched. The two texts are
// separate heap copies that the caller must free.
int ParseSensorId(const char* message, char** name, char** sensorId) {
    if (name == nullptr || sensorId == nullptr) {
        return 0;
    }
    Json json = Parse(message);
    if (!json) {
        return 0;
    }
    const char* nameText = Text(json.get(), "name");
    const char* idText = Text(json.get(), "sensorId");
    if (nameText == nullptr || idText == nullptr) {
        return 0;
    }
    // Copied while `json` is alive, because the looked-up texts belong to it and vanish on return.
    kavro::UniqueText nameCopy(strdup(nameText));
    kavro::UniqueText idCopy(strdup(idText));
    if (!nameCopy || !idCopy) {
        return 0;
    }
    *name = nameCopy.release();
    *sensorId = idCopy.release();
    return 1;
}

KAVRO_CreatedMetrics* CreateCreatedMetrics(const char* message, const char* sensorId) {
    if (sensorId == nullptr) {
        return nullptr;
    }
    Json json = Parse(message);
    if (!json) {
        return nullptr;
    }
    std::unique_ptr<KAVRO_CreatedMetrics, CreatedMetricsDestroy> record(
        static_cast<KAVRO_CreatedMetrics*>(calloc(1, sizeof(KAVRO_CreatedMetrics))));
    if (!record) {
        return nullptr;
    }
    // The id is taken from the argument, not from the reply, and copied so that the record does
    // not depend on the caller's string.
    record->sensorId = strdup(sensorId);
    if (record->sensorId == nullptr || !json_object_is_type(json.get(), json_type_array)) {
        return nullptr;
    }
    size_t length = json_object_array_length(json.get());
    if (!AllocateElements(length, &record->metrics)) {
        return nullptr;
    }
    for (size_t i = 0; i < length; ++i) {
        json_object* element = json_object_array_get_idx(json.get(), i);
        if (element == nullptr) {
            return nullptr;
        }
        // As in the other lists, the slot is counted before it is filled. FillCreatedMetric leaves
        // a failed slot zeroed, so the destroyer frees nothing in it.
        ++record->metricsCount;
        if (!FillCreatedMetric(element, &record->metrics[i])) {
            return nullptr;
        }
    }
    return record.release();
}

// Checks every field first, using texts that still belong to the parsed JSON, and only then
// allocates and copies. `json` therefore has to live until the last strdup.
KAVRO_MetricMetadata* CreateMetricMetadata(const char* message) {
    Json json = Parse(message);
    if (!json) {
        return nullptr;
    }
    json_object* object = json.get();
    const char* metricId = Text(object, "metricId");
    if (metricId == nullptr) {
        return nullptr;
    }
    KAVRO_ValueUnit valueUnit = KAVRO_ValueUnit_NoUnit;
    KAVRO_ValueType valueType = KAVRO_ValueType_NoType;
    const char* valueAnnotation = nullptr;
    // The presence of "valueUnit" alone decides the kind of metric. With it, valueType stays
    // NoType, and "valueType" and "valueAnnotation" are not looked at even if the reply has them.
    if (Has(object, "valueUnit")) {
        const char* unit = Text(object, "valueUnit");
        if (unit == nullptr) {
            return nullptr;
        }
        // "No_Unit" maps to 0 too: a standard metric must name a real unit.
        valueUnit = GetValueUnitFromStr(unit);
        if (valueUnit == KAVRO_ValueUnit_NoUnit) {
            return nullptr;
        }
    } else {
        const char* type = Text(object, "valueType");
        if (type == nullptr) {
            return nullptr;
        }
        // A type name that maps to NoType is refused, so a returned record has either a real unit
        // or a real type, and not both.
        valueType = GetValueTypeFromStr(type);
        if (valueType == KAVRO_ValueType_NoType) {
            return nullptr;
        }
        valueAnnotation = Text(object, "valueAnnotation");
        if (valueAnnotation == nullptr) {
            return nullptr;
        }
    }
    // Required, so JSON null fails here rather than reading as 0.
    json_object* lastUpdatedValue = Member(object, "lastUpdated");
    int64_t lastUpdated = 0;
    if (lastUpdatedValue == nullptr || !kavro::ReadJsonInt64(lastUpdatedValue, &lastUpdated)) {
        return nullptr;
    }
    // The value is kept as text whatever its JSON type: 42 becomes "42" and true becomes "true".
    // JSON null has no text and is refused.
    const char* value = Text(object, "value");
    const char* name = Text(object, "name");
    if (value == nullptr || name == nullptr) {
        return nullptr;
    }

    std::unique_ptr<KAVRO_MetricMetadata, MetricMetadataDestroy> record(
        static_cast<KAVRO_MetricMetadata*>(calloc(1, sizeof(KAVRO_MetricMetadata))));
    if (!record) {
        return nullptr;
    }
    record->valueUnit = valueUnit;
    record->valueType = valueType;
    // The agent's value is kept bit for bit; the library does not interpret it.
    record->lastUpdated = static_cast<uint64_t>(lastUpdated);
    // All three copies are tried and then tested together. If one fails, the owner frees the
    // others, as free accepts the null.
    record->id = strdup(metricId);
    record->value = strdup(value);
    record->name = strdup(name);
    if (record->id == nullptr || record->value == nullptr || record->name == nullptr) {
        return nullptr;
    }
    // Set for custom metrics only; a standard metric leaves this field null.
    if (valueAnnotation != nullptr) {
        record->valueAnnotation = strdup(valueAnnotation);
        if (record->valueAnnotation == nullptr) {
            return nullptr;
        }
    }
    return record.release();
}

void KAVRO_DestroySensorsInfo(KAVRO_SensorsInfo* sensorsInfo) {
    if (sensorsInfo == nullptr) {
        return;
    }
    if (sensorsInfo->sensors != nullptr) {
        for (int32_t i = 0; i < sensorsInfo->sensorsCount; ++i) {
            // Frees what each sensor holds; the elements themselves are one block, freed after the
            // loop.
            DestroySensorMetadata(&sensorsInfo->sensors[i]);
        }
        free(sensorsInfo->sensors);
    }
    free(sensorsInfo);
}

void KAVRO_DestroySensorMetadata(KAVRO_SensorMetadata* sensorMetadata) {
    if (sensorMetadata == nullptr) {
        return;
    }
    // The contents go first, since their pointers are read from the record that is freed next.
    // Only a record with its own heap block may be passed here, not an element of a
    // KAVRO_SensorsInfo.
    DestroySensorMetadata(sensorMetadata);
    free(sensorMetadata);
}

void KAVRO_DestroyMetricMetadata(KAVRO_MetricMetadata* metricMetadata) {
    if (metricMetadata == nullptr) {
        return;
    }
    free(metricMetadata->name);
    free(metricMetadata->id);
    free(metricMetadata->value);
    // Null for a standard metric, and other fields may be null in a half-built record; free
    // ignores both.
    free(metricMetadata->valueAnnotation);
    free(metricMetadata);
}

void KAVRO_DestroyCreatedMetrics(KAVRO_CreatedMetrics* createdMetrics) {
    if (createdMetrics == nullptr) {
        return;
    }
    // The array is null for an empty reply or when the reader gave up before allocating it.
    if (createdMetrics->metrics != nullptr) {
        for (int32_t i = 0; i < createdMetrics->metricsCount; ++i) {
            DestroyCreatedMetric(&createdMetrics->metrics[i]);
        }
        free(createdMetrics->metrics);
    }
    free(createdMetrics->sensorId);
    free(createdMetrics);
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(CreateSensorMetadata);
KAVRO_INTERNAL_VERSIONS(DestroySensorMetadata);
