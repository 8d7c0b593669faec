// SPDX-License-Identifier: MIT
// The texts of the result codes and of the agent's codes, and the version.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <cctype>
#include <set>
#include <string>

#include "kavro_client.h"

// Checks that each result code and each agent code has a text and a name of its own, that other
// values get the text for "no code", and that the library, its header and the project agree on the
// version. Two tables list the codes, and both CheckTexts and CheckNames walk them. The codes pass
// as plain ints through the C functions declared here, which turn them into the enumerations, so
// that values outside the enumerations can be tried too.
extern "C" const char* ErrorStringFromC(int value);
extern "C" const char* ApiErrorStringFromC(int value);
extern "C" const char* ErrorNameFromC(int value);
extern "C" const char* ApiErrorNameFromC(int value);

namespace {

// Every enumerator with a word its text must hold, so that a text given to
// the wrong code shows.
struct Code {
    int value;
    // Written in lower case, because it is looked for in the lowered text; a capital letter here
    // would never match.
    const char* word;
};

// A new result code needs a row here, and the tests that name the last code have to follow it. The
// size check counts from -1: these 42 rows fit a last code of 40, since 40 + 2 is 42.
const Code kErrors[] = {
    {KAVRO_Error_Unknown, "unknown"},
    {KAVRO_Error_Success, "success"},
    {KAVRO_Error_WrongApiVersion, "api version"},
    {KAVRO_Error_WrongConfigName, "file name"},
    {KAVRO_Error_ConfigReadFailed, "opened"},
    {KAVRO_Error_WrongConfigParams, "required key"},
    {KAVRO_Error_NoMemory, "memory"},
    {KAVRO_Error_InvalidArguments, "argument"},
    {KAVRO_Error_NoResource, "mutex"},
    {KAVRO_Error_ConnectionFailed, "subscription"},
    {KAVRO_Error_WrongProtocol, "protocol"},
    {KAVRO_Error_WrongIdentifier, "identifier"},
    {KAVRO_Error_ServerUnavailable, "unavailable"},
    {KAVRO_Error_UnexpectedDisconnect, "lost"},
    {KAVRO_Error_NoConnectionToServer, "no connection"},
    {KAVRO_Error_PayloadSize, "too large"},
    {KAVRO_Error_WrongReply, "reply"},
    {KAVRO_Error_Busy, "busy"},
    {KAVRO_Error_CreateCertificate, "client certificate"},
    {KAVRO_Error_CreateProvisionCertificate, "certificate request"},
    {KAVRO_Error_CreatePrivateKey, "private key"},
    {KAVRO_Error_GetClientId, "client id"},
    {KAVRO_Error_TlsSetFailed, "set up"},
    {KAVRO_Error_ClientProvision, "not provisioned"},
    {KAVRO_Error_ModifySensor, "modified"},
    {KAVRO_Error_DeleteSensor, "sensor cannot be deleted"},
    {KAVRO_Error_DeleteMetrics, "metrics cannot be deleted"},
    {KAVRO_Error_RemoveCertificates, "removed"},
    {KAVRO_Error_TlsConnection, "handshake"},
    {KAVRO_Error_Errno, "errno"},
    {KAVRO_Error_ComposeJson, "json"},
    {KAVRO_Error_NoThreadSupport, "thread support"},
    {KAVRO_Error_ReadCertificateCN, "common name"},
    {KAVRO_Error_CertificateRequestPath, "path of the certificate request"},
    {KAVRO_Error_CertifcateFolderPath, "certificate folder"},
    {KAVRO_Error_AlreadyProvisioned, "already provisioned"},
    {KAVRO_Error_WritingToCertificateFile, "written"},
    {KAVRO_Error_WrongCertificateFile, "missing"},
    {KAVRO_Error_ThreadCreate, "thread cannot be created"},
    {KAVRO_Error_NoBackendConnection, "back end"},
    {KAVRO_Error_CertificateRequest, "refused the certificate request"},
    {KAVRO_Error_OutboxWrite, "outbox"},
};

// The same for the agent's codes, which run from -1 to 27 without 2. That is 29 values less one,
// so 28 rows, the last code plus one.
const Code kApiErrors[] = {
    {KAVRO_ApiError_NoError, "no error"},
    {KAVRO_ApiError_UnknownError, "unknown"},
    {KAVRO_ApiError_NoBackendConnection, "back end"},
    {KAVRO_ApiError_InternalError, "internal"},
    {KAVRO_ApiError_InvalidJson, "valid json"},
    {KAVRO_ApiError_JsonIsNotAnObject, "object"},
    {KAVRO_ApiError_MissingParameter, "missing"},
    {KAVRO_ApiError_ParameterIsNotAString, "string"},
    {KAVRO_ApiError_ParameterIsNotANumber, "number"},
    {KAVRO_ApiError_ParameterIsNotABool, "bool"},
    {KAVRO_ApiError_ParameterIsNotAnArray, "array"},
    {KAVRO_ApiError_ParameterIsNotAnInteger, "integer"},
    {KAVRO_ApiError_UnknownValueUnit, "value unit"},
    {KAVRO_ApiError_UnknownMetricType, "value type"},
    {KAVRO_ApiError_ValueUnitOrValueTypeHasToBeProvided, "has to be provided"},
    {KAVRO_ApiError_UnknownSensorId, "sensor id"},
    {KAVRO_ApiError_UnknownMetricId, "metric id"},
    {KAVRO_ApiError_NoMetricsUpdated, "updated"},
    {KAVRO_ApiError_ForbiddendAccess, "forbidden"},
    {KAVRO_ApiError_OutOfRange, "out of range"},
    {KAVRO_ApiError_CertificateFormatError, "format"},
    {KAVRO_ApiError_CertificateIsEmptyError, "empty"},
    {KAVRO_ApiError_CertificateWithoutCommonName, "common name"},
    {KAVRO_ApiError_DeleteMetricsFailed, "deleting"},
    {KAVRO_ApiError_ChangeMetricsFailed, "changing"},
    {KAVRO_ApiError_InvalidClientName, "client name"},
    {KAVRO_ApiError_CreateMetricsFailed, "creating"},
    {KAVRO_ApiError_PushValuesFailed, "pushing"},
};

// Works on its own copy, so the library's text stays as it is. The cast to unsigned char is needed
// because std::tolower is undefined for negative values other than EOF, and a plain char may be
// negative.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Checks one table: every code has a text of its own that holds its word and
// is not the text for "no code"; `notACode` lists values between and around
// the codes.
void CheckTexts(const char* (*textOf)(int), const Code* codes, size_t count, std::initializer_list<int> notACode) {
    // INT_MIN stands for "no code": its text is the one that real codes must differ from and that
    // the values in `notACode` must share. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    const char* unknown = textOf(INT_MIN);
    ASSERT_NE(unknown, nullptr);
    // Holds copies of the characters, so two codes with equal texts are caught even when the texts
    // lie at different addresses.
    std::set<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        const char* text = textOf(codes[i].value);
        ASSERT_NE(text, nullptr) << "code " << codes[i].value;
        EXPECT_NE(Lower(text).find(codes[i].word), std::string::npos)
            << "code " << codes[i].value << ": \"" << text << "\" does not say \"" << codes[i].word << "\"";
        EXPECT_STRNE(text, unknown) << "code " << codes[i].value;
        EXPECT_TRUE(texts.insert(text).second) << "code " << codes[i].value << " shares its text: " << text;
        // Compares addresses, not characters: a second call for the same code has to return the
        // same pointer.
        EXPECT_EQ(textOf(codes[i].value), text) << "code " << codes[i].value << ": a static text";
    }
    for (int value : notACode) {
        EXPECT_STREQ(textOf(value), unknown) << "value " << value;
    }
}

