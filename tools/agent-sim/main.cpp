// SPDX-License-Identifier: MIT
// kavro-agent-sim: a stand-in for the agent, for tests and the demo.
#include <mosquitto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent.h"
#include "control.h"
#include "json_util.h"
#include "network.h"
#include "pki.h"
#include "sim_state.h"
#include "web_server.h"

namespace {

// Starts the program in one of three modes, chosen by the first argument: the long-running daemon,
// which is also the default, a one-shot control command, or the making of a test PKI. The first
// two share the option parser and the broker endpoint, while make-pki reads its few arguments
// itself and needs no MQTT library. The daemon builds its objects from the bottom up, authority,
// state, agent, dashboard and perhaps a web server, and then stays in RunDaemon until that
// returns. Every mode reports failure through its exit code and a line on standard error.
volatile sig_atomic_t stopRequested = 0;

// A signal handler may do very little, so this one just sets a flag. The daemon loop is given the
// flag's address and ends in its own time, after which the web server can be stopped in order.
void OnStopSignal(int) { stopRequested = 1; }

// The text is a printf format with two %s, filled in order by the control topic and the help of
// the control commands. A literal percent sign added to it must be written as %%.
void PrintHelp() {
    printf(
        "Usage:\n"
        "  kavro-agent-sim [run] --port PORT --cafile FILE --cert FILE --key FILE\n"
        "                  --ca-cert FILE --ca-key FILE [options]\n"
        "  kavro-agent-sim control --port PORT --cafile FILE --cert FILE --key FILE\n"
        "                  [--timeout SECONDS] COMMAND [ARGUMENTS]\n"
        "  kavro-agent-sim make-pki DIR [--sim-cn NAME]\n"
        "  kavro-agent-sim --help\n"
        "\n"
        "A stand-in for the agent. It connects to a mosquitto broker on a listener of\n"
        "its own (TLS with a client certificate whose common name the broker's access\n"
        "list lets read and write every topic) and answers the devices:\n"
        "  /createConnector             signs the PEM certificate request with the test\n"
        "                               authority under a common name of its own choice\n"
        "                               (\"dev-\" and 12 hex digits, new for every request)\n"
        "                               and answers on /certBack/<sha256 of the payload>,\n"
        "                               or on /certBack/<sha256>/error with\n"
        "                               {\"errorcode\":20|21|22,\"errorMessage\":...}\n"
        "  /v1.0/<client>/...           every device request: sensor/create, sensor/<s>,\n"
        "                               sensor/<s>/update, sensor/<s>/delete,\n"
        "                               sensor/<s>/metric, sensor/<s>/metric/update,\n"
        "                               sensor/<s>/metric/delete,\n"
        "                               sensor/<s>/metric/<m>/inventory, inventory, ping,\n"
        "                               checkExpireDate, renewCertificate, on the reply\n"
        "                               topics the devices read (.../inbox, .../info/inbox,\n"
        "                               .../error/inbox); error, sensor/<s>/error and\n"
        "                               sensor/<s>/metric/<m>/error are recorded, delete\n"
        "                               forgets the client. Unknown sensor ids are answered\n"
        "                               with errorcode 15, unknown metric ids with 16,\n"
        "                               malformed bodies with 4 to 14.\n"
        "Sensors and metrics are kept per client, in memory. Sensors made by a device\n"
        "are listed with \"frequency\":0 and \"monitoringService\":\"device\"; a metric\n"
        "describes \"value\" as the text of its last pushed value (\"\" before any) and\n"
        "\"lastUpdated\" as the push's \"timestamp\", or the time of the push in epoch\n"
        "seconds. A renewed certificate keeps the client id as its common name.\n"
        "checkExpireDate reports \"providedExpiresAt\" as YYYYMMDDTHHMMSSZ (UTC), and\n"
        "\"certificateType\" \"certificate authority\" for a CA certificate or the\n"
        "signing authority, else \"client certificate\"; for an authority also\n"
        "\"validity\": \"new one available\" with \"newCa\" while one is on offer (see\n"
        "--new-ca and offer-ca), else \"no new one available\". A payload that is no\n"
        "certificate, or no request for renewCertificate, gets errorcode 20 (21 when\n"
        "empty, 22 for a request without common name) on <request>/error/inbox.\n"
        "\n"
        "Options of run:\n"
        "  --host HOST              broker host (127.0.0.1)\n"
        "  --port PORT              the simulator's listener\n"
        "  --cafile FILE            authority that signed the broker's certificate\n"
        "  --cert FILE, --key FILE  the simulator's own client certificate and key\n"
        "  --ca-cert FILE, --ca-key FILE\n"
        "                           the authority that signs device certificates\n"
        "  --new-ca FILE            offer this authority certificate as \"newCa\"\n"
        "  --client-expiry-days D   expiry reported for client certificates, in days\n"
        "                           from now, or \"real\" (the certificate's notAfter;\n"
        "                           the default)\n"
        "  --ca-expiry-days D       the same for authority certificates\n"
        "  --cert-days N            validity of issued certificates (365)\n"
        "  --state FILE             JSON record of what was issued and seen, replaced\n"
        "                           atomically after each change: \"connected\",\n"
        "                           \"sessions\" (subscribed connections so far),\n"
        "                           \"provisionRefusals\", \"issued\" [{\"clientId\",\n"
        "                           \"serial\", \"fingerprint\" (SHA-256 of the DER),\n"
        "                           \"notAfter\", \"kind\": provision|renewal}],\n"
        "                           \"reports\" [{\"clientId\", \"topic\", \"body\"}],\n"
        "                           \"clients\" {id: {\"renewals\", \"clientChecks\",\n"
        "                           \"authorityChecks\", \"requests\", \"deprovisioned\"}}\n"
        "  --id ID                  MQTT client id (kavro-agent-sim)\n"
        "  --quiet                  no log line for every message handled and answered\n"
        "                           (for benchmarks: the rest of the log stays)\n"
        "  --http-port PORT         serve the web page on 127.0.0.1:PORT: every device\n"
        "                           (certificate, connection, sensors, metrics and a\n"
        "                           plot of the pushed values, a table without the\n"
        "                           plotting library), the stream of requests and\n"
        "                           replies, and actions; needs --web-token-file\n"
        "  --web-token-file FILE    the token that every action of the page must bring\n"
        "                           (header X-Kavro-Token; the page takes it from the\n"
        "                           #token= part of its address)\n"
        "  --web-root DIR           the page's files (default: web beside the program,\n"
        "                           else ../share/kavro-agent-sim/web from it)\n"
        "  --stack-tool PROGRAM, --stack-dir DIR\n"
        "                           the development stack that the page's broker\n"
        "                           actions go through (kavro-dev-stack -d DIR ...)\n"
        "It logs to standard error, writes \"ready\" once subscribed, reconnects once a\n"
        "second after any loss of the broker, and ends on SIGTERM or SIGINT. Its\n"
        "connections (the daemon's and a control command's) set TCP_NODELAY.\n"
        "\n"
        "make-pki writes the development stack's test PKI into DIR (made 0700, keys\n"
        "0600, EC P-256): ca.key, ca.crt (the authority), ca-renewed.crt (the same key\n"
        "and subject, later expiry), other-ca.key, other-ca.crt (an unrelated\n"
        "authority), broker.key, broker.crt (localhost and 127.0.0.1) and sim.key,\n"
        "sim.crt (a client certificate for NAME, default kavro-agent-sim).\n"
        "\n"
        "control publishes one command on %s and prints the\n"
        "simulator's answer (JSON); it exits 0 when the command was carried out, 1\n"
        "when the simulator refused it, 2 when no answer came (64: bad usage).\n"
        "Commands:\n"
        "%s",
        agent_sim::kControlTopic, agent_sim::ControlCommandsHelp());
}

// Names are stored without their leading dashes. An option given twice keeps its last value. What
// `positional` holds is the command of the control mode; the run mode accepts none.
struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
};

