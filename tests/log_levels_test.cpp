// SPDX-License-Identifier: MIT
// Log levels: the least level a client lets through, the leveled callback
// beside OnLog, the level of the MQTT library's lines and of payload lines,
// and the process-wide callback for lines no client can take.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kavro_test::ClientTest;
using kavro_test::Events;
using kavro_test::FakeConnection;
using kavro_test::LibLogCapture;

// Listed from least to most severe, the order in which the enumeration's values must also rise,
// since the tests compare levels with >=.
const KAVRO_LogLevel kLevels[] = {KAVRO_LogLevel_Debug, KAVRO_LogLevel_Info, KAVRO_LogLevel_Warning,
                                  KAVRO_LogLevel_Error};

std::string Name(KAVRO_LogLevel level) { return kavro_test::LevelName(level); }

// The log lines quote this request byte for byte, so the compact form without spaces matters to
// the comparison.
const std::string kPing = R"({"request":"CheckProvisioning"})";

// OnLogLevel records through this helper and several tests build their expectations with it.
// Others spell the result out, such as "warning kept", so a change of the separator has to be made
// there too.
std::string Leveled(KAVRO_LogLevel level, const std::string& text) { return Name(level) + " " + text; }

// Adds a record of leveled lines to the client fixture, so that a test can compare what each of
// the two callbacks received for the same line.
class LogLevels : public ClientTest {
protected:
    // The base setup has to run first, because the leveled callback is registered on the client it
    // provides.
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_EQ(KAVRO_LogLevelCallbackSet(client, OnLogLevel), KAVRO_Error_Success);
    }
    // The callback's setter takes no parameter of its own, so the fixture pointer arriving here is
    // the one the client already holds. The check on `c` ties each line to this fixture's client.
    static void OnLogLevel(KAVRO_Client* c, KAVRO_LogLevel level, const char* log, void* parameter) {
        auto* self = static_cast<LogLevels*>(parameter);
        EXPECT_EQ(c, self->client);
        // A null text is recorded as "(null)", since building a std::string from a null pointer is
        // undefined.
        self->leveled.Add(Leveled(level, log ? log : "(null)"));
    }
    static void OnCheckConnection(KAVRO_Client*, void* parameter, KAVRO_ApiError err) {
        static_cast<LogLevels*>(parameter)->events.Add("OnCheckConnection " + std::to_string(err));
    }
    // Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed
    // connection can therefore return null, and callers assert on the result before using it. The
    // id "abc" is also the one in the topics the tests fire.
    FakeConnection* Connect() {
        SetClientId("abc");
        EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
        FakeConnection* connection = mqtt.LastWithId("abc");
        EXPECT_NE(connection, nullptr);
        return connection;
    }
    void ClearLogs() {
        logs.Clear();
        leveled.Clear();
    }
    // One entry per call, level name first, in order of arrival.
    Events leveled;
};

TEST_F(LogLevels, TheDefaultPassesEveryLevelToBothCallbacks) {
    for (KAVRO_LogLevel level : kLevels) {
        LogMessage(client, level, ("a " + Name(level) + " line").c_str());
    }
    EXPECT_EQ(Logs(), (std::vector<std::string>{"a debug line", "a info line", "a warning line", "a error line"}));
    EXPECT_EQ(leveled.Snapshot(), (std::vector<std::string>{"debug a debug line", "info a info line",
                                                            "warning a warning line", "error a error line"}));
}

// Runs all sixteen pairs of least level and line level through both ways of writing. With a least
// level of warning, an info line leaves both records empty; with info, a warning line gives
// "plain" and "formatted 7" in one record and "warning plain" and "warning formatted 7" in the
// other.
TEST_F(LogLevels, ALineReachesTheCallbacksWhenItsLevelIsAtLeastTheLeastLevel) {
    for (KAVRO_LogLevel least : kLevels) {
        ASSERT_EQ(KAVRO_LogLevelSet(client, least), KAVRO_Error_Success);
        for (KAVRO_LogLevel level : kLevels) {
            SCOPED_TRACE("least " + Name(least) + ", line " + Name(level));
            ClearLogs();
            LogMessage(client, level, "plain");
            kavro::LogFormatted(client, level, "formatted %d", 7);
            if (level >= least) {
                EXPECT_EQ(Logs(), (std::vector<std::string>{"plain", "formatted 7"}));
                EXPECT_EQ(leveled.Snapshot(),
                          (std::vector<std::string>{Leveled(level, "plain"), Leveled(level, "formatted 7")}));
            } else {
                EXPECT_EQ(Logs(), std::vector<std::string>{});
                EXPECT_EQ(leveled.Snapshot(), std::vector<std::string>{});
            }
        }
    }
}

