// SPDX-License-Identifier: MIT
// The metric builders and the four metric requests: exact bodies, key order,
// value types, the time stamp, argument checks.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kavro_test::Call;
using kavro_test::ClientTest;
using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::RecordingMqtt;

// unique_ptr skips its deleter for a null pointer, so a failed create doesn't also report a failed
// destroy here. For any other container a non-zero result becomes a test failure instead of being
// dropped.
struct SchemaDeleter {
    void operator()(KAVRO_MetricSchemaContainer* c) const { EXPECT_EQ(KAVRO_DestroyMetricSchemaContainer(c), 0); }
};
struct ValueDeleter {
    void operator()(KAVRO_MetricValueContainer* c) const { EXPECT_EQ(KAVRO_DestroyMetricValueContainer(c), 0); }
};
using Schema = std::unique_ptr<KAVRO_MetricSchemaContainer, SchemaDeleter>;
using Values = std::unique_ptr<KAVRO_MetricValueContainer, ValueDeleter>;

// The check is an EXPECT because an ASSERT returns without a value, which doesn't compile in a
// function that returns a Schema. After a failure the test therefore goes on with a null
// container.
Schema NewSchema() {
    Schema schema(KAVRO_CreateMetricSchemaContainer());
    EXPECT_NE(schema, nullptr);
    return schema;
}
// As with NewSchema, a failed create is reported but doesn't end the test.
Values NewValues() {
    Values values(KAVRO_CreateMetricValueContainer());
    EXPECT_NE(values, nullptr);
    return values;
}

// Puts a recording connection in place of the client's main one, so the tests can compare topics
// and bodies without a broker. The helpers below send through the public functions and read the
// result back from that recording.
class MetricRequests : public ClientTest {
protected:
    // The base set-up has to run first because the steps after it work on the inherited client.
    void SetUp() override {
        ClientTest::SetUp();
        // This id becomes the second part of the topics: with "abc" and sensor "s1" a create goes
        // to /v1.0/abc/sensor/s1/metric.
        SetClientId("abc");
        MosquittoInterface* table = RecordingMqtt::Create(nullptr, "abc", 1, client);
        // Held to the end of SetUp, so the new table and the change of link state happen under one
        // lock.
        kavro::ClientLock lock(client);
        client->mosq = table;
        (void)kavro::SetLinkStateLocked(client, kavro::Link::Main, kavro::LinkState::Connecting);
        // The table's mosq member is an untyped pointer. The cast holds only because the table
        // comes from RecordingMqtt, whose object there is a FakeConnection; with a table from the
        // default factory it would be wrong.
        main = static_cast<FakeConnection*>(table->mosq);
    }

    // Runs `send`, expects it to publish exactly one message, and returns it.
    Call SendOne(const std::function<KAVRO_Error()>& send) {
        // Counting first lets one test send several times: only the difference made by this call
        // matters, not the total.
        size_t before = main->CountOf(Op::Publish);
        EXPECT_EQ(send(), KAVRO_Error_Success);
        std::vector<Call> publishes = main->Publishes();
        // A request that returned success without publishing, or published twice, ends here. The
        // empty Call keeps back() below from running on an empty list, and the caller's own
        // comparisons then fail too.
        if (publishes.size() != before + 1) {
            ADD_FAILURE() << "expected one publish, got " << publishes.size() - before;
            return Call{};
        }
        // This refers into the local vector, which is gone after the return. Returning by value
        // copies the Call, so callers may keep it across later sends.
        const Call& sent = publishes.back();
        // Checked here, delivery settings hold for each request sent through this helper: QoS 2,
        // not retained, and no message id asked for.
        EXPECT_EQ(sent.qos, 2);
        EXPECT_EQ(sent.retain, 0);
        EXPECT_FALSE(sent.midRequested);
        EXPECT_EQ(sent.payloadLen, static_cast<int>(sent.payload.size()));
        return sent;
    }
    // Always uses the create request and sensor "s1", for tests that care about the body alone.
    // The checks in SendOne still apply.
    std::string SchemaBody(KAVRO_MetricSchemaContainer* schema) {
        return SendOne([&] { return KAVRO_CreateMetrics(client, "s1", schema); }).payload;
    }
    // The same shortcut for values. The container needs at least one value, since a push without
    // any is refused and SendOne would report that.
    std::string PushBody(KAVRO_MetricValueContainer* values) {
        return SendOne([&] { return KAVRO_PushMetricValues(client, "s1", values); }).payload;
    }