// Options that take no value. A name found neither here nor in kValueOptions is refused as
// unknown, so a new option has to be entered in one of the two before its value can be read
// anywhere.
const char* const kFlagOptions[] = {"quiet"};

// One table serves both run and control, so the parser does not tell which mode an option belongs
// to; each mode looks up the names it uses.
const char* const kValueOptions[] = {"host",
                                     "port",
                                     "cafile",
                                     "cert",
                                     "key",
                                     "ca-cert",
                                     "ca-key",
                                     "new-ca",
                                     "state",
                                     "id",
                                     "cert-days",
                                     "client-expiry-days",
                                     "ca-expiry-days",
                                     "timeout",
                                     "http-port",
                                     "web-token-file",
                                     "web-root",
                                     "stack-tool",
                                     "stack-dir"};

// Reads options up to the first word without leading dashes. From there on everything is
// positional, even words that begin with dashes, so a control command receives its arguments
// untouched. Options of the program itself must therefore stand before the command word.
bool ParseOptions(int argc, char** argv, int first, Options* options, std::string* error) {
    for (int i = first; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--", 0) != 0 || !options->positional.empty()) {
            options->positional.push_back(argument);
            continue;
        }
        std::string name = argument.substr(2);
        std::string value;
        // Both spellings give the same entry: "--port=8884" is cut at index 4 of "port=8884" into
        // "port" and "8884", and "--port 8884" takes the next argument. Only the first equals sign
        // counts, so "--state=a=b" has the value "a=b".
        size_t equals = name.find('=');
        bool inlineValue = equals != std::string::npos;
        if (inlineValue) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        bool flag = false;
        for (const char* option : kFlagOptions) {
            flag = flag || name == option;
        }
        // A flag with an inline value, such as "--quiet=1", is not taken as a flag. It falls
        // through to the table of value options and is refused there.
        if (flag && !inlineValue) {
            options->flags.push_back(name);
            continue;
        }
        bool known = false;
        for (const char* option : kValueOptions) {
            known = known || name == option;
        }
        if (!known) {
            *error = "unknown option --" + name;
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                *error = "--" + name + " needs a value";
                return false;
            }
            // The increment makes the loop step over the value. The value is taken as it stands,
            // even when it begins with dashes.
            value = argv[++i];
        }
        options->values[name] = value;
    }
    return true;
}

