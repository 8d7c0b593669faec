// SPDX-License-Identifier: MIT
// The expiry checks, the agent's replies and the renewal, over the recording
// table: what is sent, what each reply reports, which files change, and how
// the main connection is replaced with the device program's callbacks and the
// outbox kept.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "renewal_fixture.h"

namespace {

using kavro_test::AuthorityDue;
using kavro_test::ClientDue;
using kavro_test::Due;
using kavro_test::FakeConnection;
using kavro_test::FileExists;
using kavro_test::FileMode;
using kavro_test::Json;
using kavro_test::Matches;
using kavro_test::NotDue;
using kavro_test::Op;
using kavro_test::P;
using kavro_test::ReadFile;
using kavro_test::Renewal;
using kavro_test::RequestSubject;
using kavro_test::WriteFile;

// --- the checks ------------------------------------------------------------------

TEST_F(Renewal, CycleWithoutTheClientCertificateSendsNothing) {
    // Only the client certificate is removed, and the authority file is still in place. The empty
    // publication list therefore shows that the cycle stops at its first failure instead of going
    // on to the second check.
    ASSERT_EQ(remove(CertPath().c_str()), 0);
    kavro::CheckCertificatesExpirationDates(client);
    EXPECT_TRUE(Main()->Publishes().empty()) << "not even the authority check";
    EXPECT_EQ(RenewLogLines(), Failure(KAVRO_Error_WrongCertificateFile));
    EXPECT_TRUE(events.Snapshot().empty()) << "the cycle gives no callback";

    // The direct check fails for the same reason but is given OnRenew, so the code it returns also
    // arrives as an event. The 36 in "Renew 36" is the value of KAVRO_Error_WrongCertificateFile.
    EXPECT_EQ(CheckClientCertificateExpirationDate(client, OnRenew), KAVRO_Error_WrongCertificateFile);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 36"});
    EXPECT_TRUE(Main()->Publishes().empty());
}

// The direct check sends one message and the cycle two, which makes the three publications below.
// They are compared by index, so the order counts: the client certificate from the direct check,
// the client certificate again from the cycle, then the authority certificate.
TEST_F(Renewal, CycleSendsTheClientThenTheAuthorityCertificate) {
    ASSERT_EQ(CheckClientCertificateExpirationDate(client, OnRenew), KAVRO_Error_Success);
    kavro::CheckCertificatesExpirationDates(client);
    auto publishes = Main()->Publishes();
    ASSERT_EQ(publishes.size(), 3u);
    const std::string bodies[] = {*certificate_, *certificate_, authority_->certPem};
    for (size_t i = 0; i < publishes.size(); ++i) {
        EXPECT_EQ(publishes[i].topic, P + "checkExpireDate");
        EXPECT_EQ(publishes[i].payload, bodies[i]) << i;
        EXPECT_EQ(publishes[i].payloadLen, static_cast<int>(bodies[i].size())) << "no NUL sent";
        EXPECT_EQ(publishes[i].qos, 2);
        EXPECT_EQ(publishes[i].retain, 0);
    }
    EXPECT_TRUE(RenewLogLines().empty());
    EXPECT_TRUE(events.Snapshot().empty()) << "a check that went out is not reported";
    // The cycle's checks carry no callback: the one given above is gone.
    EXPECT_EQ(kavro::Locked(client, [&] { return client->OnCertificateRenew; }), nullptr);
}

TEST_F(Renewal, CheckFailuresAreReported) {
    // An authority file that is missing or empty.
    ASSERT_EQ(remove(CaPath().c_str()), 0);
    EXPECT_EQ(CheckCAExpirationDate(client, OnRenew), KAVRO_Error_WrongCertificateFile);
    WriteFile(CaPath(), "");
    EXPECT_EQ(CheckCAExpirationDate(client, OnRenew), KAVRO_Error_WrongCertificateFile);
    // This lower-level sender returns the same code but gives no callback. Three calls fail in
    // this part, yet the snapshot below holds two events, both from CheckCAExpirationDate.
    EXPECT_EQ(SendCertificateContentToCheckExpireDate(client, (dir / "nothing").c_str()),
              KAVRO_Error_WrongCertificateFile);
    EXPECT_TRUE(Main()->Publishes().empty());
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"Renew 36", "Renew 36"}));
    events.Clear();

    // A publication the MQTT library refuses.
    WriteFile(CaPath(), authority_->certPem);
    // The refusal stays set for all later publications until it is reset to MOSQ_ERR_SUCCESS
    // below, so one call covers both checks. Without that reset, the part about the missing client
    // id would have two possible reasons to fail.
    Main()->SetResult(Op::Publish, MOSQ_ERR_PAYLOAD_SIZE);
    EXPECT_EQ(CheckClientCertificateExpirationDate(client, OnRenew), KAVRO_Error_PayloadSize);
    EXPECT_EQ(CheckCAExpirationDate(client, OnRenew), KAVRO_Error_PayloadSize);
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"Renew 14", "Renew 14"}));

    // No client id yet: nothing to address the check to.
    Main()->SetResult(Op::Publish, MOSQ_ERR_SUCCESS);
    SetClientId(nullptr);
    events.Clear();
    EXPECT_EQ(CheckClientCertificateExpirationDate(client, OnRenew), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 6"});

    // Null arguments give the same code as a missing client id, 6, so a caller cannot tell the two
    // apart by the return value.
    EXPECT_EQ(CheckClientCertificateExpirationDate(nullptr, OnRenew), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(CheckCAExpirationDate(nullptr, OnRenew), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(SendCertificateContentToCheckExpireDate(client, nullptr), KAVRO_Error_InvalidArguments);
}

// The main connection's subscription covers the client's whole tree, so the
// broker hands each of its requests back: that echo is no reply (a debug line,
// no report), once per request; anything else on those topics is told as before.
TEST_F(Renewal, TheDevicesOwnRequestsHeardBackAreNoReplies) {
    ASSERT_EQ(CheckClientCertificateExpirationDate(client, OnRenew), KAVRO_Error_Success);
    ASSERT_EQ(CheckCAExpirationDate(client, OnRenew), KAVRO_Error_Success);
    const std::string request = RequestRenewal();
    ASSERT_FALSE(request.empty());
    events.Clear();
    logs.Clear();
    struct Row {
        std::string topic;
        std::string payload;
        std::vector<std::string> reports;
    };
    const std::vector<std::string> none;
    const std::vector<std::string> wrong{"Renew " + std::to_string(KAVRO_Error_WrongReply)};
    const Row rows[] = {
        // Each request sent, in any order.
        {P + "checkExpireDate", authority_->certPem, none},
        {P + "renewCertificate", request, none},
        {P + "checkExpireDate", *certificate_, none},
        // Heard once each: a second copy is no echo of anything sent.
        {P + "checkExpireDate", *certificate_, wrong},
        {P + "renewCertificate", request, wrong},
        // A request's payload on the other request's topic, or on a reply's.
        {P + "renewCertificate", *certificate_, wrong},
        {P + "checkExpireDate/inbox", *certificate_, wrong},
    };
    for (const Row& row : rows) {
        events.Clear();
        logs.Clear();
        Deliver(row.topic, row.payload);
        EXPECT_EQ(events.Snapshot(), row.reports) << row.topic << "\n" << row.payload;
        const std::string echo = "The device's own request came back on [" + row.topic + "]; ignored";
        const std::vector<std::string> lines = Logs();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), echo), row.reports.empty() ? 1 : 0) << row.topic;
    }
    // The renewal still awaits its certificate.
    EXPECT_FALSE(PendingKey().empty());
}