TEST_F(LogLevels, SettersRefuseANullClientAndALevelOutsideTheEnumeration) {
    EXPECT_EQ(KAVRO_LogLevelSet(nullptr, KAVRO_LogLevel_Error), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_LogLevelCallbackSet(nullptr, OnLogLevel), KAVRO_Error_InvalidArguments);
    // Warning lies between the two lines written below, so either kind of change would show: a
    // lower least level would let "below" through, a higher one would drop "kept".
    ASSERT_EQ(KAVRO_LogLevelSet(client, KAVRO_LogLevel_Warning), KAVRO_Error_Success);
    EXPECT_EQ(KAVRO_LogLevelSet(client, static_cast<KAVRO_LogLevel>(-1)), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_LogLevelSet(client, static_cast<KAVRO_LogLevel>(4)), KAVRO_Error_InvalidArguments);
    // A refused level leaves the one set before.
    LogMessage(client, KAVRO_LogLevel_Info, "below");
    LogMessage(client, KAVRO_LogLevel_Warning, "kept");
    EXPECT_EQ(Logs(), (std::vector<std::string>{"kept"}));

    // Null clears the leveled callback; OnLog goes on.
    ASSERT_EQ(KAVRO_LogLevelCallbackSet(client, nullptr), KAVRO_Error_Success);
    LogMessage(client, KAVRO_LogLevel_Error, "only OnLog");
    // The entry from before the callback was cleared is still there, and "only OnLog" has not
    // joined it.
    EXPECT_EQ(leveled.Snapshot(), (std::vector<std::string>{"warning kept"}));
    EXPECT_EQ(Logs(), (std::vector<std::string>{"kept", "only OnLog"}));
}

// The library's levels are bit flags whose order is not that of severity: MOSQ_LOG_ERR is 8 and
// MOSQ_LOG_DEBUG is 16. Each therefore needs its own mapping, and the rows pin it, with notice
// joining info and the last four all becoming debug.
TEST_F(LogLevels, TheMqttLibrarysLinesKeepTheirLevelAndText) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    struct Row {
        int mosquittoLevel;
        KAVRO_LogLevel level;
    };
    const Row rows[] = {
        {MOSQ_LOG_ERR, KAVRO_LogLevel_Error},         {MOSQ_LOG_WARNING, KAVRO_LogLevel_Warning},
        {MOSQ_LOG_NOTICE, KAVRO_LogLevel_Info},       {MOSQ_LOG_INFO, KAVRO_LogLevel_Info},
        {MOSQ_LOG_DEBUG, KAVRO_LogLevel_Debug},       {MOSQ_LOG_SUBSCRIBE, KAVRO_LogLevel_Debug},
        {MOSQ_LOG_UNSUBSCRIBE, KAVRO_LogLevel_Debug}, {0x4000, KAVRO_LogLevel_Debug},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mosquittoLevel);
        ClearLogs();
        // The number makes each row's text distinct, so a line left over from another row can't
        // satisfy the comparison.
        std::string text = "Client abc sending PINGREQ " + std::to_string(row.mosquittoLevel);
        ASSERT_TRUE(c->FireLog(row.mosquittoLevel, text.c_str()));
        EXPECT_EQ(Logs(), (std::vector<std::string>{text}));
        EXPECT_EQ(leveled.Snapshot(), (std::vector<std::string>{Leveled(row.level, text)}));
    }

    // Its protocol trace is what a least level of info keeps out.
    ASSERT_EQ(KAVRO_LogLevelSet(client, KAVRO_LogLevel_Info), KAVRO_Error_Success);
    ClearLogs();
    c->FireLog(MOSQ_LOG_DEBUG, "Client abc sending PUBLISH");
    c->FireLog(MOSQ_LOG_ERR, "Error: broken pipe");
    // The first "error" is the level's name added by the fixture; "Error:" belongs to the
    // library's text, which passes unaltered.
    EXPECT_EQ(leveled.Snapshot(), (std::vector<std::string>{"error Error: broken pipe"}));
}