// Besides far-off values, the list tries both neighbours of the table, -2 and the last code plus
// one. CheckTexts only shows that such values share one text; the last check looks at what that
// text says.
TEST(ErrorStrings, EveryResultCodeHasItsOwnText) {
    // The table runs from the first code to the last without a gap.
    ASSERT_EQ(sizeof kErrors / sizeof kErrors[0], static_cast<size_t>(KAVRO_Error_OutboxWrite + 2));
    CheckTexts(ErrorStringFromC, kErrors, sizeof kErrors / sizeof kErrors[0],
               {INT_MIN, -1000, -2, KAVRO_Error_OutboxWrite + 1, 63, 64, 1000, INT_MAX});
    EXPECT_NE(Lower(ErrorStringFromC(KAVRO_Error_OutboxWrite + 1)).find("not a kavro_error"), std::string::npos)
        << ErrorStringFromC(KAVRO_Error_OutboxWrite + 1);
}

TEST(ErrorStrings, EveryAgentCodeHasItsOwnText) {
    // 2 is the one value between the first and the last that is no code.
    ASSERT_EQ(sizeof kApiErrors / sizeof kApiErrors[0], static_cast<size_t>(KAVRO_ApiError_PushValuesFailed + 1));
    CheckTexts(ApiErrorStringFromC, kApiErrors, sizeof kApiErrors / sizeof kApiErrors[0],
               {INT_MIN, -2, 2, KAVRO_ApiError_PushValuesFailed + 1, 31, 32, 1000, INT_MAX});
    EXPECT_NE(Lower(ApiErrorStringFromC(2)).find("not a kavro_apierror"), std::string::npos) << ApiErrorStringFromC(2);
}