// No check is run here, so the events come from the renewal callback that the fixture has already
// registered. A success goes to the callback alone, while a failure goes to the callback and to
// the log.
TEST_F(Renewal, ReportsReachTheRenewalCallbackAndFailuresTheLog) {
    CallOnCertificateRenewCallback(client, KAVRO_Error_Success);
    CallOnCertificateRenewCallback(client, KAVRO_Error_WrongReply);
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"Renew 0", "Renew 15"}));
    EXPECT_EQ(RenewLogLines(), Failure(15)) << "no line for a success";
    // Without a renewal callback the failure is still logged.
    {
        kavro::ClientLock lock(client);
        client->OnCertificateRenew = nullptr;
    }
    logs.Clear();
    CallOnCertificateRenewCallback(client, KAVRO_Error_Busy);
    EXPECT_EQ(RenewLogLines(), Failure(16));
    // Nothing is asserted after this call. It only has to return, as a null client has neither a
    // callback nor a log to report to.
    CallOnCertificateRenewCallback(nullptr, KAVRO_Error_Busy);
}

// --- replies that change nothing --------------------------------------------------

TEST_F(Renewal, RepliesThatChangeNothing) {
    // A genuine certificate, so the rows that carry it are turned down or ignored because of their
    // other fields and not because of its content.
    const std::string newCa = kavro_test::MakeAuthority().certPem;
    // One reply and the code it must be reported with. The rows run one after another on the same
    // client, so none may leave anything behind: the last rows, for example, rely on no earlier
    // row having started a renewal.
    struct Row {
        std::string topic;
        std::string payload;
        int report;
    };
    // KAVRO_Error_Success here means that the reply was understood and asks for nothing. The type
    // is compared with its case: a due "Client Certificate" gives 0, where a due "client
    // certificate" would start a renewal. For the authority, a missing "validity" makes the reply
    // wrong (15), but "new one available" without "newCa" is just ignored (0).
    const Row rows[] = {
        // The device's own requests, handed back by the broker, and other topics.
        {P + "checkExpireDate", ClientDue(), KAVRO_Error_WrongReply},
        {P + "checkExpireDate/error", ClientDue(), KAVRO_Error_WrongReply},
        {P + "checkExpireDate/error/inbox", ClientDue(), KAVRO_Error_WrongReply},
        {P + "checkExpireDate/inbox/more", ClientDue(), KAVRO_Error_WrongReply},
        {P + "checkExpireDate/outbox", ClientDue(), KAVRO_Error_WrongReply},
        // Unreadable or incomplete replies.
        {P + "checkExpireDate/inbox", "not json", KAVRO_Error_WrongReply},
        {P + "checkExpireDate/inbox", "[1, 2]", KAVRO_Error_WrongReply},
        {P + "checkExpireDate/inbox", "{}", KAVRO_Error_WrongReply},
        {P + "checkExpireDate/inbox", Json({{"certificateType", "client certificate"}}), KAVRO_Error_WrongReply},
        {P + "checkExpireDate/inbox", Json({{"providedExpiresAt", Due()}}), KAVRO_Error_WrongReply},
        {P + "checkExpireDate/inbox", R"({"providedExpiresAt":null,"certificateType":"client certificate"})",
         KAVRO_Error_WrongReply},
        // Nothing to do.
        {P + "checkExpireDate/inbox",
         Json({{"providedExpiresAt", NotDue()}, {"certificateType", "client certificate"}}), KAVRO_Error_Success},
        {P + "checkExpireDate/inbox", Json({{"providedExpiresAt", Due()}, {"certificateType", "Client Certificate"}}),
         KAVRO_Error_Success},
        {P + "checkExpireDate/inbox", Json({{"providedExpiresAt", Due()}, {"certificateType", "other"}}),
         KAVRO_Error_Success},
        // The authority certificate.
        {P + "checkExpireDate/inbox",
         Json({{"providedExpiresAt", Due()}, {"certificateType", "certificate authority"}, {"newCa", newCa}}),
         KAVRO_Error_WrongReply},
        {P + "checkExpireDate/inbox",
         Json({{"providedExpiresAt", Due()},
               {"certificateType", "certificate authority"},
               {"validity", "still valid"},
               {"newCa", newCa}}),
         KAVRO_Error_Success},
        {P + "checkExpireDate/inbox",
         Json({{"providedExpiresAt", Due()},
               {"certificateType", "certificate authority"},
               {"validity", "new one available"}}),
         KAVRO_Error_Success},
        {P + "checkExpireDate/inbox",
         Json({{"providedExpiresAt", NotDue()},
               {"certificateType", "certificate authority"},
               {"validity", "new one available"},
               {"newCa", newCa}}),
         KAVRO_Error_Success},
        // A replacement that is no certificate never takes the place of the old one.
        {P + "checkExpireDate/inbox", AuthorityDue("not a certificate"), KAVRO_Error_WrongReply},
        // New certificates on the wrong topics, or with no renewal pending.
        {P + "renewCertificate", *certificate_, KAVRO_Error_WrongReply},
        {P + "renewCertificate/error", *certificate_, KAVRO_Error_WrongReply},
        {P + "renewCertificate/error/inbox", R"({"errorcode":15,"errorMessage":"x"})", KAVRO_Error_WrongReply},
        {P + "renewCertificate/inbox", *certificate_, KAVRO_Error_WrongReply},
    };
    // Events and log are cleared for each row, and the whole lists are compared. A reply must
    // therefore be reported exactly once: a second event fails the row just as a missing one does.
    for (const Row& row : rows) {
        events.Clear();
        logs.Clear();
        Deliver(row.topic, row.payload);
        EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew " + std::to_string(row.report)})
            << row.topic << "\n"
            << row.payload;
        EXPECT_EQ(RenewLogLines(), row.report == 0 ? std::vector<std::string>{} : Failure(row.report)) << row.topic;
    }
    // These checks cover the whole table at once. main_ is the connection the fixture began with
    // and Main() the one the client uses now, so their equality shows that no row caused a
    // reconnection.
    EXPECT_TRUE(main_->Publishes().empty());
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 0u);
    EXPECT_EQ(Main(), main_) << "a new connection was made";
    ExpectOldCredentials();
    EXPECT_EQ(ReadFile(CaPath()), authority_->certPem);
    EXPECT_FALSE(FileExists(CaPath() + ".renew"));
    ExpectDeviceCallbacks();
}

