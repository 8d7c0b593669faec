// SPDX-License-Identifier: MIT
// The configuration file grammar, as a table of small files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <random>
#include <string>

#include "test_support.h"

namespace {

using kavro_test::LibLogCapture;
using kavro_test::RecordingMqtt;
using kavro_test::TempDir;
using kavro_test::WriteFile;

const std::string kBase =
    "MqttHost broker\n"
    "MqttPort 8883\n"
    "MqttProvisionPort 8884\n"
    "CaFile /etc/ca.crt\n"
    "CertFolder /var/certs\n";

// The defaults are what kBase alone must give, so a case spells out only what its added lines
// change. They mirror both the values in kBase and the library's own defaults, such as the queue
// limit of 10000, and have to follow a change of either.
struct Expected {
    std::optional<std::string> host = std::string("broker");
    int port = 8883;
    int provisionPort = 8884;
    int keepAlive = 0;
    std::optional<std::string> caFile = std::string("/etc/ca.crt");
    std::optional<std::string> certFolder = std::string("/var/certs");
    std::optional<std::string> clientName = std::nullopt;
    int queueLimit = 10000;
    int reconnectDelayMax = 0;  // not set
};

struct ConfigCase {
    const char* name;
    std::string text;
    KAVRO_Error result;
    Expected expected;  // checked only on success
};

// Starts from the defaults and lets the case change a few fields, so that a row of the table can
// be one expression: with keepAlive set to 60, the port is still 8883 and the queue limit still
// 10000.
Expected With(std::function<void(Expected&)> change) {
    Expected e;
    change(e);
    return e;
}

// Turns a C string of the client into a value that EXPECT_EQ compares by content; two char
// pointers would be compared by address. Null becomes nullopt, which is how an unset clientName
// matches its default in Expected.
std::optional<std::string> Text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// The text is written to client.conf in the folder given, a fixed name from which the expected log
// lines are built. The client gets the recording table in place of a real connection. The caller
// owns the client returned and deletes it; on a refusal it is null and the reason is in err.
KAVRO_Client* Make(const std::string& text, KAVRO_Error* err, const TempDir& dir) {
    std::string path = dir / "client.conf";
    WriteFile(path, text);
    return NewClientInternal(path.c_str(), nullptr, err, RecordingMqtt::Create, RecordingMqtt::Destroy);
}

TEST(Config, Grammar) {
    const std::string longValue(1012, 'a');  // "ClientName " + 1012 bytes = 1023, the most one read takes
    // Numbers are read in two ways. Ports and the keep-alive stop at the first other character, so
    // MqttKeepAlive "60s" is 60, while MqttQueueLimit "10k" is refused outright. Ranges are tried
    // on both sides of an end, as with 65535 and 65536. The port 4294976179 is 2 to the power of
    // 32 plus 8883: cut to 32 bits it would pass as 8883, so the range has to be checked before
    // the value is narrowed.
    const ConfigCase cases[] = {
        {"the five required keys", kBase, KAVRO_Error_Success, {}},
        {"keep-alive and client name", kBase + "MqttKeepAlive 60\nClientName Boiler room\n", KAVRO_Error_Success,
         With([](Expected& e) {
             e.keepAlive = 60;
             e.clientName = "Boiler room";
         })},
        {"port written with an equals sign reads as 0",
         "MqttHost broker\nMqttPort=8883\nMqttProvisionPort 8884\nCaFile /etc/ca.crt\nCertFolder /var/certs\n",
         KAVRO_Error_WrongConfigParams,
         {}},
        {"host written with an equals sign keeps it", kBase + "MqttHost=broker2\n", KAVRO_Error_Success,
         With([](Expected& e) { e.host = "=broker2"; })},
        {"spaced equals sign is part of the value", kBase + "MqttHost = broker2\n", KAVRO_Error_Success,
         With([](Expected& e) { e.host = "= broker2"; })},
        {"white space inside a value stays, trailing white space and CR go", kBase + "CertFolder /var/my certs \t \r\n",
         KAVRO_Error_Success, With([](Expected& e) { e.certFolder = "/var/my certs"; })},
        {"Windows line ends",
         "MqttHost broker\r\nMqttPort 8883\r\nMqttProvisionPort 8884\r\nCaFile /etc/ca.crt\r\n"
         "CertFolder /var/certs\r\n",
         KAVRO_Error_Success,
         {}},
        {"keys in another case are ignored", kBase + "mqtthost other\nMQTTPORT 1\n", KAVRO_Error_Success, {}},
        {"a key with a further letter is ignored", kBase + "MqttHostX other\nMqttPort2 1\n", KAVRO_Error_Success, {}},
        {"a key followed by punctuation is still the key", kBase + "MqttHost_b other\n", KAVRO_Error_Success,
         With([](Expected& e) { e.host = "_b other"; })},
        {"indented settings are read", kBase + "   \tClientName indented\n", KAVRO_Error_Success,
         With([](Expected& e) { e.clientName = "indented"; })},
        {"an indented hash is a comment",
         kBase + "  # ClientName hidden\n#ClientName hidden\n",
         KAVRO_Error_Success,
         {}},
        {"other punctuation starts a comment too",
         kBase + "-ClientName hidden\n;ClientName x\n",
         KAVRO_Error_Success,
         {}},
        {"a key without a value is ignored",
         kBase + "ClientName\nMqttHost   \nMqttKeepAlive\t\n",
         KAVRO_Error_Success,
         {}},
        {"the last of repeated settings wins", kBase + "MqttPort 1883\nMqttPort 9000\n", KAVRO_Error_Success,
         With([](Expected& e) { e.port = 9000; })},
        {"a number stops at the first other character", kBase + "MqttKeepAlive 60s\n", KAVRO_Error_Success,
         With([](Expected& e) { e.keepAlive = 60; })},
        {"the lowest and the highest port", kBase + "MqttPort 1\nMqttProvisionPort 65535\n", KAVRO_Error_Success,
         With([](Expected& e) {
             e.port = 1;
             e.provisionPort = 65535;
         })},
        {"a negative port", kBase + "MqttPort -5\n", KAVRO_Error_WrongConfigParams, {}},
        {"a port past 65535", kBase + "MqttPort 99999\n", KAVRO_Error_WrongConfigParams, {}},
        {"a provisioning port past 65535", kBase + "MqttProvisionPort 65536\n", KAVRO_Error_WrongConfigParams, {}},
        {"a port that wraps to a valid one in 32 bits",
         kBase + "MqttPort 4294976179\n",
         KAVRO_Error_WrongConfigParams,
         {}},
        {"a keep-alive of 0", kBase + "MqttKeepAlive 0\n", KAVRO_Error_Success, {}},
        {"the highest keep-alive", kBase + "MqttKeepAlive 65535\n", KAVRO_Error_Success,
         With([](Expected& e) { e.keepAlive = 65535; })},
        {"a keep-alive of letters", kBase + "MqttKeepAlive abc\n", KAVRO_Error_WrongConfigParams, {}},
        {"a negative keep-alive", kBase + "MqttKeepAlive -1\n", KAVRO_Error_WrongConfigParams, {}},
        {"a keep-alive past 65535", kBase + "MqttKeepAlive 65536\n", KAVRO_Error_WrongConfigParams, {}},
        {"a port of letters reads as 0", kBase + "MqttProvisionPort abc\n", KAVRO_Error_WrongConfigParams, {}},
        {"a byte-order mark loses the first setting", "\xEF\xBB\xBF" + kBase, KAVRO_Error_WrongConfigParams, {}},
        {"a byte-order mark before an optional key",
         "\xEF\xBB\xBF"
         "ClientName lost\n" +
             kBase,
         KAVRO_Error_Success,
         {}},
        {"a long line is read as two lines", kBase + "ClientName " + longValue + "MqttHost fromtherest\n",
         KAVRO_Error_Success, With([&](Expected& e) {
             // One read takes at most 1023 bytes: the 11 of "ClientName " and the 1012 of
             // longValue. The next read therefore starts at "MqttHost", and the rest of the same
             // line is taken as a setting of its own, which replaces the host of kBase.
             e.clientName = longValue;
             e.host = "fromtherest";
         })},
        {"no line end after the last line", kBase + "ClientName last", KAVRO_Error_Success,
         With([](Expected& e) { e.clientName = "last"; })},
        {"empty file", "", KAVRO_Error_WrongConfigParams, {}},
        {"missing host",
         "MqttPort 1\nMqttProvisionPort 2\nCaFile c\nCertFolder f\n",
         KAVRO_Error_WrongConfigParams,
         {}},
        {"missing folder",
         "MqttHost h\nMqttPort 1\nMqttProvisionPort 2\nCaFile c\n",
         KAVRO_Error_WrongConfigParams,
         {}},
        {"missing authority file",
         "MqttHost h\nMqttPort 1\nMqttProvisionPort 2\nCertFolder f\n",
         KAVRO_Error_WrongConfigParams,
         {}},
        {"missing provisioning port",
         "MqttHost h\nMqttPort 1\nCaFile c\nCertFolder f\n",
         KAVRO_Error_WrongConfigParams,
         {}},
        {"queue limit and reconnection ceiling", kBase + "MqttQueueLimit 1\nMqttReconnectDelayMax 300\n",
         KAVRO_Error_Success, With([](Expected& e) {
             e.queueLimit = 1;
             e.reconnectDelayMax = 300;
         })},
        {"the largest queue limit and ceiling", kBase + "MqttQueueLimit 1000000000\nMqttReconnectDelayMax 86400\n",
         KAVRO_Error_Success, With([](Expected& e) {
             // The upper ends: one more, 1000000001 or 86401, is refused below. The ceiling is in
             // seconds, and 86400 is 24 times 3600, a whole day.
             e.queueLimit = 1000000000;
             e.reconnectDelayMax = 86400;
         })},
        {"a ceiling of 1 is the fixed second", kBase + "MqttReconnectDelayMax 1\n", KAVRO_Error_Success,
         With([](Expected& e) { e.reconnectDelayMax = 1; })},
        {"a queue limit of 0", kBase + "MqttQueueLimit 0\n", KAVRO_Error_WrongConfigParams, {}},
        {"a negative queue limit", kBase + "MqttQueueLimit -3\n", KAVRO_Error_WrongConfigParams, {}},
        {"a queue limit that is no whole number", kBase + "MqttQueueLimit 10k\n", KAVRO_Error_WrongConfigParams, {}},
        {"a queue limit past the range", kBase + "MqttQueueLimit 1000000001\n", KAVRO_Error_WrongConfigParams, {}},
        {"a queue limit of letters", kBase + "MqttQueueLimit many\n", KAVRO_Error_WrongConfigParams, {}},
        {"a ceiling of 0", kBase + "MqttReconnectDelayMax 0\n", KAVRO_Error_WrongConfigParams, {}},
        {"a ceiling past a day", kBase + "MqttReconnectDelayMax 86401\n", KAVRO_Error_WrongConfigParams, {}},
        {"a ceiling in minutes", kBase + "MqttReconnectDelayMax 5m\n", KAVRO_Error_WrongConfigParams, {}},
        {"a NUL byte ends what is read of a line", kBase + std::string("ClientName ab\0cd\n", 17), KAVRO_Error_Success,
         With([](Expected& e) { e.clientName = "ab"; })},
    };
    RecordingMqtt::Instance().Reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Unknown is expected by no case, so a call that returns without writing err fails the
        // comparison below.
        KAVRO_Error err = KAVRO_Error_Unknown;
        KAVRO_Client* client = Make(c.text, &err, dir);
        EXPECT_EQ(err, c.result);
        if (c.result != KAVRO_Error_Success) {
            EXPECT_EQ(client, nullptr);
            continue;
        }
        // ASSERT and not EXPECT, since the lines below read through the pointer. It ends the whole
        // test, so the cases after a failing one are not run.
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(Text(client->mqttHost), c.expected.host);
        EXPECT_EQ(client->mqttPort, c.expected.port);
        EXPECT_EQ(client->mqttProvisionPort, c.expected.provisionPort);
        EXPECT_EQ(client->mqttKeepAlive, c.expected.keepAlive);
        EXPECT_EQ(Text(client->caFile), c.expected.caFile);
        EXPECT_EQ(Text(client->certFolder), c.expected.certFolder);
        EXPECT_EQ(Text(client->clientName), c.expected.clientName);
        EXPECT_EQ(client->state->queueLimit, c.expected.queueLimit);
        EXPECT_EQ(client->state->reconnectDelayMax, c.expected.reconnectDelayMax);
        EXPECT_EQ(KAVRO_DeleteClient(client), KAVRO_Error_Success);
    }
}

