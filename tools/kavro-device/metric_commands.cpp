// SPDX-License-Identifier: MIT
// create-metrics, update-metrics, delete-metrics, push, describe.
#include <strings.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "codes.h"
#include "commands.h"

namespace kavro_device {
namespace {

// Carries out the commands on metrics along one path: check the arguments, gather them in a
// library container or an id list, send the request with Session::Send, wait for the matching
// event with AwaitReply, then give JSON fields and a text to output.Done. A status other than
// kProceed from sending or waiting ends the command at once. A push may first ask the agent for
// each metric's description, because the metric's type decides how the value's text is read.
// Unique pointers own the containers, so early returns release them as well.
struct SchemaFree {
    void operator()(KAVRO_MetricSchemaContainer* container) const { KAVRO_DestroyMetricSchemaContainer(container); }
};
// Runs on every way out of PushValues, early returns included; unique_ptr does not call it for a
// null pointer.
struct ValuesFree {
    void operator()(KAVRO_MetricValueContainer* container) const { KAVRO_DestroyMetricValueContainer(container); }
};
using SchemaContainer = std::unique_ptr<KAVRO_MetricSchemaContainer, SchemaFree>;
using ValueContainer = std::unique_ptr<KAVRO_MetricValueContainer, ValuesFree>;

// TEXT split at its first `count` colons: "a:b:c:d" in two gives a, b, "c:d".
std::vector<std::string> SplitColons(const std::string& text, size_t count) {
    // Ends up with one to count + 1 parts. Split in two, "m::note" gives m, an empty part and
    // note, which is how update-metrics leaves out the name.
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < count) {
        size_t colon = text.find(':', start);
        if (colon == std::string::npos) {
            break;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    // The rest is added even when it is empty, so callers can read parts[0] unchecked, and "m:"
    // gives m and an empty part.
    parts.push_back(text.substr(start));
    return parts;
}

// NAME:UNIT or NAME:TYPE[:ANNOTATION] added to `container`.
bool AddDefinition(KAVRO_MetricSchemaContainer* container, const std::string& definition, std::string* name,
                   std::string* error) {
    std::vector<std::string> parts = SplitColons(definition, 2);
    *name = parts[0];
    if (parts.size() < 2 || name->empty()) {
        *error = "\"" + definition + "\" is no metric definition: give NAME:UNIT or NAME:TYPE[:ANNOTATION]";
        return false;
    }
    KAVRO_ValueType type = KAVRO_ValueType_NoType;
    KAVRO_ValueUnit unit = KAVRO_ValueUnit_NoUnit;
    KAVRO_Error err = KAVRO_Error_Success;
    // Types are tried before units, so a word that both parsers accept counts as a type. Only the
    // first two colons split, so an annotation may hold colons itself: "m:double:a:b" has the
    // annotation "a:b".
    if (ParseType(parts[1], &type)) {
        std::string annotation = parts.size() > 2 ? parts[2] : "";
        // The name is also the matching id, by which the reply gives each
        // new metric's id.
        err = KAVRO_AddCustomMetricSchema(container, name->c_str(), name->c_str(), type, annotation.c_str());
    } else if (ParseUnit(parts[1], &unit)) {
        // The number of parts decides, not their content: NAME:UNIT: with a trailing colon has
        // three parts and is refused too.
        if (parts.size() > 2) {
            *error = "\"" + definition + "\": a metric with a unit takes no annotation";
            return false;
        }
        err = KAVRO_AddStandardMetricSchema(container, name->c_str(), name->c_str(), unit);
    } else {
        *error = "\"" + parts[1] + "\" is neither a unit nor a value type (see kavro-device units)";
        return false;
    }
    if (err != KAVRO_Error_Success) {
        *error = "KAVRO_Add...MetricSchema: " + ErrorName(err);
        return false;
    }
    return true;
}

// Decides how a value's text is parsed, which library call adds it and which JSON type it has in
// the output.
enum class ValueKind { Integer, Double, Bool, String };

// A metric with a unit holds numbers; one with a value type, values of it.
ValueKind KindOf(json_object* metric) {
    // An integer or bool valueType is decided before the unit is looked at. What is neither of
    // these, nor double, and has no unit ends as String, which takes any text unchanged.
    std::string type = Text(metric, "valueType");
    if (type == "integer") {
        return ValueKind::Integer;
    }
    if (type == "bool") {
        return ValueKind::Bool;
    }
    if (type == "double" || !Text(metric, "valueUnit").empty()) {
        return ValueKind::Double;
    }
    return ValueKind::String;
}

// --type's word, as create-metrics spells the types.
bool KindNamed(const std::string& word, ValueKind* kind) {
    // The comparison ignores case, and *kind is left alone when no word matches.
    const std::pair<const char*, ValueKind> kinds[] = {{"integer", ValueKind::Integer},
                                                       {"double", ValueKind::Double},
                                                       {"bool", ValueKind::Bool},
                                                       {"string", ValueKind::String}};
    for (const auto& [name, value] : kinds) {
        if (strcasecmp(word.c_str(), name) == 0) {
            *kind = value;
            return true;
        }
    }
    return false;
}

// A value as the agent describes it, for a person: a double in its
// shortest form that reads back the same ("25.100000000000001" is 25.1);
// whole numbers and texts as they are.
std::string Readable(const std::string& text) {
    // Text without a point or exponent never goes through a double, so long whole numbers keep all
    // their digits. Any other character, as in "v1.2", also leaves the text as it is.
    if (text.find_first_of(".eE") == std::string::npos ||
        text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
        return text;
    }
    char* end = nullptr;
    errno = 0;
    double value = strtod(text.c_str(), &end);
    char shortest[64];
    // Without a format argument to_chars picks the shorter of plain and exponent notation, so
    // "100000.0" becomes "1e+05". The longest double needs 24 characters, well within the buffer.
    auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
    // Catches what passes the character test but is no single number: for "1.2.3" strtod stops at
    // the second point, so the text is returned unchanged.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || written.ec != std::errc()) {
        return text;
    }
    // to_chars writes no terminating null, so the end must come from written.ptr.
    return std::string(shortest, written.ptr);
}

// Epoch seconds as ISO 8601 in UTC ("2027-01-04T15:57:00Z"); "never" for none.
std::string IsoTime(const std::string& seconds) {
    char* end = nullptr;
    errno = 0;
    long long epoch = strtoll(seconds.c_str(), &end, 10);
    // Text that is not wholly a number is shown as it came: "12.5" stops strtoll at the point and
    // is returned as "12.5".
    if (seconds.empty() || *end != '\0' || errno != 0) {
        return seconds.empty() ? "never" : seconds;
    }
    // Zero stands for no time at all, not for 1970; 86400 gives "1970-01-02T00:00:00Z".
    if (epoch == 0) {
        return "never";
    }
    time_t at = static_cast<time_t>(epoch);
    struct tm utc;
    char text[32];
    // A year that struct tm cannot hold, or a text too long for the buffer, falls back to the
    // plain seconds.
    if (gmtime_r(&at, &utc) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return seconds;
    }
    return text;
}

// Accepts four words for each state, in upper or lower case, and writes *value only on success.
// Other numbers, such as "2", are refused.
bool ParseBool(const std::string& text, int* value) {
    for (const char* word : {"true", "yes", "on", "1"}) {
        if (strcasecmp(text.c_str(), word) == 0) {
            *value = 1;
            return true;
        }
    }
    for (const char* word : {"false", "no", "off", "0"}) {
        if (strcasecmp(text.c_str(), word) == 0) {
            *value = 0;
            return true;
        }
    }
    return false;
}

// Adds METRIC's value read as `kind`; `json` gets it for the output.
bool AddValue(KAVRO_MetricValueContainer* container, const std::string& metricId, const std::string& text,
              ValueKind kind, json_object* values, std::string* error) {
    char* end = nullptr;
    // strtoll and strtod set errno on a range error but never clear it, so a value left from an
    // earlier call would make a good number look bad.
    errno = 0;
    KAVRO_Error err = KAVRO_Error_Success;
    json_object* value = nullptr;
    switch (kind) {
        case ValueKind::Integer: {
            long long number = strtoll(text.c_str(), &end, 10);
            // Three ways to fail: no text, something left over ("5x" stops at x), or out of range
            // ("9223372036854775808" is one above the largest 64-bit value).
            if (text.empty() || *end != '\0' || errno != 0) {
                *error = metricId + ": \"" + text + "\" is not a whole number (the metric holds integers)";
                return false;
            }
            err = KAVRO_AddIntegerMetricValue(container, number, metricId.c_str());
            value = json_object_new_int64(number);
            break;
        }
        case ValueKind::Double: {
            double number = strtod(text.c_str(), &end);
            // strtod also reads "inf" and "nan", for which JSON has no number; isfinite turns them
            // away.
            if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(number)) {
                *error = metricId + ": \"" + text + "\" is not a number (the metric holds doubles)";
                return false;
            }
            err = KAVRO_AddDoubleMetricValue(container, number, metricId.c_str());
            value = json_object_new_double(number);
            break;
        }
        case ValueKind::Bool: {
            int flag = 0;
            if (!ParseBool(text, &flag)) {
                *error = metricId + ": \"" + text + "\" is not true or false (the metric holds booleans)";
                return false;
            }
            err = KAVRO_AddBoolMetricValue(container, flag, metricId.c_str());
            value = json_object_new_boolean(flag);
            break;
        }
        case ValueKind::String:
            err = KAVRO_AddStringMetricValue(container, text.c_str(), metricId.c_str());
            value = json_object_new_string(text.c_str());
            break;
    }
    // The JSON entry is built before err is looked at, so that `value` has an owner by the time
    // the function can return. The object takes over `value`, and the array takes over the
    // released entry.
    Json entry = NewObject();
    PutText(entry.get(), "metricId", metricId);
    json_object_object_add(entry.get(), "value", value);
    json_object_array_add(values, entry.release());
    if (err != KAVRO_Error_Success) {
        *error = "KAVRO_Add...MetricValue: " + ErrorName(err);
        return false;
    }
    return true;
}

// Asks the agent for one metric; kProceed with its description in `metric`.
int Describe(Session& session, const std::string& sensorId, const std::string& metricId, Json* metric) {
    // The lambda only starts the request; the description arrives later as an event, which
    // AwaitReply picks out below.
    int status = session.Send("KAVRO_DescribeMetric", [&](KAVRO_Client* client) {
        return KAVRO_DescribeMetric(client, sensorId.c_str(), metricId.c_str());
    });
    if (status != kProceed) {
        return status;
    }
    Event event;
    // An event without data has no metric id to compare, so it is matched on the sensor alone.
    // With data, both ids must agree, and a description of another metric is not taken for this
    // one.
    status = session.AwaitReply(
        Kind::DescribeMetric, "describing metric " + metricId + " of sensor " + sensorId, &event, [&](const Event& e) {
            return e.sensorId == sensorId && (e.data == nullptr || Text(e.data.get(), "metricId") == metricId);
        });
    *metric = std::move(event.data);
    // *metric has been set whatever the status is, so callers must look at it only after kProceed.
    return status;
}

// A reply that names this sensor; error replies of create-metrics name
// none and are taken too.
auto ForSensor(const std::string& sensorId) {
    // Captures its own copy of the id, so the returned filter does not depend on the caller's
    // string. An event that names another sensor is never matched, whether it reports success or
    // an error.
    return [sensorId](const Event& event) {
        return event.sensorId == sensorId || (event.code != KAVRO_ApiError_NoError && event.sensorId.empty());
    };
}

}  // namespace