TEST(ErrorStrings, TheFunctionsTakeTheEnumerationsFromCPlusPlusToo) {
    // The bare numbers 0 here and 15 below also pin the values of these two enumerators: as each
    // code has its own text, a renumbered one would no longer match.
    EXPECT_STREQ(KAVRO_ErrorString(KAVRO_Error_Success), ErrorStringFromC(0));
    EXPECT_STREQ(KAVRO_ApiErrorString(KAVRO_ApiError_UnknownSensorId), ApiErrorStringFromC(15));
}

// Each code's name is its enumerator's, for log lines and JSON; a value that
// is no code gets the text that says so, which no name begins like.
void CheckNames(const char* (*nameOf)(int), const char* (*textOf)(int), const Code* codes, size_t count,
                const std::string& prefix, std::initializer_list<std::pair<int, const char*>> spelt,
                std::initializer_list<int> notACode) {
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        const char* name = nameOf(codes[i].value);
        ASSERT_NE(name, nullptr) << "code " << codes[i].value;
        // rfind with position 0 tries only the start of the name, so a result of 0 means that the
        // name begins with the prefix. The next check turns down a name that is the prefix and
        // nothing more.
        EXPECT_EQ(std::string(name).rfind(prefix, 0), 0u) << "code " << codes[i].value << ": " << name;
        EXPECT_GT(strlen(name), prefix.size()) << "code " << codes[i].value;
        EXPECT_TRUE(names.insert(name).second) << "code " << codes[i].value << " shares its name: " << name;
    }
    // Exact spelling is checked for the listed codes; the others are held to the prefix, a longer
    // length and being unique. The names follow the enumerators letter by letter, as in
    // "CertifcateFolderPath".
    for (const auto& [value, name] : spelt) {
        EXPECT_STREQ(nameOf(value), name);
    }
    // Compared with the text function's own answer, so the wording for "no code" is not repeated
    // here.
    for (int value : notACode) {
        EXPECT_STREQ(nameOf(value), textOf(value)) << "value " << value;
    }
}