TEST(Config, PathErrors) {
    TempDir dir;
    KAVRO_Error err = KAVRO_Error_Success;
    EXPECT_EQ(KAVRO_NewClient(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_NewClient("", nullptr, &err), nullptr);
    EXPECT_EQ(err, KAVRO_Error_WrongConfigName);
    EXPECT_EQ(KAVRO_NewClient((dir / "missing.conf").c_str(), nullptr, &err), nullptr);
    EXPECT_EQ(err, KAVRO_Error_ConfigReadFailed);
    // A folder cannot be read as a file of lines.
    EXPECT_EQ(KAVRO_NewClient(dir.path().c_str(), nullptr, &err), nullptr);
    EXPECT_NE(err, KAVRO_Error_Success);
    // The empty name has to be refused before the null first argument is used for anything.
    EXPECT_EQ(LoadConfig(nullptr, ""), KAVRO_Error_WrongConfigName);
}

// Whatever the bytes, a client is made or a code is given; the sanitizer pass
// sees any read past the line buffer or leak.
TEST(Config, AnyContentGivesAResult) {
    // A fixed seed makes the generator give the same bytes in each run, so a text that fails once
    // fails again and can be looked into.
    std::mt19937 random(12345);
    // Hand-made texts for the edges of one read. At 1023 bytes a read, 200000 letters take 196
    // reads, the last of them with 515 bytes and no line end. The 1023 spaces fill a read exactly,
    // so "MqttHost x" starts the following one. The NUL bytes put an end to a line's text before
    // its line end is reached.
    std::vector<std::string> texts = {
        std::string(200000, 'x'),                                        // one huge line, no line end
        "MqttHost " + std::string(5000, 'h') + "\n" + kBase.substr(14),  // a huge value, cut into pieces
        std::string(3000, '\n'),
        std::string(1023, ' ') + "MqttHost x\n",
        std::string("\0\0\0\n\0", 5) + kBase,
    };
    for (int i = 0; i < 200; ++i) {
        std::string bytes(static_cast<size_t>(random() % 4096), '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random() & 0xff);
        }
        if (i % 4 == 0) {
            // Every fourth text, 50 of the 200, has the required keys in front. Pure noise would
            // hardly ever hold all five, and the path on which a client is made and deleted would
            // go untried.
            bytes = kBase + bytes;  // valid settings followed by noise
        }
        texts.push_back(bytes);
    }
    RecordingMqtt::Instance().Reset();
    for (const auto& text : texts) {
        TempDir dir;
        KAVRO_Error err = KAVRO_Error_Unknown;
        KAVRO_Client* client = Make(text, &err, dir);
        // Either outcome is fine, but pointer and code must agree. The only refusal allowed is
        // WrongConfigParams, because the file exists and can be read, so the codes for a bad name
        // or a failed opening have no place here.
        if (client != nullptr) {
            EXPECT_EQ(err, KAVRO_Error_Success);
            KAVRO_DeleteClient(client);
        } else {
            EXPECT_EQ(err, KAVRO_Error_WrongConfigParams);
        }
    }
}

// What the process-wide callback hears while a client is made from `text`:
// "@" in an expected line stands for the line's prefix naming the file.
struct RefusalCase {
    const char* name;
    std::string text;
    KAVRO_Error result;
    std::vector<std::string> lines;
};

TEST(Config, ARefusalNamesTheKeyTheLineAndTheReason) {
    const std::string longValue(1012, 'a');  // fills one read, see Grammar
    const std::string noPort =
        "MqttHost broker\n"
        "MqttProvisionPort 8884\n"
        "CaFile /etc/ca.crt\n"
        "CertFolder /var/certs\n";
    const RefusalCase cases[] = {
        {"a complete file says nothing", kBase + "MqttKeepAlive 60\n", KAVRO_Error_Success, {}},
        {"a missing key", noPort, KAVRO_Error_WrongConfigParams, {"error @: MqttPort is missing"}},
        {"an empty file misses every required key",
         "",
         KAVRO_Error_WrongConfigParams,
         {"error @: MqttHost is missing", "error @: MqttPort is missing", "error @: MqttProvisionPort is missing",
          "error @: CaFile is missing", "error @: CertFolder is missing"}},
        {"a port written with an equals sign",
         "MqttHost broker\nMqttPort=8883\nMqttProvisionPort 8884\nCaFile /etc/ca.crt\nCertFolder /var/certs\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 2: MqttPort \"=8883\": a port must be a number other than 0"}},
        {"a port of letters, with a Windows line end",
         kBase + "\r\n# x\r\nMqttProvisionPort abc\r\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 8: MqttProvisionPort \"abc\": a port must be a number other than 0"}},
        {"each refusal has its line",
         "MqttPort 0\n" + noPort + "MqttProvisionPort x\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 1: MqttPort \"0\": a port must be a number other than 0",
          "error @ line 6: MqttProvisionPort \"x\": a port must be a number other than 0"}},
        {"a port out of range",
         kBase + "MqttPort 99999\nMqttProvisionPort -1\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 6: MqttPort \"99999\": a port must be a whole number from 1 to 65535",
          "error @ line 7: MqttProvisionPort \"-1\": a port must be a whole number from 1 to 65535"}},
        {"a keep-alive that is no whole number in range",
         kBase + "MqttKeepAlive abc\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 6: MqttKeepAlive \"abc\": a keep-alive must be a whole number of seconds from 0 to 65535"}},
        {"a later setting mends an earlier one", "MqttPort 0\n" + kBase, KAVRO_Error_Success, {}},
        {"a later setting spoils an earlier one",
         kBase + "\nMqttPort nope\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 7: MqttPort \"nope\": a port must be a number other than 0"}},
        {"the rest of a long line counts as the same line",
         kBase + "ClientName " + longValue + "MqttPort 0\nMqttKeepAlive 5\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 6: MqttPort \"0\": a port must be a number other than 0"}},
        {"a NUL byte does not upset the count",
         kBase + std::string("ClientName ab\0cd\nMqttPort 0\n", 28),
         KAVRO_Error_WrongConfigParams,
         {"error @ line 7: MqttPort \"0\": a port must be a number other than 0"}},
        {"an unknown key is a warning, and a misspelt one is why a key is missing",
         "mqttport 8883\n" + noPort + "ClientNmae boiler\n",
         KAVRO_Error_WrongConfigParams,
         {"warning @ line 1: unknown key \"mqttport\" ignored", "warning @ line 6: unknown key \"ClientNmae\" ignored",
          "error @: MqttPort is missing"}},
        {"an unknown key alone refuses nothing",
         kBase + "Colour blue\n",
         KAVRO_Error_Success,
         {"warning @ line 6: unknown key \"Colour\" ignored"}},
        {"a comment after a value is part of it",
         kBase + "CaFile /etc/ca.crt # the authority\nClientName Boiler\t#1\nMqttPort 8883   # the main port\n",
         KAVRO_Error_Success,
         {"warning @ line 6: CaFile \"/etc/ca.crt # the authority\": a comment after a value is part of it",
          "warning @ line 7: ClientName \"Boiler\t#1\": a comment after a value is part of it",
          "warning @ line 8: MqttPort \"8883   # the main port\": a comment after a value is part of it"}},
        {"a hash inside a word is no comment", kBase + "ClientName room#4\n", KAVRO_Error_Success, {}},
        {"characters after a classic number are read past and said",
         kBase + "MqttKeepAlive 60.5\nMqttPort 8883abc\nMqttProvisionPort +8884\n",
         KAVRO_Error_Success,
         {"warning @ line 7: MqttPort \"8883abc\" is read as 8883: what follows the number is ignored",
          "warning @ line 6: MqttKeepAlive \"60.5\" is read as 60: what follows the number is ignored"}},
        {"the two new numbers take digits only",
         kBase + "MqttQueueLimit +5\nMqttReconnectDelayMax +30\n",
         KAVRO_Error_WrongConfigParams,
         {"error @ line 6: MqttQueueLimit \"+5\": a queue limit must be a whole number from 1 to 1000000000",
          "error @ line 7: MqttReconnectDelayMax \"+30\": a reconnection ceiling must be a whole number of seconds "
          "from 1 to 86400"}},
        {"a byte-order mark hides the first line's key",
         "\xEF\xBB\xBF" + kBase,
         KAVRO_Error_WrongConfigParams,
         {"error @: MqttHost is missing"}},
    };
    RecordingMqtt::Instance().Reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Set up before the client is made, as the lines of interest are said while the file is
        // loaded. One capture for each case keeps the lines of one out of the next.
        LibLogCapture lib;
        KAVRO_Error err = KAVRO_Error_Unknown;
        KAVRO_Client* client = Make(c.text, &err, dir);
        EXPECT_EQ(err, c.result);
        EXPECT_EQ(client != nullptr, c.result == KAVRO_Error_Success);
        if (client != nullptr) {
            EXPECT_EQ(KAVRO_DeleteClient(client), KAVRO_Error_Success);
        }
        std::vector<std::string> expected;
        for (std::string line : c.lines) {
            size_t at = line.find('@');
            // With the file at /tmp/t/client.conf, "error @: MqttPort is missing" becomes "error
            // LoadConfig: "/tmp/t/client.conf": MqttPort is missing". Each expected line needs an
            // "@": without one, find gives npos and replace throws std::out_of_range.
            expected.push_back(line.replace(at, 1, "LoadConfig: \"" + (dir / "client.conf") + "\""));
        }
        EXPECT_EQ(lib.Lines(), expected);
    }
}