// Sends all definitions in one request, so a bad one anywhere in the list stops the command before
// the agent is asked for anything.
int CreateMetrics(Session& session) {
    const std::vector<std::string>& arguments = session.options.arguments;
    const std::string& sensorId = arguments[0];
    SchemaContainer container(KAVRO_CreateMetricSchemaContainer());
    std::set<std::string> names;
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string name;
        std::string error;
        if (!AddDefinition(container.get(), arguments[i], &name, &error)) {
            return session.output.Fail(Status::Usage, error);
        }
        // Names double as matching ids, so two equal ones could not be told apart in the reply.
        // The repeated definition is already in the container here, but the return discards it
        // unsent.
        if (!names.insert(name).second) {
            return session.output.Fail(Status::Usage, "two metrics named \"" + name + "\"");
        }
    }
    int status = session.Send("KAVRO_CreateMetrics", [&](KAVRO_Client* client) {
        return KAVRO_CreateMetrics(client, sensorId.c_str(), container.get());
    });
    if (status != kProceed) {
        return status;
    }
    Event event;
    status =
        session.AwaitReply(Kind::CreateMetrics, "creating metrics of sensor " + sensorId, &event, ForSensor(sensorId));
    if (status != kProceed) {
        return status;
    }
    std::string text;
    // The reply is an array with one object per new metric, pairing the name sent as matchingId
    // with the metricId given to it.
    size_t count = json_object_array_length(event.data.get());
    for (size_t i = 0; i < count; ++i) {
        json_object* pair = json_object_array_get_idx(event.data.get(), i);
        // The line break goes before every entry but the first, so the text has no trailing one.
        text += (i == 0 ? "" : "\n") + std::string("created metric \"") + Text(pair, "matchingId") +
                "\": " + Text(pair, "metricId");
    }
    Json fields = NewObject();
    PutText(fields.get(), "sensorId", sensorId);
    // Moves the reply out of the event, so it has to come after the loop that reads the pairs from
    // it.
    PutJson(fields.get(), "metrics", std::move(event.data));
    return session.output.Done(std::move(fields), text);
}