// An absent option counts as success and leaves `out` alone, so the caller's initial value is the
// default. A present one must be a whole decimal number within the bounds, both included.
bool ReadInteger(const Options& options, const char* name, int low, int high, int* out, std::string* error) {
    auto found = options.values.find(name);
    if (found == options.values.end()) {
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long value = strtol(found->second.c_str(), &end, 10);
    // The empty text is tested by itself because strtol stops at once on it and the end test alone
    // would pass. "30d" fails since parsing stops at the "d", and errno catches numbers too large
    // for long. The bounds are checked while the value is still a long, so the later cast to int
    // loses nothing.
    if (found->second.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        *error =
            std::string("--") + name + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Absent and "real" both leave the optional empty, which stands for the certificate's own expiry.
// Fractions and negative numbers are accepted: "0.5" is twelve hours from now and "-1" is a day in
// the past.
bool ReadDays(const Options& options, const char* name, std::optional<double>* out, std::string* error) {
    auto found = options.values.find(name);
    if (found == options.values.end() || found->second == "real") {
        return true;
    }
    char* end = nullptr;
    double value = strtod(found->second.c_str(), &end);
    // Comparing the value with itself is false only for NaN, which strtod accepts as the text
    // "nan".
    if (found->second.empty() || *end != '\0' || value != value) {
        *error = std::string("--") + name + " needs a number of days or real";
        return false;
    }
    *out = value;
    return true;
}

// Fills in the broker connection that run and control have in common. The required options are
// tested for presence only; whether the files can be read shows later, when they are used.
bool Endpoint(const Options& options, agent_sim::Endpoint* endpoint, std::string* error) {
    for (const char* required : {"port", "cafile", "cert", "key"}) {
        if (options.values.count(required) == 0) {
            *error = std::string("--") + required + " is required";
            return false;
        }
    }
    if (!ReadInteger(options, "port", 1, 65535, &endpoint->port, error)) {
        return false;
    }
    // Copies a value only if the option was given, so host and id keep the defaults of the
    // endpoint type when they are missing.
    auto value = [&](const char* name, std::string* out) {
        auto found = options.values.find(name);
        if (found != options.values.end()) {
            *out = found->second;
        }
    };
    value("host", &endpoint->host);
    value("cafile", &endpoint->caFile);
    value("cert", &endpoint->certFile);
    value("key", &endpoint->keyFile);
    value("id", &endpoint->clientId);
    return true;
}

// The time is UTC. The nanoseconds are cut to milliseconds and padded to three digits, so 45678901
// becomes ".045". The line goes out in a single fprintf call, which keeps lines from different
// threads from mixing.
void LogLine(const std::string& line) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm broken {};
    gmtime_r(&now.tv_sec, &broken);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &broken);
    fprintf(stderr, "%s.%03ld kavro-agent-sim: %s\n", stamp, now.tv_nsec / 1000000, line.c_str());
    fflush(stderr);
}

// "/usr/bin/sim" gives "/usr/bin", and a bare name gives ".". A program directly under the root
// gives "", which still works for the caller because it appends paths that begin with a slash.
std::string Directory(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The token (one line, of at least 16 characters), the page's folder and
// the stack; the token itself never goes into a log line or a message.
bool ReadWebSettings(const Options& options, agent_sim::WebSettings* settings, std::string* error) {
    auto tokenFile = options.values.find("web-token-file");
    if (tokenFile == options.values.end()) {
        *error = "--http-port needs --web-token-file";
        return false;
    }
    // A file that cannot be opened leaves the token empty, so the length test below covers a
    // missing file as well as a short token.
    std::ifstream in(tokenFile->second);
    std::getline(in, settings->token);
    if (settings->token.size() < 16) {
        *error = "the token in " + tokenFile->second + " is missing or shorter than 16 characters";
        return false;
    }
    auto root = options.values.find("web-root");
    if (root != options.values.end()) {
        settings->webRoot = root->second;
    } else {
        // Finds the page relative to the program file and not to the current directory. readlink
        // writes no terminating zero, so the string is built from the returned length; on failure
        // the length is negative and the current directory is used instead.
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string here = length > 0 ? Directory(std::string(self, static_cast<size_t>(length))) : ".";
        // Opening index.html is the test for the folder beside the program. If that fails, the
        // share folder is chosen without a test of its own.
        std::ifstream beside(here + "/web/index.html");
        settings->webRoot = beside ? here + "/web" : here + "/../share/kavro-agent-sim/web";
    }
    auto tool = options.values.find("stack-tool");
    auto dir = options.values.find("stack-dir");
    // The comparison is true when exactly one of the two options was given; both or neither pass.
    if ((tool == options.values.end()) != (dir == options.values.end())) {
        *error = "--stack-tool and --stack-dir go together";
        return false;
    }
    if (tool != options.values.end()) {
        settings->stackTool = tool->second;
        settings->stackDir = dir->second;
    }
    return true;
}

// Checks the options and loads the input files before anything connects, so a mistake ends the
// program early: 64 for bad usage, 66 for an input that cannot be read, 69 when the web server
// does not start. Otherwise the exit code is that of RunDaemon.
int Run(const Options& options) {
    std::string error;
    agent_sim::Endpoint endpoint;
    if (!Endpoint(options, &endpoint, &error)) {
        fprintf(stderr, "kavro-agent-sim: %s (see --help)\n", error.c_str());
        return 64;
    }
    if (options.values.count("ca-cert") == 0 || options.values.count("ca-key") == 0) {
        fprintf(stderr, "kavro-agent-sim: --ca-cert and --ca-key are required (see --help)\n");
        return 64;
    }
    agent_sim::Settings settings;
    // Once "quiet" has been met the setting stays false, whatever flags follow.
    for (const auto& flag : options.flags) {
        settings.logMessages = settings.logMessages && flag != "quiet";
    }
    if (!ReadInteger(options, "cert-days", 1, 36500, &settings.certificateDays, &error) ||
        !ReadDays(options, "client-expiry-days", &settings.clientExpiryDays, &error) ||
        !ReadDays(options, "ca-expiry-days", &settings.authorityExpiryDays, &error)) {
        fprintf(stderr, "kavro-agent-sim: %s\n", error.c_str());
        return 64;
    }
    auto newCa = options.values.find("new-ca");
    if (newCa != options.values.end()) {
        std::ifstream in(newCa->second, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // A file that could not be opened shows in the stream's state, an empty one only in the
        // collected text, so both are tested.
        if (!in || content.str().empty()) {
            fprintf(stderr, "kavro-agent-sim: cannot read %s\n", newCa->second.c_str());
            return 66;
        }
        settings.newAuthorityPem = content.str();
    }
    agent_sim::Authority authority;
    if (!authority.Load(options.values.at("ca-cert"), options.values.at("ca-key"), &error)) {
        fprintf(stderr, "kavro-agent-sim: %s\n", error.c_str());
        return 66;
    }
    // Without --state the path is empty. From here on the order of the locals matters: the
    // dashboard keeps a reference to the agent, and locals are destroyed in reverse, so each
    // object outlives those built on it.
    auto statePath = options.values.find("state");
    agent_sim::SimState state(statePath == options.values.end() ? std::string() : statePath->second);
    agent_sim::Agent agent(authority, state, settings, LogLine);
    agent_sim::Dashboard dashboard(agent);
    std::unique_ptr<agent_sim::WebServer> web;
    if (options.values.count("http-port") != 0) {
        agent_sim::WebSettings webSettings;
        if (!ReadInteger(options, "http-port", 1, 65535, &webSettings.port, &error) ||
            !ReadWebSettings(options, &webSettings, &error)) {
            fprintf(stderr, "kavro-agent-sim: %s\n", error.c_str());
            return 64;
        }
        // The web server gets a copy of the daemon's own broker endpoint, taken after the options
        // have been checked. It is started before the daemon connects, so the page can be up while
        // the broker is still away.
        webSettings.control = endpoint;
        web = std::make_unique<agent_sim::WebServer>(dashboard, webSettings);
        if (!web->Start(&error)) {
            fprintf(stderr, "kavro-agent-sim: %s\n", error.c_str());
            return 69;
        }
        LogLine("web page on http://127.0.0.1:" + std::to_string(webSettings.port) + "/" +
                (web->Plotting() ? ""
                                 : " (without plots: the plotting library is not in " + webSettings.webRoot +
                                       "; npm ci in tools/agent-sim/web of the source tree, then build again)"));
    }

    // The zeroed flags leave out SA_RESTART, so a blocking call that a signal interrupts returns
    // early instead of resuming, and the loop can notice the stop flag.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Without this, writing to a connection that the other end has closed would kill the process;
    // now the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    int rc = agent_sim::RunDaemon(endpoint, dashboard, &stopRequested);
    // The server is stopped while the dashboard and the agent that its threads use still exist.
    if (web != nullptr) {
        web->Stop();
    }
    return rc;
}

// Sends one command and waits for its reply, 10 seconds unless --timeout says otherwise. Bad usage
// ends with 64 before any connection is made; a failed exchange passes on the code of SendControl.
int Control(const Options& options) {
    std::string error;
    agent_sim::Endpoint endpoint;
    if (!Endpoint(options, &endpoint, &error)) {
        fprintf(stderr, "kavro-agent-sim control: %s (see --help)\n", error.c_str());
        return 64;
    }
    int timeout = 10;
    if (!ReadInteger(options, "timeout", 1, 3600, &timeout, &error)) {
        fprintf(stderr, "kavro-agent-sim control: %s\n", error.c_str());
        return 64;
    }
    // One random token ties the exchange together: it is the id inside the message, the last part
    // of the reply topic and, unless --id is given, part of the client id. Commands running side
    // by side thus do not read each other's replies, nor does the broker drop one for sharing
    // another's client id.
    std::string token = agent_sim::RandomHex(8);
    if (options.values.count("id") == 0) {
        endpoint.clientId = "kavro-agent-sim-control-" + token;
    }
    std::string message;
    if (!agent_sim::BuildControlCommand(options.positional, token, &message, &error)) {
        fprintf(stderr, "kavro-agent-sim control: %s\n", error.c_str());
        return 64;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string reply;
    int rc = agent_sim::SendControl(endpoint, message, std::string(agent_sim::kControlTopic) + "/reply/" + token,
                                    timeout, &reply, &error);
    if (rc != 0) {
        fprintf(stderr, "kavro-agent-sim control: %s\n", error.c_str());
        return rc;
    }
    agent_sim::Json answer = agent_sim::ParseJson(reply);
    json_object* ok = agent_sim::Member(answer.get(), "ok");
    json_object* stateRecord = agent_sim::Member(answer.get(), "state");
    // A reply that carries a state record is reduced to that record, printed indented; any other
    // reply is printed as it came.
    if (stateRecord != nullptr) {
        printf("%s\n",
               json_object_to_json_string_ext(stateRecord, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    } else {
        printf("%s\n", reply.c_str());
    }
    // Success needs an "ok" member that is true. A reply without one counts as refused and gives
    // 1.
    return ok != nullptr && json_object_get_boolean(ok) ? 0 : 1;
}

// The arguments begin at DIR, since main has removed the program name and the mode. "make-pki out
// --sim-cn sim2" arrives as three arguments and "make-pki out" as one; any other count, or an
// empty name, gets the usage line.
int MakePki(int argc, char** argv) {
    std::string simCommonName = "kavro-agent-sim";
    if (argc == 3 && strcmp(argv[1], "--sim-cn") == 0 && argv[2][0] != '\0') {
        simCommonName = argv[2];
    } else if (argc != 1) {
        fprintf(stderr, "usage: kavro-agent-sim make-pki DIR [--sim-cn NAME]\n");
        return 64;
    }
    std::string error;
    if (!agent_sim::MakeStackPki(argv[0], simCommonName, &error)) {
        fprintf(stderr, "kavro-agent-sim make-pki: %s\n", error.c_str());
        return 73;
    }
    return 0;
}

}  // namespace

// The mode word may be left out: with "--port" as the first argument the mode stays "run" and
// parsing starts at index 1, whereas after "run" or "control" it starts at index 2.
int main(int argc, char** argv) {
    int first = 1;
    std::string mode = "run";
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)) {
        PrintHelp();
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "make-pki") == 0) {
        return MakePki(argc - 2, argv + 2);
    }
    if (argc > 1 && (strcmp(argv[1], "run") == 0 || strcmp(argv[1], "control") == 0)) {
        mode = argv[1];
        first = 2;
    }
    // Looks for --help in all the remaining arguments before parsing, so help is printed even
    // beside an unknown option or after a control command word.
    for (int i = first; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            PrintHelp();
            return 0;
        }
    }
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, first, &options, &error)) {
        fprintf(stderr, "kavro-agent-sim: %s (see --help)\n", error.c_str());
        return 64;
    }
    if (mode == "run" && !options.positional.empty()) {
        fprintf(stderr, "kavro-agent-sim: unexpected argument %s (see --help)\n", options.positional[0].c_str());
        return 64;
    }
    // The library must be initialised before its other functions are used and cleaned up after the
    // last of them. Both calls stand around the mode functions, whose local objects, web server
    // included, are gone by the time of the cleanup.
    mosquitto_lib_init();
    int rc = mode == "control" ? Control(options) : Run(options);
    mosquitto_lib_cleanup();
    return rc;
}
