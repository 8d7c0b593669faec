// SPDX-License-Identifier: MIT
// Provisioning wall time: KAVRO_ProvisionClient on a new device until
// OnProvisionClient, beside what provisioning cannot do without: an RSA-2048
// key, a certificate request signed with it, and one request/reply round
// trip with the simulator over a fresh TLS connection to the provisioning
// listener. Key generation dominates both and varies a lot from key to key,
// hence many rounds and medians.
#include <mosquitto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "device.h"
#include "figures.h"
#include "report.h"

namespace bench {
namespace {

constexpr std::chrono::seconds kProvisionLimit(30);

// A PEM certificate request for a fresh RSA-2048 key; "" on failure.
std::string NewRequest() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    X509_REQ* request = X509_REQ_new();
    BIO* out = BIO_new(BIO_s_mem());
    const unsigned char name[] = "IOT-Client";
    bool ok =
        key != nullptr && request != nullptr && out != nullptr && X509_REQ_set_version(request, 0) == 1 &&
        X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request), "CN", MBSTRING_ASC, name, -1, -1, 0) == 1 &&
        X509_REQ_set_pubkey(request, key) == 1 && X509_REQ_sign(request, key, EVP_sha256()) > 0 &&
        PEM_write_bio_X509_REQ(out, request) == 1;
    std::string pem;
    char* data = nullptr;
    long length = ok ? BIO_get_mem_data(out, &data) : 0;
    if (length > 0) {
        pem.assign(data, static_cast<size_t>(length));
    }
    BIO_free(out);
    X509_REQ_free(request);
    EVP_PKEY_free(key);
    return pem;
}

bool LibraryProvision(Context& context, int round, double* seconds, std::string* error) {
    std::string config = context.stack.LibraryConfig("provision-" + std::to_string(round), nullptr);
    if (config.empty()) {
        *error = "cannot make the device's files";
        return false;
    }
    Device device(config);
    auto start = std::chrono::steady_clock::now();
    if (!device.valid() || !device.Provision(kProvisionLimit, error)) {
        return false;
    }
    *seconds = Seconds(device.provisioned.LastAt() - start);
    return true;
}

bool BareProvision(Context& context, double* seconds, std::string* error) {
    auto start = std::chrono::steady_clock::now();
    std::string request = NewRequest();
    if (request.empty()) {
        *error = "cannot make a certificate request";
        return false;
    }
    Tally replies;
    BareClient bare;
    bare.OnMessage([&](const mosquitto_message&) { replies.Add(0); });
    BareClient::Options options;
    options.port = context.stack.ProvisionPort();
    options.caFile = context.stack.CaFile();
    options.subscriptions = {"/certBack/#"};
    if (!bare.Connect(options, kProvisionLimit, error)) {
        return false;
    }
    int rc = bare.Publish("/createConnector", request);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("mosquitto_publish: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!replies.WaitFor(1, kProvisionLimit)) {
        *error = "no certificate for the anchor in time";
        return false;
    }
    *seconds = Seconds(replies.LastAt() - start);
    return true;
}

}  // namespace

bool MeasureProvisioning(Context& context, std::string* error) {
    int rounds = context.settings.provisions;
    Progress("Provisioning: " + std::to_string(rounds) + " rounds each side");
    std::vector<double> library;
    std::vector<double> bare;
    for (int round = 0; round < rounds; ++round) {
        double seconds = 0;
        if (!LibraryProvision(context, round, &seconds, error)) {
            return false;
        }
        library.push_back(seconds);
        if (!BareProvision(context, &seconds, error)) {
            return false;
        }
        bare.push_back(seconds);
    }
    Row row = Ratio("provisioning wall time, median", Median(library), Median(bare), "s", Goal::AtMost, 1.2);
    row.anchor += " (key + request + reply)";
    Report(row);
    return true;
}

}  // namespace bench