TEST_F(Renewal, HandlersCalledDirectly) {
    char** topics = nullptr;
    int count = 0;
    ASSERT_EQ(mosquitto_sub_topic_tokenise((P + "checkExpireDate/inbox").c_str(), &topics, &count), MOSQ_ERR_SUCCESS);
    // The pointer holds the address of the local topics variable, which is declared earlier and so
    // outlives it. The deleter is a plain function pointer and cannot capture count, so it carries
    // the number itself: P gives levels 0 to 2, the command is level 3 and inbox level 4, five in
    // all.
    std::unique_ptr<char**, void (*)(char***)> release(&topics,
                                                       [](char*** t) { mosquitto_sub_topic_tokens_free(t, 5); });
    const std::string notDue = Json({{"providedExpiresAt", NotDue()}, {"certificateType", "client certificate"}});
    EXPECT_EQ(ProcessCheckExpireDateCommand(client, topics, count, notDue.c_str(), "t"), KAVRO_Error_Success);
    EXPECT_EQ(ProcessCheckExpireDateCommand(client, topics, count, nullptr, "t"), KAVRO_Error_WrongReply);
    EXPECT_EQ(ProcessCheckExpireDateCommand(client, nullptr, 5, notDue.c_str(), "t"), KAVRO_Error_WrongReply);
    // Routed by mistake: level 3 names the other command.
    EXPECT_EQ(ProcessNewCertificateCommand(client, topics, count, certificate_->c_str(), "t"), KAVRO_Error_WrongReply);
    EXPECT_EQ(ProcessCheckExpireDateCommand(nullptr, topics, count, notDue.c_str(), "t"), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(ProcessNewCertificateCommand(nullptr, topics, count, notDue.c_str(), "t"), KAVRO_Error_InvalidArguments);
    // Six calls, but four events: the two with a null client return KAVRO_Error_InvalidArguments
    // and report nothing. The others give 0 for the reply that is not due, then 15 each for the
    // missing payload, the missing topic levels and the wrong command.
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"Renew 0", "Renew 15", "Renew 15", "Renew 15"}));
}

// --- the client certificate ---------------------------------------------------------

TEST_F(Renewal, DueClientCertificateSendsARequestAndKeepsTheKeyInMemory) {
    std::string request = RequestRenewal();
    auto sent = Main()->Publishes().back();
    EXPECT_EQ(sent.topic, P + "renewCertificate");
    EXPECT_EQ(sent.qos, 2);
    EXPECT_EQ(sent.retain, 0);
    // The configuration of this fixture sets no ClientName, so this is the default name.
    // NamedClient below covers the configured one.
    EXPECT_EQ(RequestSubject(request, NID_commonName), "IOT-Client");
    EXPECT_EQ(RequestSubject(request, NID_organizationName), "QuillmountCorp");
    {
        kavro::ClientLock lock(client);
        ASSERT_NE(client->provisionCert, nullptr);
        // While a renewal is pending, provisionCert holds the text of the request, not a
        // certificate. The length beside it leaves out the terminating NUL.
        EXPECT_EQ(std::string(client->provisionCert), request);
        EXPECT_EQ(client->provisionCertLen, static_cast<int>(request.size()));
    }
    // The pending key is the request's, and it is not on disk yet.
    std::string pending = PendingKey();
    EXPECT_TRUE(Matches(IssueFor(request), pending));
    ExpectOldCredentials();
    EXPECT_TRUE(events.Snapshot().empty()) << "nothing is reported while the certificate is awaited";
    EXPECT_TRUE(RenewLogLines().empty());
    for (const auto& line : Logs()) {
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << "a log line holds a key";
    }

    // Another due reply: a newer key and request replace the pending ones.
    std::string second = RequestRenewal();
    // One renewal is pending at a time. After the second reply the key in memory fits the second
    // request only, so a certificate issued for the first one would be refused like any
    // certificate for another key.
    EXPECT_NE(second, request);
    EXPECT_NE(PendingKey(), pending);
    EXPECT_TRUE(Matches(IssueFor(second), PendingKey()));
}