    // Borrowed from the table that SetUp installs; the fixture never deletes it. It must not be
    // used once that table has been released.
    FakeConnection* main = nullptr;
};

// An empty schema container is a valid request, unlike an empty value container, which
// RefusedRequestsSendNothing expects to be refused.
TEST_F(MetricRequests, AnEmptySchemaContainerSendsAnEmptyMetricsArray) {
    Schema schema = NewSchema();
    Call created = SendOne([&] { return KAVRO_CreateMetrics(client, "s1", schema.get()); });
    EXPECT_EQ(created.topic, "/v1.0/abc/sensor/s1/metric");
    EXPECT_EQ(created.payload, R"({ "metrics": [ ] })");
    // The same container serves both requests: the body stays the same and only the topic gains
    // "/update".
    Call updated = SendOne([&] { return KAVRO_UpdateMetrics(client, "s1", schema.get()); });
    EXPECT_EQ(updated.topic, "/v1.0/abc/sensor/s1/metric/update");
    EXPECT_EQ(updated.payload, R"({ "metrics": [ ] })");
    // The log line carries the body exactly as sent, after the prefix "SendMessage: ".
    EXPECT_EQ(Logs().back(), R"(SendMessage: { "metrics": [ ] })");
}

// The order of keys depends on the kind of entry. A standard metric starts with its unit, a custom
// one with type and annotation, and both end with matchingId and name; an update starts with
// metricId. The bodies are compared as text, so a reordered key or a changed space fails the test.
TEST_F(MetricRequests, SchemaEntriesKeepTheirKeysInOrder) {
    Schema schema = NewSchema();
    ASSERT_EQ(KAVRO_AddStandardMetricSchema(schema.get(), "t1", "Temperature", KAVRO_ValueUnit_SICelsius), 0);
    ASSERT_EQ(KAVRO_AddCustomMetricSchema(schema.get(), "c1", "Door", KAVRO_ValueType_Bool, "open or shut"), 0);
    // In an update, null means "leave this key out": m1 goes out without valueAnnotation and m2
    // without name. At least one of the two must be given.
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(schema.get(), "m1", "Renamed", nullptr), 0);
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(schema.get(), "m2", nullptr, "note"), 0);
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(schema.get(), "m3", "Both", "also"), 0);
    EXPECT_EQ(SchemaBody(schema.get()),
              R"({ "metrics": [ )"
              R"({ "valueUnit": "SI.Temperature.CELSIUS", "matchingId": "t1", "name": "Temperature" }, )"
              R"({ "valueType": "bool", "valueAnnotation": "open or shut", "matchingId": "c1", "name": "Door" }, )"
              R"({ "metricId": "m1", "name": "Renamed" }, )"
              R"({ "metricId": "m2", "valueAnnotation": "note" }, )"
              R"({ "metricId": "m3", "name": "Both", "valueAnnotation": "also" } ] })");
}

// Covers the accepted side of the range checks, where a comparison off by one would show. The
// refused side, such as NoUnit, NoType and values past the end, is in the next test.
TEST_F(MetricRequests, FirstAndLastUnitsAndTypesAreAccepted) {
    Schema schema = NewSchema();
    ASSERT_EQ(KAVRO_AddStandardMetricSchema(schema.get(), "a", "A", KAVRO_ValueUnit_SIAmpere), 0);
    ASSERT_EQ(KAVRO_AddStandardMetricSchema(schema.get(), "b", "B", KAVRO_ValueUnit_NoSIPercent), 0);
    // An empty annotation is allowed and its key stays in the body as "". Only a null annotation
    // is refused for a custom metric.
    ASSERT_EQ(KAVRO_AddCustomMetricSchema(schema.get(), "c", "C", KAVRO_ValueType_Integer, ""), 0);
    ASSERT_EQ(KAVRO_AddCustomMetricSchema(schema.get(), "d", "D", KAVRO_ValueType_String, ""), 0);
    EXPECT_EQ(SchemaBody(schema.get()),
              R"({ "metrics": [ )"
              R"({ "valueUnit": "SI.ElectricCurrent.AMPERE", "matchingId": "a", "name": "A" }, )"
              R"({ "valueUnit": "NoSI.Dimensionless.PERCENT", "matchingId": "b", "name": "B" }, )"
              R"({ "valueType": "integer", "valueAnnotation": "", "matchingId": "c", "name": "C" }, )"
              R"({ "valueType": "string", "valueAnnotation": "", "matchingId": "d", "name": "D" } ] })");
}

