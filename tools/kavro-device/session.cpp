// SPDX-License-Identifier: MIT
#include "session.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "codes.h"

namespace kavro_device {

// The callback given to the output holds this session's address and asks the device only when a
// failure is reported. The session must therefore stay where it was constructed for as long as its
// output is in use.
Session::Session(const Options& options_, Mailbox& mailbox_)
    : options(options_),
      mailbox(mailbox_),
      output(options_.json, options_.command),
      device(mailbox_, options_.verbose) {
    output.SetLibraryReason([this] { return device.LastError(); });
}

int Session::Create() {
    if (options.config.empty()) {
        return output.Fail(Status::Usage, "no configuration file: give -c CONFIG or set KAVRO_DEVICE_CONFIG");
    }
    // This also fills `files`, which LoadProvisioned needs later to inspect the certificate
    // folder.
    if (!ReadDeviceFiles(options.config, &files)) {
        return output.Fail(Status::Failed, "cannot read the configuration file " + options.config);
    }
    std::vector<std::string> reasons;
    KAVRO_Error err = device.Create(options.config, &reasons);
    // Several reasons become one line: "a" and "b" give "a; b". On a refusal they go in brackets
    // into the message; otherwise they are printed as warnings.
    std::string said;
    for (const std::string& reason : reasons) {
        said += (said.empty() ? "" : "; ") + reason;
    }
    if (err != KAVRO_Error_Success) {
        return output.FailLibrary(
            Status::Failed, err,
            "the configuration file " + options.config + " was refused" + (said.empty() ? "" : " (" + said + ")"));
    }
    // Standard error is used so that standard output keeps to the command's own result.
    if (!said.empty()) {
        // Warnings about a file the library took (an unknown key).
        fprintf(stderr, "kavro-device: %s\n", said.c_str());
    }
    return kProceed;
}

int Session::LoadProvisioned() {
    int status = Create();
    if (status != kProceed) {
        return status;
    }
    std::string problem;
    // The folder is checked before KAVRO_ProvisionClient, because that call can send out a request
    // for a certificate. A device without credentials ends here and asks for nothing.
    switch (files.Inspect(&problem)) {
        case FolderState::Provisioned: break;
        case FolderState::NotProvisioned:
            return output.Fail(Status::NotProvisioned, "the device is not provisioned: no key and certificate in " +
                                                           files.certFolder + " (run kavro-device provision)");
        case FolderState::Unreadable: return output.Fail(Status::Failed, problem);
    }
    KAVRO_Error err = KAVRO_ProvisionClient(device.Client());
    // This code is the normal case: the stored credentials were accepted and there is no callback
    // to wait for. Success, by contrast, means that a request is under way.
    if (err == KAVRO_Error_AlreadyProvisioned) {
        return kProceed;
    }
    if (err != KAVRO_Error_Success) {
        return output.FailLibrary(Status::Failed, err, "KAVRO_ProvisionClient");
    }
    // The library did not accept the stored credentials and asked for new ones.
    return AwaitProvisioning();
}

int Session::AwaitProvisioning() {
    Event event;
    int status = Await(Kind::Provision, "the certificate from the agent", &event);
    if (status != kProceed) {
        return status;
    }
    // For this kind of event the code is a KAVRO_Error, not an agent's error code, so Await is
    // used and not AwaitReply.
    auto err = static_cast<KAVRO_Error>(event.code);
    if (err == KAVRO_Error_Success || err == KAVRO_Error_AlreadyProvisioned) {
        return kProceed;
    }
    // The codes the library makes of the agent's refusals.
    bool refused =
        err == KAVRO_Error_NoBackendConnection || err == KAVRO_Error_CertificateRequest || err == KAVRO_Error_Unknown;
    // A refusal such as KAVRO_Error_CertificateRequest exits with 1, other codes with 3.
    return output.FailLibrary(refused ? Status::AgentError : Status::Failed, err, "provisioning failed");
}

int Session::Connect() {
    // A second call returns at once, so a command may send several times over one connection.
    if (connected) {
        return kProceed;
    }
    int status = LoadProvisioned();
    if (status != kProceed) {
        return status;
    }
    // Success here means only that the attempt has started; the Connect event below tells how it
    // ended.
    KAVRO_Error err = KAVRO_Connect(device.Client());
    if (err != KAVRO_Error_Success) {
        return output.FailLibrary(Status::Failed, err, "KAVRO_Connect");
    }
    Event event;
    status = Await(Kind::Connect, "the connection to the broker", &event);
    if (status != kProceed) {
        return status;
    }
    if (event.code != KAVRO_Error_Success) {
        return output.FailLibrary(Status::Failed, static_cast<KAVRO_Error>(event.code), "cannot connect");
    }
    // Set only after the event reports success, so a failed attempt leaves the flag false.
    connected = true;
    return kProceed;
}

// `send` runs at most once, and only on a connected client. Success means the library took the
// request; the agent's answer has to be awaited separately.
int Session::Send(const char* call, const std::function<KAVRO_Error(KAVRO_Client*)>& send) {
    int status = Connect();
    if (status != kProceed) {
        return status;
    }
    KAVRO_Error err = send(device.Client());
    return err == KAVRO_Error_Success ? kProceed : output.FailLibrary(Status::Failed, err, call);
}

int Session::Await(Kind kind, const std::string& what, Event* event, const std::function<bool(const Event&)>& accept) {
    // Fixed once, before the loop, so dropped events do not extend the wait. With a time-out of 10
    // s, an unrelated event after 9 s leaves 1 s.
    auto deadline = Deadline();
    for (;;) {
        // Each arrival overwrites `event`, dropped ones included, so callers may rely on it only
        // after kProceed.
        Mailbox::Wait wait = mailbox.Next(deadline, event);
        if (wait != Mailbox::Wait::Got) {
            return FailWait(wait, what);
        }
        // The kind is tested first, so `accept` sees only events of the kind it was written for.
        // An empty `accept` must not be called, as std::function would throw.
        if (event->kind == kind && (!accept || accept(*event))) {
            return kProceed;
        }
    }
}

int Session::AwaitReply(Kind kind, const std::string& what, Event* event,
                        const std::function<bool(const Event&)>& accept) {
    int status = Await(kind, what, event, accept);
    if (status != kProceed) {
        return status;
    }
    // Here the code is the agent's, compared with KAVRO_ApiError_NoError. Connect and
    // AwaitProvisioning call Await directly because their events carry library codes.
    if (event->code != KAVRO_ApiError_NoError) {
        return output.FailApi(event->code, what);
    }
    return kProceed;
}

// An interruption is told apart from a time-out by its exit status: signal 2 gives 130, a time-out
// gives 4.
int Session::FailWait(Mailbox::Wait wait, const std::string& what) {
    if (wait == Mailbox::Wait::Interrupted) {
        return output.Interrupted(mailbox.Signal());
    }
    return output.Fail(Status::TimedOut, "no answer within " + TimeoutText() + ": " + what);
}

Mailbox::Clock::time_point Session::Deadline() const {
    // The seconds may have a fraction, such as 2.5, and a floating-point duration does not convert
    // to the clock's whole ticks without the cast.
    return Mailbox::Clock::now() +
           std::chrono::duration_cast<Mailbox::Clock::duration>(std::chrono::duration<double>(options.timeoutSeconds));
}

std::string Session::TimeoutText() const {
    std::ostringstream text;
    // A stream drops trailing zeros, giving "2.5 s", where std::to_string would give "2.500000".
    text << options.timeoutSeconds << " s";
    return text.str();
}

}  // namespace kavro_device