// The key and the request are made before the publication is tried, so a refusal has to undo both.
// A key left in memory would look like a pending renewal although no certificate had been asked
// for. The library's MOSQ_ERR_PAYLOAD_SIZE is reported as 14.
TEST_F(Renewal, RequestThatCannotBeSentDropsThePendingKey) {
    Main()->SetResult(Op::Publish, MOSQ_ERR_PAYLOAD_SIZE);
    Deliver(P + "checkExpireDate/inbox", ClientDue());
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 14"});
    EXPECT_EQ(RenewLogLines(), Failure(14));
    kavro::ClientLock lock(client);
    EXPECT_EQ(client->newKeyContent, nullptr);
    EXPECT_EQ(client->provisionCert, nullptr);
    EXPECT_EQ(client->provisionCertLen, 0);
}

TEST_F(Renewal, NewCertificateReplacesTheCredentialsAndReconnects) {
    std::string request = RequestRenewal();
    std::string pending = PendingKey();
    std::string issued = IssueFor(request);
    Deliver(P + "renewCertificate/inbox", issued);

    // The old connection was ended, the files replaced, a new connection started.
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 1u);
    EXPECT_EQ(main_->CountOf(Op::LoopStop), 1u);
    EXPECT_EQ(ReadFile(KeyPath()), pending);
    EXPECT_EQ(FileMode(KeyPath()), 0600);
    EXPECT_EQ(ReadFile(CertPath()), issued);
    EXPECT_FALSE(FileExists(NewKeyPath()));
    EXPECT_FALSE(FileExists(NewCertPath()));
    EXPECT_EQ(kavro::Locked(client, [&] { return client->newKeyContent; }), nullptr);
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    auto tls = renewed->CallsOf(Op::TlsSet);
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_EQ(tls[0].certFile, CertPath());
    EXPECT_EQ(tls[0].keyFile, KeyPath());
    EXPECT_EQ(renewed->CountOf(Op::LoopStart), 1u);

    // The device program sees neither the disconnection nor the reconnection.
    main_->FireDisconnect(0);
    EXPECT_TRUE(events.Snapshot().empty());
    ASSERT_TRUE(renewed->FireConnect(0));
    ASSERT_TRUE(renewed->FireSubscribe(1));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    EXPECT_TRUE(RenewLogLines().empty());
    // Counted once done, with the new certificate's expiry.
    KAVRO_Stats stats{};
    ASSERT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
    EXPECT_EQ(stats.renewalsDone, 1u);
    EXPECT_EQ(stats.renewalsFailed, 0u);
    EXPECT_GT(stats.certificateExpiry, static_cast<int64_t>(time(nullptr)));

    // Its callbacks are back for the connection's further life.
    ExpectDeviceCallbacks();
    events.Clear();
    renewed->FireDisconnect(7);
    renewed->FireConnect(0);
    renewed->FireSubscribe(2);
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnDisconnect 12", "OnConnect 0"}));

    // A second delivery of the same certificate finds no renewal pending.
    events.Clear();
    Deliver(P + "renewCertificate/inbox", issued);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 15"});
    EXPECT_EQ(Main(), renewed);
    ASSERT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
    EXPECT_EQ(stats.renewalsDone, 1u);
    EXPECT_EQ(stats.renewalsFailed, 1u);
}

TEST_F(Renewal, RefusedReconnectionIsReportedAndTheCallbacksComeBack) {
    Deliver(P + "renewCertificate/inbox", IssueFor(RequestRenewal()));
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    // The broker refuses the new connection with CONNACK code 5, which is reported as
    // KAVRO_Error_Unknown (-1) to the renewal callback alone, not to OnConnect. The temporary hook
    // is gone after this one result, so the later success arrives as "OnConnect 0" and not as a
    // second renewal report.
    renewed->FireConnect(5);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew -1"});
    EXPECT_EQ(RenewLogLines(), Failure(KAVRO_Error_Unknown));
    ExpectDeviceCallbacks();
    // The connection retries by itself; the device program hears of it.
    events.Clear();
    renewed->FireConnect(0);
    renewed->FireSubscribe(1);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"OnConnect 0"});
}

TEST_F(Renewal, ReconnectionRefusedAtOnceIsReported) {
    std::string issued = IssueFor(RequestRenewal());
    // Set on the whole table and not on one connection, because the connection that will be
    // refused does not exist yet. MOSQ_ERR_INVAL is reported as 6 at once, without waiting for any
    // answer from a broker.
    mqtt.SetResult(Op::ConnectAsync, MOSQ_ERR_INVAL);
    Deliver(P + "renewCertificate/inbox", issued);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 6"});
    EXPECT_EQ(ReadFile(CertPath()), issued) << "the new credentials stay";
    ExpectDeviceCallbacks();
}

TEST_F(Renewal, CertificateForAnotherKeyChangesNothing) {
    // Two kinds of wrong certificate follow: the old one, which is well formed but belongs to the
    // old key, and text that cannot be parsed. Both give 15 and leave the pending key alone. If a
    // bad delivery dropped the key, the right certificate arriving later could no longer be used.
    RequestRenewal();
    std::string pending = PendingKey();
    Deliver(P + "renewCertificate/inbox", *certificate_);
    Deliver(P + "renewCertificate/inbox", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"Renew 15", "Renew 15"}));
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 0u);
    EXPECT_EQ(PendingKey(), pending) << "the genuine certificate can still come";
    ExpectOldCredentials();
    ExpectDeviceCallbacks();
}

TEST_F(Renewal, FailedWriteLeavesTheOldCredentialsAndTheConnection) {
    std::string issued = IssueFor(RequestRenewal());
    // Something in the way of the new certificate's file.
    ASSERT_EQ(mkdir(NewCertPath().c_str(), 0700), 0);
    Deliver(P + "renewCertificate/inbox", issued);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 35"});
    KAVRO_Stats stats{};
    ASSERT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
    EXPECT_EQ(stats.renewalsDone, 0u) << "no new file is in place";
    EXPECT_EQ(stats.renewalsFailed, 1u);
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 0u);
    EXPECT_EQ(Main(), main_);
    EXPECT_EQ(ReadFile(KeyPath()), *key_);
    EXPECT_EQ(ReadFile(CertPath()), *certificate_);
    EXPECT_FALSE(FileExists(NewKeyPath()));
    ExpectDeviceCallbacks();

    // Still pending: once the way is clear the same certificate is installed.
    ASSERT_EQ(rmdir(NewCertPath().c_str()), 0);
    events.Clear();
    Deliver(P + "renewCertificate/inbox", issued);
    EXPECT_EQ(ReadFile(CertPath()), issued);
    EXPECT_NE(Main(), main_);
}

