// SPDX-License-Identifier: MIT
// One-line texts of the result records, every field in declared order, so a
// test compares a whole record at once and a failure shows the field that
// differs. Texts are quoted ("" is an empty text, null is a null pointer); an
// array is [a, b], [] when it is null with a count of 0, and an inconsistent
// pair of pointer and count is spelled out so that it cannot pass unnoticed.
//
// The Check... functions state what every record a reader gives must hold,
// whatever the payload was; the hostile-input tests apply them.
#ifndef KAVRO_TEST_RECORD_TEXT_H
#define KAVRO_TEST_RECORD_TEXT_H

#include <gtest/gtest.h>

#include <string>

#include "kavro_client.h"

namespace kavro_test {

// The Text functions turn a record into one string, and the Check functions test its rules; both
// walk the same structures. Array fields go through ArrayText, which calls a lambda for each
// element, and string fields through Quoted, so a null pointer at any level is printed instead of
// read. The Check functions use non-fatal expectations, so one pass reports several broken rules,
// and CheckSensor, CheckMetric and CheckCreated attach the record's text to each failure. Nothing
// here changes or frees a record, and the returned strings are copies.
inline std::string Quoted(const char* text) { return text == nullptr ? "null" : "\"" + std::string(text) + "\""; }

// Calls describe only with a non-null pointer and a positive count, so the lambdas need no check
// of their own. Elements "a" and "b" come out as ["a", "b"].
template <typename Element, typename Describe>
std::string ArrayText(const Element* elements, int count, Describe describe) {
    if (elements == nullptr) {
        return count == 0 ? "[]" : "<null array, count " + std::to_string(count) + ">";
    }
    // A pointer with a count of 0 gets its own text, because "[]" is kept for the null pointer
    // with count 0; a negative count ends here too.
    if (count <= 0) {
        return "<array with count " + std::to_string(count) + ">";
    }
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        // The separator is a plain character pointer, so describe has to return a std::string for
        // the + to join them.
        out += (i ? ", " : "") + describe(elements[i]);
    }
    return out + "]";
}

inline std::string SensorText(const KAVRO_SensorMetadata& s) {
    return "name=" + Quoted(s.name) + " sensorId=" + Quoted(s.sensorId) + " frequency=" + std::to_string(s.frequency) +
           " type=" + std::to_string(s.sensorType) + " pluginName=" + Quoted(s.pluginName) +
           " pluginDownloadUrl=" + Quoted(s.pluginDownloadUrl) + " params=" +
           ArrayText(s.pluginParameters, s.pluginParametersCount,
                     [](const KAVRO_PluginParameter& p) {
                         return Quoted(p.parameterName) + ":" + Quoted(p.parameterValue);
                     }) +
           " monitoringService=" + Quoted(s.monitoringService) + " metrics=" +
           ArrayText(s.metrics, s.metricsCount, [](const KAVRO_MetricInfo& m) { return Quoted(m.metricId); });
}

// A null record gives a bare null, so a test can pass a returned pointer without checking it
// first.
inline std::string SensorText(const KAVRO_SensorMetadata* s) { return s == nullptr ? "null" : SensorText(*s); }

inline std::string SensorsText(const KAVRO_SensorsInfo* list) {
    if (list == nullptr) {
        return "null";
    }
    // Braces mark where one sensor ends, since its fields are separated by spaces only. A list
    // without sensors gives [], unlike a null list.
    return ArrayText(list->sensors, list->sensorsCount,
                     [](const KAVRO_SensorMetadata& s) { return "{" + SensorText(s) + "}"; });
}

inline std::string MetricText(const KAVRO_MetricMetadata* m) {
    if (m == nullptr) {
        return "null";
    }
    // Unit and type appear as their enum numbers, not their names.
    return "id=" + Quoted(m->id) + " unit=" + std::to_string(m->valueUnit) + " type=" + std::to_string(m->valueType) +
           " annotation=" + Quoted(m->valueAnnotation) + " lastUpdated=" + std::to_string(m->lastUpdated) +
           " value=" + Quoted(m->value) + " name=" + Quoted(m->name);
}

inline std::string CreatedText(const KAVRO_CreatedMetrics* c) {
    if (c == nullptr) {
        return "null";
    }
    return "sensorId=" + Quoted(c->sensorId) +
           " metrics=" + ArrayText(c->metrics, c->metricsCount, [](const KAVRO_CreatedMetric& m) {
               return Quoted(m.matchingId) + "->" + Quoted(m.metricId);
           });
}

