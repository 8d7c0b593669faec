// The default connection table and its factory pair.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "transport/mosquitto_wrapper.h"

namespace {

bool AllSlotsSet(const MosquittoInterface* t) {
    return t->mosquittoLoopStartFunction && t->mosquittoLoopStopFunction && t->mosquittoTlsSetFunction &&
           t->mosquittoTlsInsecureSetFunction && t->mosquittoConnectAsyncFunction && t->mosquittoDisconnectFunction &&
           t->mosquittoSubscribeFunction && t->mosquittoPublishFunction && t->mosquittoReconnectDelaySetFunction &&
           t->mosquittoLogCallbackSetFunction && t->mosquittoConnectCallbackSetFunction &&
           t->mosquittoDisconnectConnectCallbackSetFunction && t->mosquittMessageCallbackSetFunction &&
           t->mosquittoSubscribeCallbackSetFunction && t->mosquittoPublishCallbackSetFunction;
}

class DefaultTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MosquittoLibInit(); }
    static void TearDownTestSuite() { MosquittoLibCleanup(); }
};

TEST_F(DefaultTable, AGivenTableIsFilledAndReturnedWithItsObjectUnchanged) {
    auto* table = static_cast<MosquittoInterface*>(calloc(1, sizeof(MosquittoInterface)));
    int sentinel = 0;
    table->mosq = &sentinel;
    EXPECT_EQ(CreateMosquittoClient(table, "id", 1, nullptr), table);
    EXPECT_TRUE(AllSlotsSet(table));
    EXPECT_EQ(table->mosq, &sentinel);
    // From here on the table belongs to the factory pair; with no MQTT
    // object in it, it is released without a call into libmosquitto.
    table->mosq = nullptr;
    DestroyMosquittoClient(table);
}

TEST_F(DefaultTable, ANewTableHoldsAnMqttClient) {
    MosquittoInterface* table = CreateMosquittoClient(nullptr, "kavro-test", 1, this);
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table->mosq, nullptr);
    EXPECT_TRUE(AllSlotsSet(table));
    // Not connected: the operations answer with libmosquitto's own results.
    EXPECT_EQ(table->mosquittoPublishFunction(table, nullptr, "/t", 1, "x", 2, 5), MOSQ_ERR_NO_CONN);
    EXPECT_EQ(table->mosquittoDisconnectFunction(table), MOSQ_ERR_NO_CONN);
    EXPECT_EQ(table->mosquittoReconnectDelaySetFunction(table, 1, 1, 7), MOSQ_ERR_SUCCESS);
    DestroyMosquittoClient(table);
}

TEST_F(DefaultTable, AnMqttClientThatCannotBeMadeGivesNullAndTheReason) {
    errno = 0;
    // libmosquitto refuses a client without id that keeps its session.
    EXPECT_EQ(CreateMosquittoClient(nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(DefaultTable, DestroyOfNullDoesNothing) { DestroyMosquittoClient(nullptr); }

}  // namespace
