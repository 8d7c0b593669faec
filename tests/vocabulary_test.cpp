// SPDX-License-Identifier: MIT
// Codes, wire-name tables, conversions and the error-reply reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support.h"

namespace {

// Pins the numeric codes and wire names of the vocabulary: the unit and type tables, lookups in
// both directions, the error conversions and the reader of JSON error replies. Several tests run
// rows of input and expected result through a loop and add the input to the failure message, so a
// failing row can be found. Only the closing log test needs a client, which it takes from
// ClientTest so that the lines written can be read back.
TEST(Vocabulary, TablesHoldRowIAtIndexIAndEndWithATerminator) {
    // Row i must carry number i because the tables are also indexed directly by enumerator, as in
    // the name checks at the end of this test.
    for (int i = 0; i <= KAVRO_ValueUnit_NoSIPercent; ++i) {
        EXPECT_EQ(valueUnits[i].numericUnit, i);
        ASSERT_NE(valueUnits[i].strType, nullptr);
    }
    // The index is a literal on purpose of the check: a unit row added at 23 without moving the
    // terminator's expected place fails here.
    EXPECT_EQ(valueUnits[23].strType, nullptr);
    // The terminator's number is 0, the same as row 0, so only the null strType marks the end of
    // the table.
    EXPECT_EQ(valueUnits[23].numericUnit, 0);
    for (int i = 0; i <= KAVRO_ValueType_String; ++i) {
        EXPECT_EQ(valueTypes[i].numericType, i);
    }
    EXPECT_EQ(valueTypes[5].strType, nullptr);
    EXPECT_STREQ(valueUnits[KAVRO_ValueUnit_SINewtone].strType, "SI.Force.NEWTON");
    EXPECT_STREQ(valueUnits[KAVRO_ValueUnit_SIMeter].strType, "SI.Length.METER");
}

TEST(Vocabulary, WireNameLookups) {
    // Matching is exact. The area unit is spelt METRE, so METER falls back to NoUnit, although the
    // length unit does use METER; the lower-case name below fails in the same way.
    EXPECT_EQ(GetValueUnitFromStr("SI.Area.SQUARE_METRE"), KAVRO_ValueUnit_SISquareMeter);
    EXPECT_EQ(GetValueUnitFromStr("SI.Area.SQUARE_METER"), KAVRO_ValueUnit_NoUnit);
    EXPECT_EQ(GetValueUnitFromStr("si.temperature.celsius"), KAVRO_ValueUnit_NoUnit);
    EXPECT_EQ(GetValueUnitFromStr("NoSI.Dimensionless.PERCENT"), KAVRO_ValueUnit_NoSIPercent);
    EXPECT_EQ(GetValueTypeFromStr("bool"), KAVRO_ValueType_Bool);
    // "Non" is the wire name of NoType itself, as the reverse lookup below shows. "None" and ""
    // give the same value only because unknown names fall back to it.
    EXPECT_EQ(GetValueTypeFromStr("Non"), KAVRO_ValueType_NoType);
    EXPECT_EQ(GetValueTypeFromStr("None"), KAVRO_ValueType_NoType);
    EXPECT_EQ(GetValueTypeFromStr(""), KAVRO_ValueType_NoType);

    EXPECT_STREQ(GetValueTypeStr(KAVRO_ValueType_NoType), "Non");
    EXPECT_STREQ(GetValueUnitStr(KAVRO_ValueUnit_NoSIPercent), "NoSI.Dimensionless.PERCENT");
    EXPECT_STREQ(GetValueUnitStr(KAVRO_ValueUnit_SICelsius), "SI.Temperature.CELSIUS");
    // Outside the enumerations there is no name.
    EXPECT_EQ(GetValueUnitStr(static_cast<KAVRO_ValueUnit>(23)), nullptr);
    // Negative values need their own check: used as an index, -1 would read before the table.
    EXPECT_EQ(GetValueUnitStr(static_cast<KAVRO_ValueUnit>(-1)), nullptr);
    EXPECT_EQ(GetValueTypeStr(static_cast<KAVRO_ValueType>(5)), nullptr);
    EXPECT_EQ(GetValueTypeStr(static_cast<KAVRO_ValueType>(-3)), nullptr);
}

TEST(Vocabulary, ApiErrorNormalisation) {
    // Both edges are covered: 27 still has its own enumerator while 28 becomes UnknownError, and 1
    // is kept while 0 and negative codes are not. Code 2 shows a number passing through unchanged.
    const struct {
        int in;
        KAVRO_ApiError out;
    } cases[] = {{27, KAVRO_ApiError_PushValuesFailed},   {28, KAVRO_ApiError_UnknownError},
                 {-1, KAVRO_ApiError_UnknownError},       {0, KAVRO_ApiError_UnknownError},
                 {1, KAVRO_ApiError_NoBackendConnection}, {2, static_cast<KAVRO_ApiError>(2)},
                 {15, KAVRO_ApiError_UnknownSensorId},    {-100, KAVRO_ApiError_UnknownError}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetApiErrorCode(c.in), c.out) << "code " << c.in;
    }
}