TEST(ErrorNames, EveryCodeHasItsEnumeratorsName) {
    CheckNames(ErrorNameFromC, ErrorStringFromC, kErrors, sizeof kErrors / sizeof kErrors[0], "KAVRO_Error_",
               {{KAVRO_Error_TlsSetFailed, "KAVRO_Error_TlsSetFailed"},
                {KAVRO_Error_Unknown, "KAVRO_Error_Unknown"},
                {KAVRO_Error_Success, "KAVRO_Error_Success"},
                {KAVRO_Error_ConfigReadFailed, "KAVRO_Error_ConfigReadFailed"},
                {KAVRO_Error_CertifcateFolderPath, "KAVRO_Error_CertifcateFolderPath"},
                {KAVRO_Error_CertificateRequest, "KAVRO_Error_CertificateRequest"},
                {KAVRO_Error_OutboxWrite, "KAVRO_Error_OutboxWrite"}},
               {INT_MIN, -2, KAVRO_Error_OutboxWrite + 1, INT_MAX});
    // The two prefixes differ right after "KAVRO_", so a name returned from the wrong enumeration
    // fails the prefix check.
    CheckNames(ApiErrorNameFromC, ApiErrorStringFromC, kApiErrors, sizeof kApiErrors / sizeof kApiErrors[0],
               "KAVRO_ApiError_",
               {{KAVRO_ApiError_NoError, "KAVRO_ApiError_NoError"},
                {KAVRO_ApiError_UnknownSensorId, "KAVRO_ApiError_UnknownSensorId"},
                {KAVRO_ApiError_ForbiddendAccess, "KAVRO_ApiError_ForbiddendAccess"},
                {KAVRO_ApiError_PushValuesFailed, "KAVRO_ApiError_PushValuesFailed"}},
               {INT_MIN, -2, 2, KAVRO_ApiError_PushValuesFailed + 1, INT_MAX});
    EXPECT_STREQ(KAVRO_ErrorName(KAVRO_Error_WrongReply), "KAVRO_Error_WrongReply");
    EXPECT_STREQ(KAVRO_ApiErrorName(KAVRO_ApiError_OutOfRange), "KAVRO_ApiError_OutOfRange");
}

// The header's version is the project's (CMake passes its own).
static_assert(KAVRO_VERSION_MAJOR == KAVRO_PROJECT_VERSION_MAJOR, "KAVRO_VERSION_MAJOR differs from the project's");
static_assert(KAVRO_VERSION_MINOR == KAVRO_PROJECT_VERSION_MINOR, "KAVRO_VERSION_MINOR differs from the project's");
static_assert(KAVRO_VERSION_PATCH == KAVRO_PROJECT_VERSION_PATCH, "KAVRO_VERSION_PATCH differs from the project's");

TEST(Version, TheLibraryTellsTheVersionOfTheHeaderAndTheProject) {
    // The parts start at -1 so that one the library leaves unwritten shows up in the comparisons
    // below.
    int major = -1, minor = -1, patch = -1;
    const char* version = KAVRO_GetVersion(&major, &minor, &patch);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, KAVRO_PROJECT_VERSION);
    EXPECT_EQ(major, KAVRO_VERSION_MAJOR);
    EXPECT_EQ(minor, KAVRO_VERSION_MINOR);
    EXPECT_EQ(patch, KAVRO_VERSION_PATCH);
    // Builds the text from the header's numbers, so that 1, 2 and 3 would give "1.2.3". The
    // version string must equal this as well as the project's own string.
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", KAVRO_VERSION_MAJOR, KAVRO_VERSION_MINOR, KAVRO_VERSION_PATCH);
    EXPECT_STREQ(version, expected);
    // Each part is optional.
    EXPECT_EQ(KAVRO_GetVersion(nullptr, nullptr, nullptr), version);
    // Put back to -1 because the first call left the right value in it; without this the last
    // check would pass even if nothing were written.
    minor = -1;
    EXPECT_STREQ(KAVRO_GetVersion(nullptr, &minor, nullptr), KAVRO_PROJECT_VERSION);
    EXPECT_EQ(minor, KAVRO_VERSION_MINOR);
}

}  // namespace