TEST_F(Renewal, FailedDisconnectionRestoresEverything) {
    std::string issued = IssueFor(RequestRenewal());
    // Set on main_ alone, so the disconnection is the step that fails. The client then goes on
    // using main_, and the old pair has to stay in place so that the files still agree with the
    // connection in use.
    main_->SetResult(Op::Disconnect, MOSQ_ERR_INVAL);
    Deliver(P + "renewCertificate/inbox", issued);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 6"});
    EXPECT_EQ(Main(), main_);
    ExpectOldCredentials();
    ExpectDeviceCallbacks();
}

TEST_F(Renewal, KeyThatCannotTakeItsPlaceKeepsTheOldPairAndReconnects) {
    std::string issued = IssueFor(RequestRenewal());
    // A folder where the key should be: the first rename fails.
    ASSERT_EQ(remove(KeyPath().c_str()), 0);
    ASSERT_EQ(mkdir(KeyPath().c_str(), 0700), 0);
    // A file cannot be renamed onto a folder, so the key fails to move. As the key goes first, the
    // certificate has not been moved either and the old one is still there. By now the old
    // connection has been ended, which is why the client must connect again in spite of the
    // failure.
    Deliver(P + "renewCertificate/inbox", issued);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 35"});
    EXPECT_EQ(ReadFile(CertPath()), *certificate_);
    EXPECT_FALSE(FileExists(NewKeyPath()));
    EXPECT_FALSE(FileExists(NewCertPath()));
    ExpectDeviceCallbacks();
    // The connection comes back, and the device program is told as usual.
    FakeConnection* again = Main();
    ASSERT_NE(again, main_);
    events.Clear();
    // The failure has already been reported as "Renew 35", so this reconnection is not part of a
    // renewal any more. It gives the usual "OnConnect 0", where a successful renewal would give
    // "Renew 0".
    again->FireConnect(0);
    again->FireSubscribe(1);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"OnConnect 0"});
}

// Called outside a renewal, the hook reports the result it is given but has no saved callbacks to
// put back, so it must not overwrite the present ones. The two calls give one event, as the null
// client reports nothing.
TEST_F(Renewal, HookWithoutARenewalLeavesTheCallbacksAlone) {
    CertificateRenewOnConnectCallback(client, this, KAVRO_Error_Success);
    CertificateRenewOnConnectCallback(nullptr, this, KAVRO_Error_Success);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    ExpectDeviceCallbacks();
}

// --- what the old connection holds --------------------------------------------------
//
// The reconnection makes a new table, and what the old one holds would go with
// it: accepted messages come first, so the replacement waits for them.