TEST(Vocabulary, ProvisioningErrorConversion) {
    // The certificate codes are not one range: 23 and 24 lie between 22 and 25 and are expected as
    // Unknown below.
    for (int code : {20, 21, 22, 25}) {
        EXPECT_EQ(ConvertApiError(code), KAVRO_Error_CertificateRequest) << code;
    }
    EXPECT_EQ(ConvertApiError(1), KAVRO_Error_NoBackendConnection);
    // Includes 27, which GetApiErrorCode does recognise; this conversion keeps far fewer codes
    // apart.
    for (int code : {0, 19, 23, 24, 26, 27, -1, 100}) {
        EXPECT_EQ(ConvertApiError(code), KAVRO_Error_Unknown) << code;
    }
}

TEST(Vocabulary, MqttResultMapping) {
    // The position is the Mosquitto result code: result 4 gives NoConnectionToServer and result 9
    // gives PayloadSize, while 5 to 8 have no error of their own.
    const int expected[] = {KAVRO_Error_Success,
                            KAVRO_Error_NoMemory,
                            KAVRO_Error_WrongProtocol,
                            KAVRO_Error_InvalidArguments,
                            KAVRO_Error_NoConnectionToServer,
                            KAVRO_Error_Unknown,
                            KAVRO_Error_Unknown,
                            KAVRO_Error_Unknown,
                            KAVRO_Error_Unknown,
                            KAVRO_Error_PayloadSize};
    for (int result = 0; result < 10; ++result) {
        EXPECT_EQ(kavro::MosquittoResultToError(result), expected[result]) << result;
    }
    // These lie outside the array on either side, so they are checked without indexing it.
    EXPECT_EQ(kavro::MosquittoResultToError(10), KAVRO_Error_Unknown);
    EXPECT_EQ(kavro::MosquittoResultToError(14), KAVRO_Error_Unknown);
    EXPECT_EQ(kavro::MosquittoResultToError(-1), KAVRO_Error_Unknown);
}

// One reply with what is asked of the reader; a false askCode or askText passes a null pointer for
// that output. `result` is 1 when everything asked for was found, so a reply with a code but no
// message gives 0 if both are asked, even though the code is still delivered.
struct ErrorReplyCase {
    const char* reply;
    bool askCode;
    bool askText;
    int result;
    int code;          // expected in err when asked (untouched stays 77)
    const char* text;  // expected errString when asked
};

TEST(Vocabulary, ErrorReplyReader) {
    // The rows separate a missing code from an unreadable reply: "{}" sets the code to 0, while
    // "not json" leaves it at 77. They also cover conversion both ways, the string "15" read as 15
    // and the number 12 returned as the text "12". The array [1,2] fails when a code is asked for
    // but succeeds when nothing is.
    const ErrorReplyCase cases[] = {
        {"{}", true, false, 0, 0, nullptr},
        {"not json", true, false, 0, 77, nullptr},
        {R"({"errorcode":15})", true, false, 1, 15, nullptr},
        {R"({"errorcode":15})", true, true, 0, 15, nullptr},
        {R"({"errorcode":"15","errorMessage":"no such sensor"})", true, true, 1, 15, "no such sensor"},
        {R"({"errorcode":"abc"})", true, false, 0, 0, nullptr},
        {R"({"errorcode":4,"errorMessage":null})", true, true, 0, 4, nullptr},
        {R"({"errorcode":4,"errorMessage":12})", true, true, 1, 4, "12"},
        {R"([1,2])", true, false, 0, 0, nullptr},
        {R"([1,2])", false, false, 1, 77, nullptr},
        {R"({"errorMessage":"x"})", false, true, 1, 77, "x"},
    };
    for (const auto& c : cases) {
        int code = 77;
        // A non-null marker that must never be dereferenced or freed. Finding null afterwards
        // proves that the reader wrote it, rather than leaving the variable alone.
        char* text = reinterpret_cast<char*>(0x1);
        int result = ParseErrorMessage(c.reply, c.askCode ? &code : nullptr, c.askText ? &text : nullptr);
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(code, c.code);
        if (c.askText) {
            if (c.text == nullptr) {
                EXPECT_EQ(text, nullptr);
            } else {
                ASSERT_NE(text, nullptr);
                EXPECT_STREQ(text, c.text);
            }
            // The caller owns the returned text and releases it with free; the marker is skipped,
            // and free accepts null.
            if (text != reinterpret_cast<char*>(0x1)) {
                free(text);
            }
        }
    }
    // With nothing asked, [1,2] gives 1 above, so the 0 here comes from the null reply alone.
    EXPECT_EQ(ParseErrorMessage(nullptr, nullptr, nullptr), 0);
}

class ParseErrorLog : public kavro_test::ClientTest {};

// Three calls leave two lines: a null reply is written as N/A, and a null client logs nothing and
// must not crash.
TEST_F(ParseErrorLog, LineCarriesTopicAndReplyOrNA) {
    LogParseErrorMessage(client, "/v1.0/abc/ping/error/inbox", "garbage");
    LogParseErrorMessage(client, "/t", nullptr);
    LogParseErrorMessage(nullptr, "/t", "x");
    EXPECT_EQ(Logs(), (std::vector<std::string>{
                          "Failed to parse API error: topic - /v1.0/abc/ping/error/inbox, errMessage - garbage",
                          "Failed to parse API error: topic - /t, errMessage - N/A"}));
    // With the callback removed, the next call must leave the count at 2.
    KAVRO_LogCallbackSet(client, nullptr);
    LogParseErrorMessage(client, "/t", "x");
    EXPECT_EQ(Logs().size(), 2u);
}

}  // namespace