// Both expectations are needed: a non-null pointer with count -1 satisfies the second, as both
// sides are false, and is caught only by the first.
template <typename Element>
void CheckArray(const Element* elements, int count) {
    EXPECT_GE(count, 0);
    EXPECT_EQ(elements == nullptr, count == 0) << "array " << static_cast<const void*>(elements) << " count " << count;
}

inline void CheckSensor(const KAVRO_SensorMetadata& s) {
    SCOPED_TRACE(SensorText(s));
    EXPECT_NE(s.name, nullptr);
    EXPECT_NE(s.sensorId, nullptr);
    CheckArray(s.pluginParameters, s.pluginParametersCount);
    CheckArray(s.metrics, s.metricsCount);
    // The pointer is tested again because a failed CheckArray does not stop the function; a null
    // array with count 3 would otherwise be dereferenced here.
    for (int i = 0; s.pluginParameters != nullptr && i < s.pluginParametersCount; ++i) {
        const KAVRO_PluginParameter& p = s.pluginParameters[i];
        // Parameters must be non-empty as well as non-null, while a metric id below may be an
        // empty text.
        EXPECT_TRUE(p.parameterName != nullptr && p.parameterName[0] != '\0');
        EXPECT_TRUE(p.parameterValue != nullptr && p.parameterValue[0] != '\0');
    }
    for (int i = 0; s.metrics != nullptr && i < s.metricsCount; ++i) {
        EXPECT_NE(s.metrics[i].metricId, nullptr);
    }
    // The type decides which group of fields is filled. A null pluginParameters, together with
    // CheckArray above, also forces its count to 0.
    switch (s.sensorType) {
        case KAVRO_SensorType_Plugin:
            EXPECT_NE(s.pluginName, nullptr);
            EXPECT_NE(s.pluginDownloadUrl, nullptr);
            EXPECT_EQ(s.monitoringService, nullptr);
            break;
        case KAVRO_SensorType_Standard:
            EXPECT_EQ(s.pluginName, nullptr);
            EXPECT_EQ(s.pluginDownloadUrl, nullptr);
            EXPECT_EQ(s.pluginParameters, nullptr);
            EXPECT_NE(s.monitoringService, nullptr);
            break;
        case KAVRO_SensorType_None:
            EXPECT_EQ(s.pluginName, nullptr);
            EXPECT_EQ(s.pluginDownloadUrl, nullptr);
            EXPECT_EQ(s.pluginParameters, nullptr);
            EXPECT_EQ(s.monitoringService, nullptr);
            break;
        default: ADD_FAILURE() << "sensor type " << s.sensorType;
    }
}

inline void CheckSensors(const KAVRO_SensorsInfo& list) {
    CheckArray(list.sensors, list.sensorsCount);
    for (int i = 0; list.sensors != nullptr && i < list.sensorsCount; ++i) {
        CheckSensor(list.sensors[i]);
    }
}

inline void CheckMetric(const KAVRO_MetricMetadata& m) {
    SCOPED_TRACE(MetricText(&m));
    EXPECT_NE(m.id, nullptr);
    EXPECT_NE(m.value, nullptr);
    EXPECT_NE(m.name, nullptr);
    // Unit and type exclude each other: a record with a unit has no type and no annotation, and
    // one without a unit needs both. The upper bounds name the last accepted enum values, so a
    // value beyond them fails.
    if (m.valueUnit != KAVRO_ValueUnit_NoUnit) {
        EXPECT_GT(m.valueUnit, KAVRO_ValueUnit_NoUnit);
        EXPECT_LE(m.valueUnit, KAVRO_ValueUnit_NoSIPercent);
        EXPECT_EQ(m.valueType, KAVRO_ValueType_NoType);
        EXPECT_EQ(m.valueAnnotation, nullptr);
    } else {
        EXPECT_GT(m.valueType, KAVRO_ValueType_NoType);
        EXPECT_LE(m.valueType, KAVRO_ValueType_String);
        EXPECT_NE(m.valueAnnotation, nullptr);
    }
}

// The trace text is built before the checks run, which works on a broken record because ArrayText
// reads no elements from an inconsistent pair.
inline void CheckCreated(const KAVRO_CreatedMetrics& c) {
    SCOPED_TRACE(CreatedText(&c));
    EXPECT_NE(c.sensorId, nullptr);
    CheckArray(c.metrics, c.metricsCount);
    for (int i = 0; c.metrics != nullptr && i < c.metricsCount; ++i) {
        EXPECT_NE(c.metrics[i].matchingId, nullptr);
        EXPECT_NE(c.metrics[i].metricId, nullptr);
    }
}

}  // namespace kavro_test

#endif
