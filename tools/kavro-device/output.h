// SPDX-License-Identifier: MIT
// What the tool prints, and its exit status: one sentence or one JSON
// object per outcome, written by the main thread only.
#ifndef KAVRO_DEVICE_OUTPUT_H
#define KAVRO_DEVICE_OUTPUT_H

#include <functional>
#include <string>

#include "json.h"
#include "kavro_client.h"

namespace kavro_device {

// The exit statuses (see kavro-device(1)).
enum class Status : int {
    Ok = 0,              // the agent answered with success
    AgentError = 1,      // the agent answered with an error
    Usage = 2,           // the command line is wrong
    Failed = 3,          // the library refused, or no connection came about
    TimedOut = 4,        // no answer within the time-out
    NotProvisioned = 5,  // the device has no credentials yet
};
const char* StatusName(Status status);

class Output {
public:
    Output(bool json, std::string command) : json_(json), command_(std::move(command)) {}

    // The command succeeded: `human` on standard output, or `fields` with
    // "command" and "ok": true as one JSON object. Gives the exit status.
    int Done(Json fields, const std::string& human) const;
    // The command failed: `message` on standard error, and in JSON mode
    // `fields` with "command", "ok": false, "status" and "message".
    int Fail(Status status, const std::string& message, Json fields = nullptr) const;
    // An interruption by `signal`: 128 + signal.
    int Interrupted(int signal) const;

    // The agent answered with `apiError`.
    int FailApi(int apiError, const std::string& what) const;
    // The library gave `err` for `what` ("KAVRO_Connect", "connection");
    // `detail` (may be empty) follows the code's text.
    int FailLibrary(Status status, KAVRO_Error err, const std::string& what, const std::string& detail = "") const;
    // Where FailLibrary finds the library's own account of a failure (its
    // last error line) when the caller gives no detail.
    void SetLibraryReason(std::function<std::string()> reason) { libraryReason_ = std::move(reason); }

    // One event of `listen`: a line of text or one JSON object per line.
    void Event(Json fields, const std::string& human) const;

    bool IsJson() const { return json_; }

private:
    bool json_;
    std::string command_;
    std::function<std::string()> libraryReason_;
};

}  // namespace kavro_device

#endif