// One good entry goes in first, then each refused call, and the body at the end must hold that
// entry alone. This catches an add that reports an error but has already appended something.
TEST_F(MetricRequests, RefusedSchemaEntriesLeaveTheContainerAsItWas) {
    Schema schema = NewSchema();
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(schema.get(), "m0", "Kept", nullptr), 0);
    // A plain pointer for the lambdas to capture. The schema above still owns the container and
    // outlives the calls.
    KAVRO_MetricSchemaContainer* s = schema.get();
    // Each case spoils one argument and keeps the others valid, so the refusal can only come from
    // that argument. The last case is the exception, as it needs both optional texts to be null.
    // The literals 23 and 5 lie past the last unit and type; a new enumerator could make them
    // valid and would then need new numbers here.
    const struct {
        const char* name;
        std::function<KAVRO_Error()> add;
    } cases[] = {
        {"standard, null container",
         [] { return KAVRO_AddStandardMetricSchema(nullptr, "t", "n", KAVRO_ValueUnit_SIVolt); }},
        {"standard, null matchingId",
         [&] { return KAVRO_AddStandardMetricSchema(s, nullptr, "n", KAVRO_ValueUnit_SIVolt); }},
        {"standard, null name", [&] { return KAVRO_AddStandardMetricSchema(s, "t", nullptr, KAVRO_ValueUnit_SIVolt); }},
        {"standard, no unit", [&] { return KAVRO_AddStandardMetricSchema(s, "t", "n", KAVRO_ValueUnit_NoUnit); }},
        {"standard, unit -1",
         [&] { return KAVRO_AddStandardMetricSchema(s, "t", "n", static_cast<KAVRO_ValueUnit>(-1)); }},
        {"standard, unit past the last",
         [&] { return KAVRO_AddStandardMetricSchema(s, "t", "n", static_cast<KAVRO_ValueUnit>(23)); }},
        {"standard, unit far past the last",
         [&] { return KAVRO_AddStandardMetricSchema(s, "t", "n", static_cast<KAVRO_ValueUnit>(1000000)); }},
        {"custom, null container",
         [] { return KAVRO_AddCustomMetricSchema(nullptr, "c", "n", KAVRO_ValueType_Double, "a"); }},
        {"custom, null matchingId",
         [&] { return KAVRO_AddCustomMetricSchema(s, nullptr, "n", KAVRO_ValueType_Double, "a"); }},
        {"custom, null name",
         [&] { return KAVRO_AddCustomMetricSchema(s, "c", nullptr, KAVRO_ValueType_Double, "a"); }},
        {"custom, null annotation",
         [&] { return KAVRO_AddCustomMetricSchema(s, "c", "n", KAVRO_ValueType_Double, nullptr); }},
        {"custom, no type", [&] { return KAVRO_AddCustomMetricSchema(s, "c", "n", KAVRO_ValueType_NoType, "a"); }},
        {"custom, type -1",
         [&] { return KAVRO_AddCustomMetricSchema(s, "c", "n", static_cast<KAVRO_ValueType>(-1), "a"); }},
        {"custom, type past the last",
         [&] { return KAVRO_AddCustomMetricSchema(s, "c", "n", static_cast<KAVRO_ValueType>(5), "a"); }},
        {"update, null container", [] { return KAVRO_AddMetricUpdateSchema(nullptr, "m", "n", "a"); }},
        {"update, null metricId", [&] { return KAVRO_AddMetricUpdateSchema(s, nullptr, "n", "a"); }},
        {"update, neither name nor annotation", [&] { return KAVRO_AddMetricUpdateSchema(s, "m", nullptr, nullptr); }},
    };
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.add(), KAVRO_Error_InvalidArguments) << c.name;
    }
    EXPECT_EQ(SchemaBody(s), R"({ "metrics": [ { "metricId": "m0", "name": "Kept" } ] })");
}