class RenewalWithHeldMessages : public Renewal {
protected:
    // Hands one message to the client. Once it is accepted it counts as held until the broker's
    // confirmation, which the tests play with FirePublish.
    KAVRO_Error Push(int number) { return KAVRO_ReportClientError(client, number, "numbered"); }
    // The new certificate arrives while `count` accepted messages are held.
    void DeliverWhileHolding(int count) {
        std::string issued = IssueFor(RequestRenewal());
        // An ASSERT that fails in here ends this helper only, and the calling test goes on. The
        // renewal request does not count among the held messages: with a count of 1, the log in
        // TheWaitIsBounded speaks of 1 message.
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(Push(i), KAVRO_Error_Success);
        }
        issued_ = issued;
        Deliver(P + "renewCertificate/inbox", issued);
    }
    // The files are written, nothing has taken its place, the connection is the old one.
    void ExpectWaiting() {
        EXPECT_EQ(main_->CountOf(Op::Disconnect), 0u);
        EXPECT_EQ(Main(), main_);
        // The contents are compared inside EXPECT_TRUE, so a failure prints the short message and
        // not the key, which EXPECT_EQ would write out.
        EXPECT_TRUE(ReadFile(KeyPath()) == *key_) << "the new key took its place";
        EXPECT_TRUE(ReadFile(CertPath()) == *certificate_) << "the new certificate took its place";
        EXPECT_TRUE(FileExists(NewKeyPath()));
        EXPECT_TRUE(FileExists(NewCertPath()));
    }
    // The new pair is in place on a new connection, which the device program
    // hears of through the renewal callback alone.
    void ExpectRenewed() {
        EXPECT_EQ(main_->CountOf(Op::Disconnect), 1u);
        EXPECT_TRUE(ReadFile(CertPath()) == issued_) << "the new certificate is not in place";
        EXPECT_FALSE(FileExists(NewKeyPath()));
        FakeConnection* renewed = Main();
        ASSERT_NE(renewed, main_);
        ASSERT_TRUE(renewed->FireConnect(0));
        ASSERT_TRUE(renewed->FireSubscribe(1));
        // Only the last event is compared, as a connection lost during the wait can leave earlier
        // ones. The push that follows shows that the refusal with KAVRO_Error_Busy ends with the
        // renewal.
        EXPECT_EQ(events.Snapshot().back(), "Renew 0");
        EXPECT_EQ(Push(99), KAVRO_Error_Success);
        ExpectDeviceCallbacks();
    }
    // Picks out the lines about a wait that ran out ("in time") and about messages that were lost
    // ("dropped"). An empty result means that the replacement went through with every held message
    // confirmed.
    std::vector<std::string> DropLines() {
        std::vector<std::string> lines;
        for (const auto& line : Logs()) {
            if (line.find("dropped") != std::string::npos || line.find("in time") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    std::string issued_;
};

TEST_F(RenewalWithHeldMessages, ReplacementWaitsForTheBrokerToConfirmThem) {
    DeliverWhileHolding(2);
    ExpectWaiting();
    // Nothing new goes to the connection about to be replaced.
    size_t published = main_->Publishes().size();
    EXPECT_EQ(Push(2), KAVRO_Error_Busy);
    EXPECT_EQ(main_->Publishes().size(), published);

    ASSERT_TRUE(main_->FirePublish(0));
    ExpectWaiting();
    ASSERT_TRUE(main_->FirePublish(0));
    ASSERT_TRUE(Settled());
    ExpectRenewed();
    EXPECT_EQ(DropLines(), std::vector<std::string>{});
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
}

// The last confirmation brings the renewal's timer forward: the checking
// thread settles it at once, long before its bound, and the network thread
// that brought the confirmation runs none of it.
TEST_F(RenewalWithHeldMessages, TheLastConfirmationSettlesItLongBeforeTheBound) {
    SetRenewalWaitLimit(std::chrono::hours(1));
    DeliverWhileHolding(2);
    std::atomic<bool> onTheNetworkThread{false};
    const std::thread::id self = std::this_thread::get_id();
    mqtt.OnNextCreate([&] { onTheNetworkThread = std::this_thread::get_id() == self; });
    ASSERT_TRUE(main_->FirePublish(0));
    {
        kavro::ClientLock lock(client);
        auto& timer = client->state->checking.renewalTimer;
        EXPECT_EQ(client->state->life.phase, kavro::Phase::RenewalWaiting) << "settled at the first confirmation";
        EXPECT_TRUE(timer && *timer > std::chrono::steady_clock::now() + std::chrono::minutes(30))
            << "the first of two confirmations brought the timer forward";
    }
    ASSERT_TRUE(main_->FirePublish(0));
    ASSERT_TRUE(Settled()) << "the last confirmation left the renewal to its bound";
    EXPECT_FALSE(onTheNetworkThread) << "the confirmation's thread replaced the connection";
    ExpectRenewed();
    EXPECT_EQ(DropLines(), std::vector<std::string>{});
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
}

// The checking thread keeps the renewal's timer: a stop of the checks while a
// renewal waits settles it there and then, rather than leave it waiting for a
// timer that nobody keeps.
TEST_F(RenewalWithHeldMessages, AStopOfTheChecksSettlesAWaitingRenewal) {
    SetRenewalWaitLimit(std::chrono::hours(1));
    DeliverWhileHolding(1);
    ExpectWaiting();
    StopCertificateCheckingThread(client);
    // Replaced: its new connection's first outcome is the renewal's.
    EXPECT_EQ(kavro::Locked(client, [&] { return client->state->life.phase; }), kavro::Phase::RenewalConnecting)
        << "the renewal still waits after the stop";
    ExpectRenewed();
    EXPECT_EQ(DropLines(), (std::vector<std::string>{
                               "Renewal: the broker has not confirmed 1 messages in time; the reconnection goes on",
                               "Disconnect: 1 accepted messages were not confirmed by the broker and are dropped"}));
}

TEST_F(RenewalWithHeldMessages, ALossMeanwhileKeepsTheWait) {
    DeliverWhileHolding(1);
    ASSERT_TRUE(main_->FireDisconnect(7));
    ASSERT_TRUE(main_->FireConnect(0));
    ASSERT_TRUE(main_->FireSubscribe(2));
    ExpectWaiting();
    // The MQTT library sends the held message again; its confirmation ends the wait.
    ASSERT_TRUE(main_->FirePublish(0));
    ASSERT_TRUE(Settled());
    ExpectRenewed();
    EXPECT_EQ(DropLines(), std::vector<std::string>{});
}

TEST_F(RenewalWithHeldMessages, TheWaitIsBounded) {
    SetRenewalWaitLimit(std::chrono::milliseconds(0));
    DeliverWhileHolding(1);
    // Past the bound, the timer ends the wait (on the checking thread); what
    // is still held goes with the old connection, logged.
    ASSERT_TRUE(logs.WaitForEvent("Disconnect: 1 accepted messages were not confirmed by the broker and are dropped"))
        << ::testing::PrintToString(Logs());
    ASSERT_TRUE(Settled());
    ExpectRenewed();
    EXPECT_EQ(DropLines(), (std::vector<std::string>{
                               "Renewal: the broker has not confirmed 1 messages in time; the reconnection goes on",
                               "Disconnect: 1 accepted messages were not confirmed by the broker and are dropped"}));
}

TEST_F(RenewalWithHeldMessages, ADeprovisioningLeavesNoWaitingFilesBehind) {
    std::string issued = IssueFor(RequestRenewal());
    int mid = Deprovision();
    // The certificate comes while the deprovisioning request is held.
    Deliver(P + "renewCertificate/inbox", issued);
    ExpectWaiting();
    // The deprovisioning request is itself the held message, so its confirmation ends the wait and
    // completes the deprovisioning together. The deprovisioning wins: no renewal is reported, and
    // the waiting pair is deleted too, as otherwise a private key would remain on disk.
    ASSERT_TRUE(main_->FirePublish(mid));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
    EXPECT_FALSE(FileExists(KeyPath()));
    EXPECT_FALSE(FileExists(NewKeyPath()));
    EXPECT_FALSE(FileExists(NewCertPath()));
}

// The deprovisioning's own confirmation, the last one held, completes the
// deprovisioning, which forgets the waiting renewal on that thread: neither
// its stop of the checks nor the confirmation settles the renewal (the
// checking thread's replacement would race it, and with a real loop wait for
// the very network thread that waits for the checks to stop).
TEST_F(RenewalWithHeldMessages, TheDeprovisioningsConfirmationDoesNotSettleTheRenewal) {
    SetRenewalWaitLimit(std::chrono::hours(1));
    std::string issued = IssueFor(RequestRenewal());
    int mid = Deprovision();
    Deliver(P + "renewCertificate/inbox", issued);
    const size_t connections = mqtt.Connections().size();
    ASSERT_TRUE(main_->FirePublish(mid));
    ASSERT_EQ(mqtt.Connections().size(), connections + 1) << "more than the clean connection was made";
    EXPECT_EQ(mqtt.Connections().back()->cleanSession, 1) << "the renewal replaced the connection";
    kavro::ClientLock lock(client);
    auto& timer = client->state->checking.renewalTimer;
    EXPECT_TRUE(!timer || *timer > std::chrono::steady_clock::now() + std::chrono::minutes(30))
        << "the deprovisioning's confirmation brought the renewal's timer forward";
}

TEST_F(Renewal, DeletionAfterARenewalEndsTheNewConnection) {
    Deliver(P + "renewCertificate/inbox", IssueFor(RequestRenewal()));
    ASSERT_NE(Main(), main_);
    // The reconnection has not been confirmed yet; the hook is still in place.
    DeleteClient();
    // Two connections have existed by now: the renewal ended the first, and the deletion has to
    // end the second even though it never came up. A count above 0 would mean that one of them was
    // left behind.
    EXPECT_EQ(mqtt.LiveTables(), 0);
}

// --- the authority certificate --------------------------------------------------------

TEST_F(Renewal, NewAuthorityCertificateReplacesTheCopyAndReconnects) {
    // A mode other than the 0600 used for the key, so the check below can tell permissions that
    // were carried over from ones that were newly set.
    ASSERT_EQ(chmod(CaPath().c_str(), 0640), 0);
    const std::string newCa = kavro_test::MakeAuthority({{"CN", "Next Authority"}}).certPem;
    // Unlike a client renewal, this needs no request and no pending key: the reply itself brings
    // the new certificate, and one delivery both replaces the file and reconnects. The client's
    // own pair stays as it was.
    Deliver(P + "checkExpireDate/inbox", AuthorityDue(newCa));
    EXPECT_EQ(ReadFile(CaPath()), newCa);
    EXPECT_EQ(FileMode(CaPath()), 0640) << "the copy keeps its permissions";
    EXPECT_FALSE(FileExists(CaPath() + ".renew"));
    ExpectOldCredentials();
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 1u);
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    EXPECT_EQ(renewed->CallsOf(Op::TlsSet).at(0).caFile, CaPath());

    main_->FireDisconnect(0);
    EXPECT_TRUE(events.Snapshot().empty());
    renewed->FireConnect(0);
    renewed->FireSubscribe(1);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    ExpectDeviceCallbacks();
}

// A client whose CaFile is the original authority file itself, not a copy of its own that it could
// replace.
class AgentAuthority : public Renewal {
protected:
    std::string Config() override {
        return kavro_test::DefaultConfig(dir) + "CaFile " + kavro::kOriginalPathOfCA + "\n";
    }
};

TEST_F(AgentAuthority, IsNeitherSentNorReplaced) {
    // The check counts as a success and is reported as 0, though nothing is published. The due
    // reply further down is treated the same way, while with a private copy it would replace the
    // file and end the connection.
    EXPECT_EQ(CheckCAExpirationDate(client, OnRenew), KAVRO_Error_Success);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    EXPECT_TRUE(Main()->Publishes().empty());
    EXPECT_TRUE(RenewLogLines().empty());

    events.Clear();
    Deliver(P + "checkExpireDate/inbox", AuthorityDue(authority_->certPem));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 0u);
    EXPECT_EQ(Main(), main_);
}