TEST_F(LogLevels, PayloadLinesAreDebugAndTheConnectionLineIsInfo) {
    KAVRO_CheckConnectionCallbackSet(client, OnCheckConnection);
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(KAVRO_CheckConnection(client), KAVRO_Error_Success);
    // The reply's topic carries the client id, and its payload appears in the log on a new line
    // after the topic.
    ASSERT_TRUE(c->FireMessage("/v1.0/abc/ping/info/inbox", "{}"));
    // Each step of the lifecycle is a debug line too, written once the
    // client's lock is let go.
    EXPECT_EQ(leveled.Snapshot(), (std::vector<std::string>{"debug Lifecycle: Open -> SettingUp (KAVRO_Connect sets "
                                                            "up the main connection)",
                                                            "info Connecting: host - localhost, port - 8883, "
                                                            "keep_alive - 0",
                                                            "debug Lifecycle: SettingUp -> Open (the main connection "
                                                            "is set up (or refused))",
                                                            "debug SendMessage: " + kPing,
                                                            "debug DispatchResponse: /v1.0/abc/ping/info/inbox\n{}"}));
    EXPECT_EQ(Logs(),
              (std::vector<std::string>{"Connecting: host - localhost, port - 8883, keep_alive - 0",
                                        "SendMessage: " + kPing, "DispatchResponse: /v1.0/abc/ping/info/inbox\n{}"}));

    // Above debug the payloads stay out of the log; the traffic itself is untouched.
    ASSERT_EQ(KAVRO_LogLevelSet(client, KAVRO_LogLevel_Info), KAVRO_Error_Success);
    ClearLogs();
    // The first reply has already added an event, so without this the single entry expected below
    // would be two.
    events.Clear();
    ASSERT_EQ(KAVRO_CheckConnection(client), KAVRO_Error_Success);
    ASSERT_TRUE(c->FireMessage("/v1.0/abc/ping/info/inbox", "{}"));
    EXPECT_EQ(Logs(), std::vector<std::string>{});
    EXPECT_EQ(leveled.Snapshot(), std::vector<std::string>{});
    // Publishes are not cleared between the rounds: one for each KAVRO_CheckConnection call, the
    // second sent while its log line was held back.
    EXPECT_EQ(c->Publishes().size(), 2u);
    EXPECT_EQ(events.Snapshot(),
              (std::vector<std::string>{"OnCheckConnection " + std::to_string(KAVRO_ApiError_NoError)}));
}

TEST_F(LogLevels, AnUnreadableErrorReplyIsAWarning) {
    KAVRO_CheckConnectionCallbackSet(client, OnCheckConnection);
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    // With the least level at warning, the line's arrival shows it is not below that, and the
    // recorded name shows it is not an error.
    ASSERT_EQ(KAVRO_LogLevelSet(client, KAVRO_LogLevel_Warning), KAVRO_Error_Success);
    ClearLogs();
    ASSERT_TRUE(c->FireMessage("/v1.0/abc/ping/error/inbox", "not json"));
    EXPECT_EQ(leveled.Snapshot(),
              (std::vector<std::string>{
                  "warning Failed to parse API error: topic - /v1.0/abc/ping/error/inbox, errMessage - not json"}));
}

TEST_F(LogLevels, LinesWithoutAClientGoToTheProcessCallbackOnly) {
    // Without a process callback such a line goes nowhere.
    LogMessage(nullptr, KAVRO_LogLevel_Error, "unheard");
    {
        // The capture lasts as long as this block, so its lines are read before the block ends.
        LibLogCapture lib;
        LogMessage(nullptr, KAVRO_LogLevel_Warning, "no client");
        kavro::LogFormatted(nullptr, KAVRO_LogLevel_Debug, "no client %s", "formatted");
        // A null text adds no entry: three lines are written without a client here, but two are
        // expected.
        LogMessage(nullptr, KAVRO_LogLevel_Info, nullptr);
        LogMessage(client, KAVRO_LogLevel_Error, "the client's own");
        EXPECT_EQ(lib.Lines(), (std::vector<std::string>{"warning no client", "debug no client formatted"}));
    }
    EXPECT_EQ(Logs(), (std::vector<std::string>{"the client's own"}));
    LogMessage(nullptr, KAVRO_LogLevel_Error, "unheard again");
    // One entry in each of the client's records shows that none of the lines without a client
    // reached its callbacks, whether or not a process callback was set.
    EXPECT_EQ(leveled.Snapshot(), (std::vector<std::string>{"error the client's own"}));
}

}  // namespace