// Sending must neither empty nor change the container: the caller can send it to a second sensor,
// add to it and send it again, and still has to destroy it.
TEST_F(MetricRequests, ASchemaContainerIsSentUnchangedAndStaysTheCallers) {
    Schema schema = NewSchema();
    ASSERT_EQ(KAVRO_AddStandardMetricSchema(schema.get(), "t1", "T", KAVRO_ValueUnit_SIWatt), 0);
    Call first = SendOne([&] { return KAVRO_CreateMetrics(client, "s1", schema.get()); });
    Call second = SendOne([&] { return KAVRO_CreateMetrics(client, "s2", schema.get()); });
    EXPECT_EQ(second.topic, "/v1.0/abc/sensor/s2/metric");
    EXPECT_EQ(first.payload, second.payload);
    // Entries only accumulate.
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(schema.get(), "m1", "n", nullptr), 0);
    // The t1 entry is still there after two sends, and the new m1 entry comes after it.
    EXPECT_EQ(SchemaBody(schema.get()), R"({ "metrics": [ )"
                                        R"({ "valueUnit": "SI.Power.WATT", "matchingId": "t1", "name": "T" }, )"
                                        R"({ "metricId": "m1", "name": "n" } ] })");
}

TEST_F(MetricRequests, ValuesGoOutInOrderWithTheirJsonTypes) {
    Values values = NewValues();
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), 42, "m1"), 0);
    // The bool is passed as an integer, and 5 must come out as true, not as the number 5.
    ASSERT_EQ(KAVRO_AddBoolMetricValue(values.get(), 5, "m2"), 0);
    ASSERT_EQ(KAVRO_AddStringMetricValue(values.get(), "open", "m3"), 0);
    Call pushed = SendOne([&] { return KAVRO_PushMetricValues(client, "s1", values.get()); });
    // Values go to the sensor's own topic, without the "/metric" ending that the schema requests
    // use.
    EXPECT_EQ(pushed.topic, "/v1.0/abc/sensor/s1");
    EXPECT_EQ(pushed.payload, R"({ "metrics": [ )"
                              R"({ "metricId": "m1", "value": 42 }, )"
                              R"({ "metricId": "m2", "value": true }, )"
                              R"({ "metricId": "m3", "value": "open" } ] })");
}

// Repeated ids aren't merged: the two "b" and the two "i" entries all go out, in the order they
// were added.
TEST_F(MetricRequests, ValueEdgesAndRepeatedIds) {
    Values values = NewValues();
    ASSERT_EQ(KAVRO_AddBoolMetricValue(values.get(), 0, "b"), 0);
    // A negative number counts as true as well; only 0 gives false.
    ASSERT_EQ(KAVRO_AddBoolMetricValue(values.get(), -1, "b"), 0);
    ASSERT_EQ(KAVRO_AddDoubleMetricValue(values.get(), 2.5, "d"), 0);
    // The two ends of the 64-bit range must keep every digit. Passed through a double,
    // 9223372036854775807 would become 9223372036854775808.
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), INT64_MIN, "i"), 0);
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), INT64_MAX, "i"), 0);
    // An empty string is a value of its own and is sent as "". A null string is refused, as the
    // next test but one shows.
    ASSERT_EQ(KAVRO_AddStringMetricValue(values.get(), "", "s"), 0);
    EXPECT_EQ(PushBody(values.get()), R"({ "metrics": [ )"
                                      R"({ "metricId": "b", "value": false }, )"
                                      R"({ "metricId": "b", "value": true }, )"
                                      R"({ "metricId": "d", "value": 2.5 }, )"
                                      R"({ "metricId": "i", "value": -9223372036854775808 }, )"
                                      R"({ "metricId": "i", "value": 9223372036854775807 }, )"
                                      R"({ "metricId": "s", "value": "" } ] })");
}