class NamedClient : public Renewal {
protected:
    std::string Config() override { return kavro_test::DefaultConfig(dir) + "ClientName kitchen-sensor\n"; }
};

TEST_F(NamedClient, RequestCarriesTheConfiguredName) {
    std::string request = RequestRenewal();
    EXPECT_EQ(RequestSubject(request, NID_commonName), "kitchen-sensor");
    EXPECT_EQ(RequestSubject(request, NID_organizationName), "QuillmountCorp");
}

// --- deprovisioning and provisioning ---------------------------------------------------

bool ThreadStarted(KAVRO_Client* client) {
    return kavro::Locked(client, [&] { return client->state->checking.Runs(); });
}

TEST_F(Renewal, DeprovisioningStopsTheThreadAndForgetsAPendingRenewal) {
    // Issued while the renewal is still pending, so the certificate is a valid answer to a real
    // request. When it arrives after the deprovisioning, it is refused with 15 because the key it
    // belongs to has been forgotten.
    std::string issued = IssueFor(RequestRenewal());
    int mid = Deprovision();
    FakeConnection* main = Main();  // replaced by a clean connection now
    ASSERT_TRUE(main->FirePublish(mid));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
    EXPECT_FALSE(ThreadStarted(client));
    EXPECT_FALSE(FileExists(KeyPath()));
    EXPECT_FALSE(FileExists(CertPath()));

    // The renewal's certificate arrives late: it brings no credentials back.
    events.Clear();
    ASSERT_TRUE(main->FireMessage(P + "renewCertificate/inbox", issued));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 15"});
    EXPECT_FALSE(FileExists(KeyPath()));
    EXPECT_FALSE(FileExists(CertPath()));
}

TEST_F(Renewal, ProvisioningCompletesAnInterruptedRenewalAndRestartsTheThread) {
    // The new certificate carries the name "abc-2", so the client id read at the end can only come
    // from the completed pair. The checking thread is stopped by hand below, so finding it started
    // afterwards shows that provisioning started it.
    const std::string newKey = kavro_test::MakePrivateKeyPem();
    const std::string newCertificate = kavro_test::IssueCertificate(newKey, {{"CN", "abc-2"}}, authority_);
    // Cut between the two renames, then the process ended.
    WriteFile(KeyPath(), newKey);
    WriteFile(NewCertPath(), newCertificate);
    StopCertificateCheckingThread(client);

    // The repair comes before the client decides whether it has credentials. As the files stand,
    // the new key lies beside the old certificate, and only the completed pair can count as
    // already provisioned.
    EXPECT_EQ(ProvisionClientInternal(client, nullptr), KAVRO_Error_AlreadyProvisioned);
    EXPECT_EQ(ReadFile(CertPath()), newCertificate);
    EXPECT_FALSE(FileExists(NewCertPath()));
    EXPECT_STREQ(KAVRO_GetClientId(client), "abc-2") << "the id comes from the completed pair";
    EXPECT_TRUE(ThreadStarted(client));
}

// --- an interrupted renewal, at the next start -------------------------------------------