// Unlike create-metrics, the output is built from the arguments and not from the reply, which only
// has to confirm the change.
int UpdateMetrics(Session& session) {
    const std::vector<std::string>& arguments = session.options.arguments;
    const std::string& sensorId = arguments[0];
    SchemaContainer container(KAVRO_CreateMetricSchemaContainer());
    Json changes(json_object_new_array());
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::vector<std::string> parts = SplitColons(arguments[i], 2);
        std::string name = parts.size() > 1 ? parts[1] : "";
        std::string annotation = parts.size() > 2 ? parts[2] : "";
        // Refuses "m", "m:" and "m::" alike, since none of them holds a new name or annotation.
        if (parts[0].empty() || (name.empty() && annotation.empty())) {
            return session.output.Fail(Status::Usage, "\"" + arguments[i] +
                                                          "\" changes nothing: give METRIC:NAME, "
                                                          "METRIC::ANNOTATION or METRIC:NAME:ANNOTATION");
        }
        // A part left out and an empty one are both passed as null, so "m:new:" does the same as
        // "m:new".
        KAVRO_Error err =
            KAVRO_AddMetricUpdateSchema(container.get(), parts[0].c_str(), name.empty() ? nullptr : name.c_str(),
                                        annotation.empty() ? nullptr : annotation.c_str());
        if (err != KAVRO_Error_Success) {
            return session.output.FailLibrary(Status::Failed, err, "KAVRO_AddMetricUpdateSchema");
        }
        Json change = NewObject();
        PutText(change.get(), "metricId", parts[0]);
        // The conditional yields a const char*, which selects the PutText overload that writes
        // JSON null for a part that does not change.
        PutText(change.get(), "name", name.empty() ? nullptr : name.c_str());
        PutText(change.get(), "valueAnnotation", annotation.empty() ? nullptr : annotation.c_str());
        json_object_array_add(changes.get(), change.release());
    }
    int status = session.Send("KAVRO_UpdateMetrics", [&](KAVRO_Client* client) {
        return KAVRO_UpdateMetrics(client, sensorId.c_str(), container.get());
    });
    if (status != kProceed) {
        return status;
    }
    Event event;
    status =
        session.AwaitReply(Kind::UpdateMetrics, "changing metrics of sensor " + sensorId, &event, ForSensor(sensorId));
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutText(fields.get(), "sensorId", sensorId);
    PutJson(fields.get(), "metrics", std::move(changes));
    return session.output.Done(std::move(fields),
                               "changed " + std::to_string(arguments.size() - 1) + " metric(s) of sensor " + sensorId);
}