TEST_F(MetricRequests, TheTimeStampFollowsTheMetricsAndIsSentUnchanged) {
    Values values = NewValues();
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), 1, "m1"), 0);
    // Left without its closing brace on purpose: each check below adds either " }" or the time
    // stamp and the brace.
    const std::string metrics = R"({ "metrics": [ { "metricId": "m1", "value": 1 } ])";
    // Without a call to KAVRO_AddEpochTimeStamp the body has no "timestamp" key at all.
    EXPECT_EQ(PushBody(values.get()), metrics + " }");

    ASSERT_EQ(KAVRO_AddEpochTimeStamp(values.get(), 123), 0);
    // Unlike a value, a later time stamp replaces the earlier one, so 123 is gone from the next
    // body.
    EXPECT_EQ(PushBody(values.get()), metrics + R"(, "timestamp": 123 })");
    ASSERT_EQ(KAVRO_AddEpochTimeStamp(values.get(), 1700000000000ULL), 0);
    EXPECT_EQ(PushBody(values.get()), metrics + R"(, "timestamp": 1700000000000 })");
    // A second push without any change gives the same body, so sending uses up neither the values
    // nor the time stamp.
    EXPECT_EQ(PushBody(values.get()), metrics + R"(, "timestamp": 1700000000000 })");

    // The 64 bits are read as a signed integer.
    ASSERT_EQ(KAVRO_AddEpochTimeStamp(values.get(), 1ULL << 63), 0);
    // 1ULL << 63 is 9223372036854775808, one more than the largest signed value, so the same bits
    // read as -9223372036854775808. In the same way UINT64_MAX, with all bits set, reads as -1
    // below.
    EXPECT_EQ(PushBody(values.get()), metrics + R"(, "timestamp": -9223372036854775808 })");
    ASSERT_EQ(KAVRO_AddEpochTimeStamp(values.get(), UINT64_MAX), 0);
    EXPECT_EQ(PushBody(values.get()), metrics + R"(, "timestamp": -1 })");
    ASSERT_EQ(KAVRO_AddEpochTimeStamp(values.get(), 0), 0);
    // Zero is a real time stamp and is sent. It must not be taken for "none set".
    EXPECT_EQ(PushBody(values.get()), metrics + R"(, "timestamp": 0 })");
}

// Works like the schema test above: one good value first, then the refused calls, and the final
// body must show the good value alone.
TEST_F(MetricRequests, RefusedValuesLeaveTheContainerAsItWas) {
    Values values = NewValues();
    KAVRO_MetricValueContainer* v = values.get();
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(v, 7, "m0"), 0);
    // The value is valid wherever the container or the id is null, so each case tests a single
    // check. The time stamp has only its container to check, as any 64-bit number is accepted.
    const struct {
        const char* name;
        std::function<KAVRO_Error()> add;
    } cases[] = {
        {"integer, null container", [] { return KAVRO_AddIntegerMetricValue(nullptr, 1, "m"); }},
        {"integer, null metricId", [&] { return KAVRO_AddIntegerMetricValue(v, 1, nullptr); }},
        {"bool, null container", [] { return KAVRO_AddBoolMetricValue(nullptr, 1, "m"); }},
        {"bool, null metricId", [&] { return KAVRO_AddBoolMetricValue(v, 1, nullptr); }},
        {"double, null container", [] { return KAVRO_AddDoubleMetricValue(nullptr, 1.0, "m"); }},
        {"double, null metricId", [&] { return KAVRO_AddDoubleMetricValue(v, 1.0, nullptr); }},
        {"string, null container", [] { return KAVRO_AddStringMetricValue(nullptr, "x", "m"); }},
        {"string, null value", [&] { return KAVRO_AddStringMetricValue(v, nullptr, "m"); }},
        {"string, null metricId", [&] { return KAVRO_AddStringMetricValue(v, "x", nullptr); }},
        {"time stamp, null container", [] { return KAVRO_AddEpochTimeStamp(nullptr, 5); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.add(), KAVRO_Error_InvalidArguments) << c.name;
    }
    // The last refused call was a time stamp, and none appears here either.
    EXPECT_EQ(PushBody(v), R"({ "metrics": [ { "metricId": "m0", "value": 7 } ] })");
}

TEST_F(MetricRequests, TheMetricIdAndTheStringAreCopied) {
    Values values = NewValues();
    std::string id = "m1";
    std::string text = "before";
    ASSERT_EQ(KAVRO_AddStringMetricValue(values.get(), text.c_str(), id.c_str()), 0);
    // The new texts are as long as the old ones, two and six characters. A container that had kept
    // the pointers would now send "xx" and "after!".
    id = "xx";
    text = "after!";
    EXPECT_EQ(PushBody(values.get()), R"({ "metrics": [ { "metricId": "m1", "value": "before" } ] })");
}

