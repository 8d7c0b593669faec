// SPDX-License-Identifier: MIT
#include "web_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "control.h"
#include "json_util.h"

extern char** environ;

namespace agent_sim {
namespace {

// The page's files: only these are served, each read once at the start.
// The plotting library comes from npm; a build without it (no network, no
// Node.js) still serves the page, which then shows the values as tables.
struct PageFile {
    const char* path;
    const char* file;
    const char* type;
    bool plotting;
};
const PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8", false},
    {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8", false},
    {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8", false},
    {"/uPlot.iife.min.js", "uPlot.iife.min.js", "text/javascript; charset=utf-8", true},
    {"/uPlot.min.css", "uPlot.min.css", "text/css; charset=utf-8", true},
};

constexpr const char* kJson = "application/json";

// An action's body is a small JSON object: anything larger is refused
// before it is read, so a peer cannot make the server hold it.
constexpr size_t kBodyLimit = 16 * 1024;
// Each open event stream holds one of the HTTP library's workers for as
// long as its page stays open; the streams get at most half of them, so the
// state and the actions always find one. (The library's own pool: one made
// here would run its inline code beside the library's compiled copy.)
int StreamLimit() { return static_cast<int>(CPPHTTPLIB_THREAD_POOL_COUNT / 2); }

// Drops the lines of `html` that load the plotting library.
std::string WithoutPlotting(const std::string& html) {
    std::string kept;
    size_t start = 0;
    while (start < html.size()) {
        size_t end = html.find('\n', start);
        end = end == std::string::npos ? html.size() : end + 1;
        std::string line = html.substr(start, end - start);
        if (line.find("uPlot.") == std::string::npos) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

// Whether a Content-Length header announces more than `limit` bytes (or is
// no number at all).
bool TooLong(const std::string& length, size_t limit) {
    if (length.empty()) {
        return false;
    }
    if (length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
        return true;
    }
    return std::stoull(length) > limit;
}

// Builds the body of a reply: Answer(true, "") gives {"ok":true} and Answer(false, "x") gives
// {"ok":false,"error":"x"}. When json-c cannot make the object the body is still valid JSON, but
// has no "ok".
std::string Answer(bool ok, const std::string& error) {
    Json body = NewObject();
    if (body == nullptr) {
        return "{}";
    }
    json_object_object_add(body.get(), "ok", json_object_new_boolean(ok));
    if (!error.empty()) {
        AddString(body.get(), "error", error);
    }
    return ToText(body.get());
}

// Runs the stack tool with `arguments` (no shell in between) and gives its
// exit status, with its output in `output`.
int RunTool(const WebSettings& settings, const std::vector<std::string>& arguments, std::string* output) {
    // For a stop the child's words are the tool's path, "-d", the stack's directory, "kill-broker"
    // and "TERM".
    std::vector<std::string> words = {settings.stackTool, "-d", settings.stackDir};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of words, so words must stay unchanged until
    // posix_spawn has returned. The null pointer added last marks the end of the list.
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both ends out of a program that another thread starts meanwhile; the
    // copies made for the child's descriptors 1 and 2 do not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *output = "cannot make a pipe";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input the tool cannot wait for someone to type.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added: the pipe has to be copied to 1 and 2 before
    // everything from 3 up is closed. Sharing one pipe puts error messages into the output too.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The broker that the tool starts must not hold the web server's
    // sockets or the daemon's connection.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal that this process ignores would stay ignored in the child across exec. Resetting
    // these three lets the tool, and what it starts, be ended by them as usual.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The path is used as it stands, without a search in PATH. The error comes back as the result,
    // not in errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held the write end open, the read loop below would never see the end of
    // the output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        *output = std::string("cannot run ") + settings.stackTool + ": " + strerror(rc);
        return -1;
    }
    char buffer[4096];
    // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
    // The end comes once no process holds the write end any more, which may be later than the
    // tool's own exit.
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The size is tested before the append, so an output that began empty can reach 65535 +
        // 4096 = 69631 bytes. Later text is still read, but dropped, to keep the child from
        // blocking.
        if (output->size() < 65536) {
            output->append(buffer, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal has no exit status and gives -1, which the caller treats like any
    // other nonzero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// An empty expected token matches nothing, so a server set up without one refuses each action,
// even if the header is empty too. The sizes must agree before the comparison, which reads
// expected.size() bytes from both.
bool SameToken(const std::string& given, const std::string& expected) {
    // The length of a token is no secret (every stack's has the same).
    return !expected.empty() && given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

struct WebServer::Impl {
    Impl(Dashboard& d, WebSettings s) : dashboard(d), settings(std::move(s)) {}

    bool Load(std::string* error) {
        std::map<std::string, std::pair<std::string, std::string>> read;
        plotting = true;
        for (const auto& page : kPageFiles) {
            std::string path = settings.webRoot + "/" + page.file;
            std::ifstream in(path, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            if (!in) {
                if (page.plotting) {
                    plotting = false;
                    continue;
                }
                *error = "cannot read the web page's file " + path;
                return false;
            }
            read[page.path] = {content.str(), page.type};
        }
        if (!plotting) {
            read.erase("/uPlot.iife.min.js");
            read.erase("/uPlot.min.css");
            read["/"].first = WithoutPlotting(read["/"].first);
        }
        files = std::move(read);
        return true;
    }

    // A refusal that ends the connection: whatever the peer still sends is
    // never read.
    static httplib::Server::HandlerResponse Refuse(httplib::Response& response, int status, const std::string& why) {
        response.status = status;
        response.set_header("Connection", "close");
        response.set_content(Answer(false, why), kJson);
        return httplib::Server::HandlerResponse::Handled;
    }

    // The page is for this machine's browser only: a name that another
    // site resolves to 127.0.0.1 (DNS rebinding) does not get it.
    bool HostAllowed(const httplib::Request& request) const {
        // The comparison includes the port: with port 8080, "localhost:8080" passes, while
        // "localhost" alone or a missing header is refused.
        std::string host = request.get_header_value("Host");
        std::string port = ":" + std::to_string(settings.port);
        return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port;
    }

    void Routes() {
        // Both checks come before the body is read.
        server.set_payload_max_length(kBodyLimit);
        // One request per connection: the HTTP library would read the body
        // of a refused request as the next request, and hold it whole while
        // it looks for the end of that line. (Loopback connections cost
        // next to nothing, and no idle connection holds a worker.)
        server.set_keep_alive_max_count(1);
        server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            if (!HostAllowed(request)) {
                return Refuse(response, 403, "this page is served to 127.0.0.1 and localhost only");
            }
            // The HTTP library holds a body without a length (in chunks, or
            // up to the end of the connection) whole, whatever its size.
            bool takesBody = request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
            if (request.has_header("Transfer-Encoding") || (takesBody && !request.has_header("Content-Length"))) {
                return Refuse(response, 411, "a request body needs a Content-Length");
            }
            if (TooLong(request.get_header_value("Content-Length"), kBodyLimit)) {
                return Refuse(response, 413,
                              "a request body of at most " + std::to_string(kBodyLimit) + " bytes is taken");
            }
            response.set_header("Cache-Control", "no-store");
            response.set_header("X-Content-Type-Options", "nosniff");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        for (const auto& entry : files) {
            std::string path = entry.first;
            server.Get(path, [this, path](const httplib::Request&, httplib::Response& response) {
                const auto& file = files.at(path);
                response.set_header("Content-Security-Policy",
                                    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'");
                response.set_content(file.first, file.second.c_str());
            });
        }
        server.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(dashboard.SnapshotJson(), kJson);
        });
        // What the page says about its stack: the command that provisions
        // a device of it, and whether the broker's actions go anywhere.
        server.Get("/api/page", [this](const httplib::Request&, httplib::Response& response) {
            Json body = NewObject();
            // The stack writes its device's configuration there.
            if (body == nullptr ||
                !AddString(body.get(), "deviceConfig",
                           settings.stackDir.empty() ? "" : settings.stackDir + "/device/kavro.conf") ||
                !AddBool(body.get(), "brokerActions", !settings.stackTool.empty())) {
                response.status = 500;
                return;
            }
            response.set_content(ToText(body.get()), kJson);
        });
        server.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
            if (streams.fetch_add(1) >= StreamLimit()) {
                --streams;
                response.status = 503;
                response.set_header("Retry-After", "10");
                response.set_content(Answer(false, "too many pages of this simulator are open: close one"), kJson);
                return;
            }
            auto seen = std::make_shared<uint64_t>(0);
            auto first = std::make_shared<bool>(true);
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, seen, first](size_t, httplib::DataSink& sink) {
                    uint64_t now = 0;
                    std::string event;
                    if (*first) {
                        *first = false;
                        now = dashboard.Version();
                    } else if (!dashboard.WaitForChange(*seen, std::chrono::seconds(5), &now)) {
                        if (closing) {
                            return false;
                        }
                        // Keeps the connection (and the browser's wait) alive,
                        // and finds a page that has gone within seconds.
                        event = ": idle\n\n";
                        return sink.write(event.data(), event.size());
                    }
                    *seen = now;
                    event = "event: change\ndata: " + std::to_string(now) + "\n\n";
                    return sink.write(event.data(), event.size());
                },
                // However the stream ends (the page closed, a failed write,
                // the server stopping), its place is free again.
                [this](bool) { --streams; });
        });
        server.Post(R"(/api/actions/([a-z-]+))",
                    [this](const httplib::Request& request, httplib::Response& response) { Act(request, response); });
    }

    // Checks the token before it looks at the body. A broker action is then handed on without
    // needing a client; the others fill command, which is sent as one control message.
    void Act(const httplib::Request& request, httplib::Response& response) {
        if (!SameToken(request.get_header_value("X-Kavro-Token"), settings.token)) {
            response.status = 403;
            response.set_content(
                Answer(false, "refused: this action needs the stack's token (see kavro-dev-stack env)"), kJson);
            return;
        }
        const std::string action = request.matches[1];
        // A body that is not JSON gives null, which the member readers treat as an object without
        // members; client then stays empty.
        Json body = ParseJson(request.body.empty() ? "{}" : request.body);
        std::string client;
        StringMember(body.get(), "client", &client);
        if (action == "stop-broker" || action == "start-broker" || action == "restart-broker") {
            BrokerAction(action, response);
            return;
        }
        std::vector<std::string> command;
        if (action == "create-sensor-job") {
            std::string name;
            if (!StringMember(body.get(), "name", &name) || name.empty()) {
                name = "Sensor job";
            }
            Json sensor = NewObject();
            Json metrics = NewArray();
            Json metric = NewObject();
            // The order matters: Append and AddOwned take their value over, so metric must have
            // its members before it joins metrics, and metrics must be filled before it joins
            // sensor. The first failure stops the chain, and the owners release what was built.
            if (sensor == nullptr || metrics == nullptr || metric == nullptr ||
                !AddString(metric.get(), "metricId", "m-" + RandomHex(4)) ||
                !AddString(metric.get(), "name", "value") || !AddString(metric.get(), "valueType", "double") ||
                !Append(metrics.get(), std::move(metric)) || !AddString(sensor.get(), "name", name) ||
                !AddString(sensor.get(), "sensorId", "job-" + RandomHex(4)) ||
                !AddInt64(sensor.get(), "frequency", 60) ||
                !AddString(sensor.get(), "monitoringService", "kavro-agent-sim") ||
                !AddOwned(sensor.get(), "metrics", std::move(metrics))) {
                response.status = 500;
                response.set_content(Answer(false, "cannot build the sensor"), kJson);
                return;
            }
            command = {"job-create", client, ToText(sensor.get())};
        } else if (action == "delete-sensor-job") {
            std::string sensorId;
            StringMember(body.get(), "sensorId", &sensorId);
            command = {"job-delete", client, sensorId};
        } else if (action == "expiry-due") {
            command = {"expire-next", client};
        } else if (action == "fail-next") {
            json_object* code = Member(body.get(), "code");
            // An integer is passed on as its text, 5 as "5"; a missing code or one of another type
            // becomes an empty argument.
            command = {"fail-next", client,
                       code != nullptr && json_object_is_type(code, json_type_int) ? json_object_get_string(code) : ""};
        } else {
            response.status = 404;
            response.set_content(Answer(false, "no action " + action), kJson);
            return;
        }
        // Comes after the choice of action, so an unknown action gets 404 whether or not a client
        // was named.
        if (client.empty()) {
            response.status = 400;
            response.set_content(Answer(false, action + " needs a client"), kJson);
            return;
        }
        std::string message;
        std::string error;
        // The same id goes into the command and into the reply topic, which ties the reply to this
        // request.
        const std::string id = "web-" + RandomHex(8);
        if (!BuildControlCommand(command, id, &message, &error)) {
            response.status = 400;
            response.set_content(Answer(false, error), kJson);
            return;
        }
        // A copy, so that requests running at once each connect under their own client id and
        // leave the shared settings alone.
        Endpoint endpoint = settings.control;
        endpoint.clientId = "kavro-agent-sim-web-" + RandomHex(8);
        std::string reply;
        if (SendControl(endpoint, message, std::string(kControlTopic) + "/reply/" + id, 10, &reply, &error) != 0) {
            response.status = 502;
            response.set_content(Answer(false, "the simulator could not be reached through the broker: " + error),
                                 kJson);
            return;
        }
        // The reply goes to the browser unchanged and only sets the status: 200 when "ok" is true,
        // 409 when it is false, absent or the reply is not JSON.
        Json parsed = ParseJson(reply);
        json_object* ok = Member(parsed.get(), "ok");
        response.status = ok != nullptr && json_object_get_boolean(ok) ? 200 : 409;
        response.set_content(reply, kJson);
    }

    void BrokerAction(const std::string& action, httplib::Response& response) {
        if (settings.stackTool.empty()) {
            response.status = 409;
            response.set_content(Answer(false, "this simulator runs outside a development stack"), kJson);
            return;
        }
        // One broker action at a time: a stop in the middle of a start
        // would leave the stack's records behind the processes.
        std::lock_guard<std::mutex> lock(brokerMutex);
        std::vector<std::string> arguments;
        if (action == "stop-broker") {
            arguments = {"kill-broker", "TERM"};
        } else if (action == "start-broker") {
            // Act lets just three names through, so what remains for the last branch is
            // restart-broker.
            arguments = {"start-broker"};
        } else {
            arguments = {"restart-broker", "TERM"};
        }
        std::string output;
        int status = RunTool(settings, arguments, &output);
        // Told after a failure as well, since a tool that failed may still have changed the
        // broker's state.
        dashboard.Changed();
        while (!output.empty() && output.back() == '\n') {
            output.pop_back();
        }
        response.status = status == 0 ? 200 : 409;
        response.set_content(Answer(status == 0, status == 0 ? "" : output), kJson);
    }

    Dashboard& dashboard;
    WebSettings settings;
    httplib::Server server;
    std::map<std::string, std::pair<std::string, std::string>> files;
    std::mutex brokerMutex;
    std::atomic<bool> closing{false};
    std::atomic<int> streams{0};
    bool plotting = false;
};

WebServer::WebServer(Dashboard& dashboard, WebSettings settings)
    : impl_(std::make_unique<Impl>(dashboard, std::move(settings))) {}

// Destroying a std::thread that is still joinable would end the program.
WebServer::~WebServer() { Stop(); }

bool WebServer::Start(std::string* error) {
    if (!impl_->Load(error)) {
        return false;
    }
    impl_->Routes();
    // Binding happens on the caller's thread so that a port already in use is reported as an error
    // here; the new thread only accepts connections.
    if (!impl_->server.bind_to_port("127.0.0.1", impl_->settings.port)) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(impl_->settings.port);
        return false;
    }
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
    return true;
}

bool WebServer::Plotting() const { return impl_->plotting; }

void WebServer::Stop() {
    // Covers a server that never started, one whose Start failed, and a second call such as the
    // destructor's after an explicit Stop.
    if (!thread_.joinable()) {
        return;
    }
    impl_->closing = true;
    impl_->dashboard.Close();
    impl_->server.stop();
    thread_.join();
}

}  // namespace agent_sim