TEST_F(Renewal, InterruptedRenewalIsCompletedOrDiscarded) {
    // The new key and certificate match each other in both of the first two cases, so that alone
    // cannot decide what to do. What differs is the key at KeyPath: if it belongs to the waiting
    // certificate the renewal is completed, and if it still fits the old certificate the new files
    // are discarded.
    const std::string newKey = kavro_test::MakePrivateKeyPem();
    const std::string newCertificate = kavro_test::IssueCertificate(newKey, {{"CN", "abc"}}, authority_);

    // Cut between the two renames: the new key is in place, its certificate beside it.
    WriteFile(KeyPath(), newKey);
    WriteFile(NewCertPath(), newCertificate);
    kavro::CompleteInterruptedRenewal(client);
    EXPECT_EQ(ReadFile(KeyPath()), newKey);
    EXPECT_EQ(ReadFile(CertPath()), newCertificate);
    EXPECT_FALSE(FileExists(NewCertPath()));

    // Cut before any rename: the old pair stays, the new files go.
    WriteFile(KeyPath(), *key_);
    WriteFile(CertPath(), *certificate_);
    WriteFile(NewKeyPath(), newKey);
    WriteFile(NewCertPath(), newCertificate);
    WriteFile(CaPath() + ".renew", "half an authority");
    kavro::CompleteInterruptedRenewal(client);
    ExpectOldCredentials();
    EXPECT_FALSE(FileExists(CaPath() + ".renew"));
    EXPECT_EQ(ReadFile(CaPath()), authority_->certPem);

    // A half-written certificate matches nothing.
    WriteFile(NewCertPath(), newCertificate.substr(0, newCertificate.size() / 2));
    // Half of the PEM text cannot be read as a certificate, so it fits no key. The old pair is
    // whole and stays in use.
    kavro::CompleteInterruptedRenewal(client);
    ExpectOldCredentials();

    // Nothing left over: nothing changes.
    kavro::CompleteInterruptedRenewal(client);
    ExpectOldCredentials();
    kavro::CompleteInterruptedRenewal(nullptr);
}

}  // namespace

namespace {

// --- the renewal with an outbox ---------------------------------------------------

class RenewalWithAnOutbox : public Renewal {
protected:
    std::string Config() override {
        return kavro_test::DefaultConfig(dir) + "OutboxFolder " + std::string(dir / "outbox") + "\nOutboxSyncMs 0\n";
    }
    KAVRO_Error Push(int number) { return KAVRO_ReportClientError(client, number, "numbered"); }
    uint64_t OutboxRecords() {
        KAVRO_Stats stats{};
        EXPECT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
        return stats.outboxRecords;
    }
    static std::vector<int> Numbers(FakeConnection* c) { return kavro_test::ReportedNumbers(c); }
};

// The renewal replaces the connection and keeps the outbox: what was stored
// before it and not yet confirmed goes out on the renewed connection, oldest
// first, under the same id.
TEST_F(RenewalWithAnOutbox, WhatIsStoredBeforeTheRenewalGoesOutAfterIt) {
    std::string issued = IssueFor(RequestRenewal());
    // Stored, but the connection takes none of them.
    main_->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(Push(i), KAVRO_Error_Success);
    }
    main_->SetResult(Op::Publish, MOSQ_ERR_SUCCESS);
    ASSERT_EQ(OutboxRecords(), 3u);

    Deliver(P + "renewCertificate/inbox", issued);
    ASSERT_TRUE(Settled());
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    EXPECT_EQ(ReadFile(CertPath()), issued);
    EXPECT_EQ(OutboxRecords(), 3u) << "the renewal emptied the outbox";
    ASSERT_TRUE(renewed->FireConnect(0));
    ASSERT_TRUE(renewed->FireSubscribe(1));
    EXPECT_EQ(events.Snapshot().back(), "Renew 0");
    EXPECT_EQ(Numbers(renewed), (std::vector<int>{1, 2, 3}));
    for (const auto& call : renewed->Publishes()) {
        EXPECT_EQ(call.topic.rfind(P, 0), 0u) << call.topic;
        ASSERT_TRUE(renewed->FirePublish(call.mid));
    }
    EXPECT_EQ(OutboxRecords(), 0u);
}

// The new connection may be up and subscribed before the replacement has
// returned, while the renewal's phase still takes no records: the feed starts
// when the phase ends, not only at the next push.
TEST_F(RenewalWithAnOutbox, WhatIsStoredGoesOutWhenTheNewConnectionCameUpDuringTheReplacement) {
    std::string issued = IssueFor(RequestRenewal());
    main_->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(Push(i), KAVRO_Error_Success);
    }
    main_->SetResult(Op::Publish, MOSQ_ERR_SUCCESS);
    mqtt.OnNext(Op::LoopStart, [&] {
        FakeConnection* renewed = mqtt.Last();
        renewed->FireConnect(0);
        renewed->FireSubscribe(1);
    });
    Deliver(P + "renewCertificate/inbox", issued);
    ASSERT_TRUE(Settled());
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    EXPECT_EQ(events.Snapshot().back(), "Renew 0");
    EXPECT_EQ(Numbers(renewed), (std::vector<int>{1, 2, 3}));
}

// Records the old connection was given and did not confirm are still in the
// outbox when the renewal's wait for them runs out: the renewed connection
// sends them again.
TEST_F(RenewalWithAnOutbox, WhatTheOldConnectionLeftUnconfirmedGoesOutAgain) {
    SetRenewalWaitLimit(std::chrono::milliseconds(0));
    std::string issued = IssueFor(RequestRenewal());
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(Push(i), KAVRO_Error_Success);
    }
    ASSERT_EQ(Numbers(main_), (std::vector<int>{1, 2}));
    Deliver(P + "renewCertificate/inbox", issued);
    ASSERT_TRUE(Settled());
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    EXPECT_EQ(OutboxRecords(), 2u) << "the renewal emptied the outbox";
    ASSERT_TRUE(renewed->FireConnect(0));
    ASSERT_TRUE(renewed->FireSubscribe(1));
    EXPECT_EQ(Numbers(renewed), (std::vector<int>{1, 2}));
}

}  // namespace