TEST_F(MetricRequests, DeleteMetricsSendsTheIdsInTheGivenOrder) {
    // The ids aren't in sorted order, so a request that sorted them would fail. The null in third
    // place would get the request refused if it were read, which proves that the count of 2 is
    // respected.
    const char* ids[] = {"m2", "m1", nullptr};
    Call deleted = SendOne([&] { return KAVRO_DeleteMetrics(client, "s1", ids, 2); });
    EXPECT_EQ(deleted.topic, "/v1.0/abc/sensor/s1/metric/delete");
    EXPECT_EQ(deleted.payload, R"({ "metrics": [ { "metricId": "m2" }, { "metricId": "m1" } ] })");
    // Only the first metricsCount entries are read; a negative count is not refused.
    EXPECT_EQ(SendOne([&] { return KAVRO_DeleteMetrics(client, "", ids, -3); }).payload, R"({ "metrics": [ ] })");
    // An empty sensor id isn't refused: it leaves two slashes in a row in the topic. Only a null
    // id is an error.
    EXPECT_EQ(main->Publishes().back().topic, "/v1.0/abc/sensor//metric/delete");
}

// Refusals have to come before anything is logged or published, so the test checks both records at
// the end as well as the results.
TEST_F(MetricRequests, RefusedRequestsSendNothing) {
    Schema schema = NewSchema();
    Values values = NewValues();
    Values empty = NewValues();
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), 1, "m1"), 0);
    // With a count of 1 only "m1" is read and the list is valid, so those cases fail for their
    // other argument. With a count of 3 the null in the middle is reached.
    const char* ids[] = {"m1", nullptr, "m3"};
    const struct {
        const char* name;
        std::function<KAVRO_Error()> send;
    } cases[] = {
        {"create, null client", [&] { return KAVRO_CreateMetrics(nullptr, "s1", schema.get()); }},
        {"create, null sensorId", [&] { return KAVRO_CreateMetrics(client, nullptr, schema.get()); }},
        {"create, null container", [&] { return KAVRO_CreateMetrics(client, "s1", nullptr); }},
        {"update, null client", [&] { return KAVRO_UpdateMetrics(nullptr, "s1", schema.get()); }},
        {"update, null sensorId", [&] { return KAVRO_UpdateMetrics(client, nullptr, schema.get()); }},
        {"update, null container", [&] { return KAVRO_UpdateMetrics(client, "s1", nullptr); }},
        {"push, null client", [&] { return KAVRO_PushMetricValues(nullptr, "s1", values.get()); }},
        {"push, null sensorId", [&] { return KAVRO_PushMetricValues(client, nullptr, values.get()); }},
        {"push, null container", [&] { return KAVRO_PushMetricValues(client, "s1", nullptr); }},
        {"push, no value", [&] { return KAVRO_PushMetricValues(client, "s1", empty.get()); }},
        {"delete, null client", [&] { return KAVRO_DeleteMetrics(nullptr, "s1", ids, 1); }},
        {"delete, null sensorId", [&] { return KAVRO_DeleteMetrics(client, nullptr, ids, 1); }},
        {"delete, null ids", [&] { return KAVRO_DeleteMetrics(client, "s1", nullptr, 1); }},
        {"delete, count 0", [&] { return KAVRO_DeleteMetrics(client, "s1", ids, 0); }},
        {"delete, a null id among the counted", [&] { return KAVRO_DeleteMetrics(client, "s1", ids, 3); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.send(), KAVRO_Error_InvalidArguments) << c.name;
    }
    // A time stamp alone is no value.
    ASSERT_EQ(KAVRO_AddEpochTimeStamp(empty.get(), 1), 0);
    // The container now has a time stamp but still no value, and the push must be refused just as
    // before.
    EXPECT_EQ(KAVRO_PushMetricValues(client, "s1", empty.get()), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(main->CountOf(Op::Publish), 0u);
    // Bodies are logged as they are sent, so an empty log shows that no refused request got that
    // far.
    EXPECT_TRUE(Logs().empty());
}

TEST_F(MetricRequests, UnknownClientIdRefusesEveryMetricRequest) {
    // Takes back the id that SetUp gave. The topics contain the client id, so none can be built
    // without it, even though the connection is still in place and all other arguments are valid.
    SetClientId(nullptr);
    Schema schema = NewSchema();
    Values values = NewValues();
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), 1, "m1"), 0);
    const char* ids[] = {"m1"};
    EXPECT_EQ(KAVRO_CreateMetrics(client, "s1", schema.get()), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_UpdateMetrics(client, "s1", schema.get()), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_PushMetricValues(client, "s1", values.get()), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_DeleteMetrics(client, "s1", ids, 1), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(main->CountOf(Op::Publish), 0u);
}