// Ids are not checked here; they go to the library as typed, and the output lists the same ids
// once the reply confirms the deletion.
int DeleteMetrics(Session& session) {
    const std::vector<std::string>& arguments = session.options.arguments;
    const std::string& sensorId = arguments[0];
    std::vector<const char*> ids;
    Json deleted(json_object_new_array());
    for (size_t i = 1; i < arguments.size(); ++i) {
        // Only pointers are stored, so the strings in session.options.arguments must stay as they
        // are until the library call has read them.
        ids.push_back(arguments[i].c_str());
        json_object_array_add(deleted.get(), json_object_new_string(arguments[i].c_str()));
    }
    int status = session.Send("KAVRO_DeleteMetrics", [&](KAVRO_Client* client) {
        return KAVRO_DeleteMetrics(client, sensorId.c_str(), ids.data(), static_cast<int>(ids.size()));
    });
    if (status != kProceed) {
        return status;
    }
    Event event;
    status =
        session.AwaitReply(Kind::DeleteMetrics, "deleting metrics of sensor " + sensorId, &event, ForSensor(sensorId));
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutText(fields.get(), "sensorId", sensorId);
    PutJson(fields.get(), "metrics", std::move(deleted));
    return session.output.Done(std::move(fields),
                               "deleted " + std::to_string(ids.size()) + " metric(s) of sensor " + sensorId);
}