// The outbox's keys: their values as kept, and each refusal's line, which
// names the key, the value (the folder) and why; "%" in a value or a line
// stands for the test's folder.
TEST(Config, TheOutboxKeys) {
    struct OutboxCase {
        const char* name;
        std::string lines;
        KAVRO_Error result;
        std::string folder;  // kept (success only)
        int syncMs;
        long long limit;
        std::string refusal;  // the one error line, after "LoadConfig: "file" "
    };
    // The shifts spell out byte counts: 64LL << 20 is 67108864, the default; 1LL << 20 is 1048576
    // and 16LL << 30 is 17179869184, the two ends, each with a refused neighbour one byte away.
    // The zeros in refused cases are fillers that nothing compares. Just the last part of a
    // folder's path is made, so "%/no/outbox" fails. "%/client.conf" exists by then, as Make
    // writes the settings there before they are loaded.
    const OutboxCase cases[] = {
        {"no outbox by default", "", KAVRO_Error_Success, "", 1000, 64LL << 20, ""},
        {"a folder that exists", "OutboxFolder %\n", KAVRO_Error_Success, "%", 1000, 64LL << 20, ""},
        {"a folder is made", "OutboxFolder %/outbox\n", KAVRO_Error_Success, "%/outbox", 1000, 64LL << 20, ""},
        {"the ends of both ranges", "OutboxSyncMs 0\nOutboxLimit 1048576\n", KAVRO_Error_Success, "", 0, 1LL << 20, ""},
        {"the other ends", "OutboxSyncMs 60000\nOutboxLimit 17179869184\n", KAVRO_Error_Success, "", 60000, 16LL << 30,
         ""},
        {"a sync past a minute", "OutboxSyncMs 60001\n", KAVRO_Error_WrongConfigParams, "", 0, 0,
         "line 6: OutboxSyncMs \"60001\": a sync interval must be a whole number of milliseconds from 0 to 60000"},
        {"a sync with a sign", "OutboxSyncMs +5\n", KAVRO_Error_WrongConfigParams, "", 0, 0,
         "line 6: OutboxSyncMs \"+5\": a sync interval must be a whole number of milliseconds from 0 to 60000"},
        {"a limit below a mebibyte", "OutboxLimit 1048575\n", KAVRO_Error_WrongConfigParams, "", 0, 0,
         "line 6: OutboxLimit \"1048575\": an outbox limit must be a whole number of bytes from 1048576 to "
         "17179869184"},
        {"a limit past 16 GiB", "OutboxLimit 17179869185\n", KAVRO_Error_WrongConfigParams, "", 0, 0,
         "line 6: OutboxLimit \"17179869185\": an outbox limit must be a whole number of bytes from 1048576 to "
         "17179869184"},
        {"a limit in units", "OutboxLimit 64M\n", KAVRO_Error_WrongConfigParams, "", 0, 0,
         "line 6: OutboxLimit \"64M\": an outbox limit must be a whole number of bytes from 1048576 to 17179869184"},
        {"a parent that does not exist is not made", "OutboxFolder %/no/outbox\n", KAVRO_Error_WrongConfigParams, "", 0,
         0, "line 6: OutboxFolder \"%/no/outbox\": the folder cannot be made: No such file or directory"},
        {"a file is no folder", "OutboxFolder %/client.conf\n", KAVRO_Error_WrongConfigParams, "", 0, 0,
         "line 6: OutboxFolder \"%/client.conf\": not a folder"},
    };
    RecordingMqtt::Instance().Reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Puts the test's folder in place of each "%", in a setting as well as in an expected
        // value or message, because the folder is known only at run time. The search goes on from
        // the start of the inserted path, so that path must hold no "%" itself. A text without "%"
        // comes back as it was.
        auto place = [&](std::string text) {
            for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
                text.replace(at, 1, dir.path());
            }
            return text;
        };
        LibLogCapture lib;
        KAVRO_Error err = KAVRO_Error_Unknown;
        KAVRO_Client* client = Make(kBase + place(c.lines), &err, dir);
        EXPECT_EQ(err, c.result);
        std::vector<std::string> expected;
        if (!c.refusal.empty()) {
            expected.push_back("error LoadConfig: \"" + (dir / "client.conf") + "\" " + place(c.refusal));
        }
        EXPECT_EQ(lib.Lines(), expected);
        if (client == nullptr) {
            EXPECT_NE(c.result, KAVRO_Error_Success);
            continue;
        }
        EXPECT_EQ(client->state->outboxFolder, place(c.folder));
        EXPECT_EQ(client->state->outboxSyncMs, c.syncMs);
        EXPECT_EQ(client->state->outboxLimit, c.limit);
        if (!c.folder.empty()) {
            struct stat info {};
            ASSERT_EQ(stat(place(c.folder).c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // "%" alone is the folder the test made, whose rights are not the library's doing.
            // "%/outbox" was made by the library and must be open to its owner only, 0700. The
            // mask 0777 drops the file type bits that st_mode also holds.
            if (c.folder != "%") {
                EXPECT_EQ(info.st_mode & 0777, 0700u) << std::oct << (info.st_mode & 0777);
            }
        }
        EXPECT_EQ(KAVRO_DeleteClient(client), KAVRO_Error_Success);
    }
}