// SendOne can't be used here because it expects success, so the requests are called directly.
TEST_F(MetricRequests, TheSendResultIsTheRequestsResult) {
    Schema schema = NewSchema();
    Values values = NewValues();
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), 1, "m1"), 0);
    const char* ids[] = {"m1"};
    // The result stays set for all later publishes, so one call covers the four requests that
    // follow.
    main->SetResult(Op::Publish, MOSQ_ERR_NOMEM);
    EXPECT_EQ(KAVRO_CreateMetrics(client, "s1", schema.get()), KAVRO_Error_NoMemory);
    EXPECT_EQ(KAVRO_UpdateMetrics(client, "s1", schema.get()), KAVRO_Error_NoMemory);
    EXPECT_EQ(KAVRO_PushMetricValues(client, "s1", values.get()), KAVRO_Error_NoMemory);
    EXPECT_EQ(KAVRO_DeleteMetrics(client, "s1", ids, 1), KAVRO_Error_NoMemory);
    main->SetResult(Op::Publish, MOSQ_ERR_PAYLOAD_SIZE);
    EXPECT_EQ(KAVRO_PushMetricValues(client, "s1", values.get()), KAVRO_Error_PayloadSize);
    // Four publishes with the first result and one with the second make 5. A failed publish is
    // therefore attempted once per request and not repeated.
    EXPECT_EQ(main->CountOf(Op::Publish), 5u);
}

// Uses no fixture, since containers need no client. The pointers are plain ones because the
// destroy calls are what is being tested.
TEST(MetricContainers, DestroyRefusesNullAndReleasesEveryState) {
    EXPECT_EQ(KAVRO_DestroyMetricSchemaContainer(nullptr), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_DestroyMetricValueContainer(nullptr), KAVRO_Error_InvalidArguments);
    // Fresh, and filled with every kind of value: the leak checker of the
    // sanitizer pass sees anything left behind.
    EXPECT_EQ(KAVRO_DestroyMetricSchemaContainer(KAVRO_CreateMetricSchemaContainer()), KAVRO_Error_Success);
    // This checks the create as well: had it returned null, the destroy would answer
    // InvalidArguments instead of success.
    EXPECT_EQ(KAVRO_DestroyMetricValueContainer(KAVRO_CreateMetricValueContainer()), KAVRO_Error_Success);
    KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
    ASSERT_NE(values, nullptr);
    // Adds 400 values of four kinds in turn, so that the release is tested on a container that has
    // grown, with strings between the numbers.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(KAVRO_AddStringMetricValue(values, "text", "s"), 0);
        ASSERT_EQ(KAVRO_AddIntegerMetricValue(values, i, "i"), 0);
        ASSERT_EQ(KAVRO_AddDoubleMetricValue(values, i / 2.0, "d"), 0);
        ASSERT_EQ(KAVRO_AddBoolMetricValue(values, i, "b"), 0);
    }
    EXPECT_EQ(KAVRO_DestroyMetricValueContainer(values), KAVRO_Error_Success);
    KAVRO_MetricSchemaContainer* schema = KAVRO_CreateMetricSchemaContainer();
    ASSERT_NE(schema, nullptr);
    // The id, name and annotation give the destroy below some text to release along with the
    // entry.
    ASSERT_EQ(KAVRO_AddCustomMetricSchema(schema, "c", "n", KAVRO_ValueType_Double, "a"), 0);
    EXPECT_EQ(KAVRO_DestroyMetricSchemaContainer(schema), KAVRO_Error_Success);
}

}  // namespace