// Works in three passes: split the arguments, settle each metric's kind, then convert the values.
// The request goes out only when every value has been converted, so one bad value means that none
// are pushed.
int PushValues(Session& session) {
    const std::vector<std::string>& arguments = session.options.arguments;
    const std::string& sensorId = arguments[0];
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 1; i < arguments.size(); ++i) {
        size_t equals = arguments[i].find('=');
        // The first equals sign splits, so "m=a=b" gives the value "a=b". An empty metric is
        // refused here, but "m=" passes and fails later unless the metric holds strings.
        if (equals == std::string::npos || equals == 0) {
            return session.output.Fail(Status::Usage, "\"" + arguments[i] + "\" is not METRIC=VALUE");
        }
        pairs.emplace_back(arguments[i].substr(0, equals), arguments[i].substr(equals + 1));
    }
    // Each metric's value type: the value's JSON type must be the metric's.
    // --type gives it for all; else the agent is asked once per metric.
    std::map<std::string, ValueKind> kinds;
    // Read only when --type is given, and then KindNamed has overwritten this start value or the
    // command has ended.
    ValueKind given = ValueKind::String;
    if (!session.options.valueType.empty() && !KindNamed(session.options.valueType, &given)) {
        return session.output.Fail(
            Status::Usage, "--type takes integer, double, bool or string, not \"" + session.options.valueType + "\"");
    }
    for (const auto& [metricId, text] : pairs) {
        if (!session.options.valueType.empty()) {
            kinds[metricId] = given;
        }
        // With --type the kind is always known by now, so the agent is not asked. Without it, "m=1
        // m=2" asks once and uses the answer for both values.
        if (kinds.count(metricId) != 0) {
            continue;
        }
        Json metric;
        int status = Describe(session, sensorId, metricId, &metric);
        if (status != kProceed) {
            return status;
        }
        kinds[metricId] = KindOf(metric.get());
    }
    ValueContainer container(KAVRO_CreateMetricValueContainer());
    Json values(json_object_new_array());
    for (const auto& [metricId, text] : pairs) {
        std::string error;
        // Goes through the pairs in the order typed, repeats included, and the pass above has made
        // sure that each id has its entry in kinds.
        if (!AddValue(container.get(), metricId, text, kinds[metricId], values.get(), &error)) {
            return session.output.Fail(Status::Usage, error);
        }
    }
    // Without the option no time stamp is added to the container, and the output below has no
    // "timestamp" field.
    if (session.options.timestamp) {
        KAVRO_AddEpochTimeStamp(container.get(), *session.options.timestamp);
    }
    int status = session.Send("KAVRO_PushMetricValues", [&](KAVRO_Client* client) {
        return KAVRO_PushMetricValues(client, sensorId.c_str(), container.get());
    });
    if (status != kProceed) {
        return status;
    }
    Event event;
    status = session.AwaitReply(Kind::PushValues, "pushing values to sensor " + sensorId, &event,
                                [&](const Event& e) { return e.sensorId == sensorId; });
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutText(fields.get(), "sensorId", sensorId);
    PutJson(fields.get(), "values", std::move(values));
    if (session.options.timestamp) {
        PutNumber(fields.get(), "timestamp", static_cast<int64_t>(*session.options.timestamp));
    }
    return session.output.Done(std::move(fields),
                               "pushed " + std::to_string(pairs.size()) + " value(s) to sensor " + sensorId);
}

// Shows one metric twice over: as a sentence for a person and as the agent's own record in the
// JSON fields.
int DescribeMetric(Session& session) {
    const std::string& sensorId = session.options.arguments[0];
    const std::string& metricId = session.options.arguments[1];
    Json metric;
    int status = Describe(session, sensorId, metricId, &metric);
    if (status != kProceed) {
        return status;
    }
    // A metric with a unit is described by the unit alone; type and annotation are shown only when
    // there is none.
    std::string kind = !Text(metric.get(), "valueUnit").empty()
                           ? "unit " + Text(metric.get(), "valueUnit")
                           : "type " + Text(metric.get(), "valueType") + ", annotation \"" +
                                 Text(metric.get(), "valueAnnotation") + "\"";
    // Must be built before `metric` is moved into the fields below. Readable and IsoTime change
    // only this sentence; the JSON keeps the value and the time as the agent gave them.
    std::string text = "metric " + Text(metric.get(), "metricId") + " \"" + Text(metric.get(), "name") +
                       "\" of sensor " + sensorId + ": " + kind + ", value \"" + Readable(Text(metric.get(), "value")) +
                       "\", last updated " + IsoTime(Text(metric.get(), "lastUpdated"));
    Json fields = NewObject();
    PutText(fields.get(), "sensorId", sensorId);
    PutJson(fields.get(), "metric", std::move(metric));
    return session.output.Done(std::move(fields), text);
}

}  // namespace kavro_device
