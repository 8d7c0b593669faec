// SPDX-License-Identifier: MIT
#include "output.h"

#include <cstdio>

#include "codes.h"

namespace kavro_device {

// Prints a command's outcome and turns it into the exit status. Done and Fail end a command,
// FailApi and FailLibrary build a message and error fields and go through Fail, and Event prints
// one item without ending anything. In JSON mode an object goes to standard output as one line;
// error messages for people go to standard error in both modes.
const char* StatusName(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::AgentError: return "agent-error";
        case Status::Usage: return "usage";
        case Status::Failed: return "failed";
        case Status::TimedOut: return "timeout";
        case Status::NotProvisioned: return "not-provisioned";
    }
    return "failed";
}

int Output::Done(Json fields, const std::string& human) const {
    if (json_) {
        Json out = NewObject();
        PutText(out.get(), "command", command_);
        PutBool(out.get(), "ok", true);
        // The loop only borrows value from fields, while json_object_object_add takes over a
        // reference. json_object_get adds that reference; without it both objects would free the
        // same value.
        json_object_object_foreach(fields.get(), key, value) {
            json_object_object_add(out.get(), key, json_object_get(value));
        }
        printf("%s\n", Serialise(out.get()).c_str());
    } else if (!human.empty()) {
        printf("%s\n", human.c_str());
    }
    fflush(stdout);
    return static_cast<int>(Status::Ok);
}

int Output::Fail(Status status, const std::string& message, Json fields) const {
    fprintf(stderr, "kavro-device: %s\n", message.c_str());
    if (json_) {
        Json out = NewObject();
        PutText(out.get(), "command", command_);
        PutBool(out.get(), "ok", false);
        PutText(out.get(), "status", StatusName(status));
        PutText(out.get(), "message", message);
        // A failure with nothing to add passes no fields.
        if (fields != nullptr) {
            json_object_object_foreach(fields.get(), key, value) {
                json_object_object_add(out.get(), key, json_object_get(value));
            }
        }
        printf("%s\n", Serialise(out.get()).c_str());
        fflush(stdout);
    }
    return static_cast<int>(status);
}

int Output::Interrupted(int signal) const {
    fprintf(stderr, "kavro-device: interrupted\n");
    // The shell's convention: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143. No JSON object is
    // printed.
    return 128 + signal;
}

int Output::FailApi(int apiError, const std::string& what) const {
    auto err = static_cast<KAVRO_ApiError>(apiError);
    Json fields = NewObject();
    PutNumber(fields.get(), "apiError", apiError);
    PutText(fields.get(), "apiErrorName", ApiErrorName(err));
    return Fail(Status::AgentError,
                what + ": the agent answered with error " + std::to_string(apiError) + " (" + ApiErrorName(err) + ": " +
                    ApiErrorText(err) + ")",
                std::move(fields));
}

int Output::FailLibrary(Status status, KAVRO_Error err, const std::string& what, const std::string& detail) const {
    Json fields = NewObject();
    PutNumber(fields.get(), "error", err);
    PutText(fields.get(), "errorName", ErrorName(err));
    // The caller's detail comes first; the library's reason is asked for only when detail is empty
    // and a callback is set. Both end up in the message, but only the library's reason also
    // becomes a field.
    std::string said = detail.empty() && libraryReason_ ? libraryReason_() : detail;
    if (!said.empty() && detail.empty()) {
        PutText(fields.get(), "reason", said);
    }
    return Fail(status,
                what + ": " + std::to_string(err) + " (" + ErrorName(err) + ": " + ErrorText(err) + ")" +
                    (said.empty() ? "" : "; " + said),
                std::move(fields));
}

void Output::Event(Json fields, const std::string& human) const {
    if (json_) {
        printf("%s\n", Serialise(fields.get()).c_str());
    } else {
        printf("%s\n", human.c_str());
    }
    // Standard output to a pipe is buffered in blocks, so without this a reader would get events
    // late.
    fflush(stdout);
}

}  // namespace kavro_device