TEST(Config, AFileThatCannotBeReadIsNamedWithTheSystemsReason) {
    TempDir dir;
    // One capture for all three loads, so the lines add up in the order of the calls and lines[0]
    // to lines[2] belong to them in turn.
    LibLogCapture lib;
    KAVRO_Error err = KAVRO_Error_Success;
    EXPECT_EQ(KAVRO_NewClient("", nullptr, &err), nullptr);
    EXPECT_EQ(err, KAVRO_Error_WrongConfigName);
    std::string missing = dir / "missing.conf";
    EXPECT_EQ(KAVRO_NewClient(missing.c_str(), nullptr, &err), nullptr);
    EXPECT_EQ(err, KAVRO_Error_ConfigReadFailed);
    // A folder can be opened and fails only at its first read. That is why its code is
    // WrongConfigParams and not ConfigReadFailed, and why its message has a line number.
    EXPECT_EQ(NewClientInternal(dir.path().c_str(), nullptr, &err, RecordingMqtt::Create, RecordingMqtt::Destroy),
              nullptr);
    EXPECT_EQ(err, KAVRO_Error_WrongConfigParams);
    auto lines = lib.Lines();
    // At least three and not exactly three: what the load of the folder says after its first line
    // is left open. ASSERT, as the indexes below would run past a shorter list.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "error LoadConfig: the configuration file name is empty");
    EXPECT_EQ(lines[1], "error LoadConfig: \"" + missing + "\" cannot be opened: No such file or directory");
    EXPECT_EQ(lines[2], "error LoadConfig: \"" + dir.path() + "\" line 1: the file cannot be read: Is a directory");
}

}  // namespace
