// SPDX-License-Identifier: MIT
// The default connection table and its factory pair.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Without TCP_NODELAY every small MQTT packet waits for the peer's delayed
// acknowledgement: a request's round trip takes tens of milliseconds on
// loopback instead of a fraction of one.
TEST_F(DefaultTable, ItsConnectionsSendWithoutDelay) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // A table made here, and a table of the caller's own that the factory
    // fills: both connect without delay.
    MosquittoInterface* made = CreateMosquittoClient(nullptr, "kavro-made", 1, nullptr);
    auto* given = static_cast<MosquittoInterface*>(calloc(1, sizeof(MosquittoInterface)));
    given->mosq = mosquitto_new("kavro-given", true, nullptr);
    ASSERT_EQ(CreateMosquittoClient(given, nullptr, 1, nullptr), given);
    for (MosquittoInterface* table : {made, given}) {
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->mosquittoConnectAsyncFunction(table, "127.0.0.1", ntohs(address.sin_port), 0),
                  MOSQ_ERR_SUCCESS);
        int fd = mosquitto_socket(static_cast<struct mosquitto*>(table->mosq));
        ASSERT_GE(fd, 0);
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0) << (table == made ? "made" : "given");
        DestroyMosquittoClient(table);
    }
    close(listener);
}

TEST_F(DefaultTable, DestroyOfNullDoesNothing) { DestroyMosquittoClient(nullptr); }

}  // namespace
