// SPDX-License-Identifier: MIT
// kavro-device: a device on the command line, over the library's public
// interface only. See kavro-device(1) and --help.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "commands.h"

#ifndef KAVRO_DEVICE_VERSION
// Checks the command line, then runs one command from a table and returns its status as the exit
// code. Bad options, an unknown command, a wrong argument count or a misplaced --time end with
// Status::Usage before the signal thread or the library is started. From there the order counts:
// mailbox, signal thread, KAVRO_LibInit, session, and the reverse on the way out. A signal reaches
// the running command only through the mailbox.
#define KAVRO_DEVICE_VERSION "unknown"
#endif

namespace {

using kavro_device::Session;

// The limits count what follows the command word. main tests them before calling run, so a command
// may index its first minArguments arguments without a check of its own.
struct Command {
    const char* name;
    int (*run)(Session&);
    size_t minArguments;
    size_t maxArguments;  // SIZE_MAX: any number
    const char* usage;
};

const Command kCommands[] = {
    {"provision", kavro_device::Provision, 0, 0, "provision"},
    {"id", kavro_device::ShowId, 0, 0, "id"},
    {"create-sensor", kavro_device::CreateSensor, 1, 1, "create-sensor NAME"},
    {"rename-sensor", kavro_device::RenameSensor, 2, 2, "rename-sensor SENSOR NAME"},
    {"delete-sensor", kavro_device::DeleteSensor, 1, 1, "delete-sensor SENSOR"},
    {"create-metrics", kavro_device::CreateMetrics, 2, SIZE_MAX,
     "create-metrics SENSOR NAME:UNIT|NAME:TYPE[:ANNOTATION]..."},
    {"update-metrics", kavro_device::UpdateMetrics, 2, SIZE_MAX, "update-metrics SENSOR METRIC:[NAME][:ANNOTATION]..."},
    {"delete-metrics", kavro_device::DeleteMetrics, 2, SIZE_MAX, "delete-metrics SENSOR METRIC..."},
    {"push", kavro_device::PushValues, 2, SIZE_MAX, "push SENSOR METRIC=VALUE... [-T EPOCH]"},
    {"list", kavro_device::ListSensors, 0, 0, "list"},
    {"describe", kavro_device::DescribeMetric, 2, 2, "describe SENSOR METRIC"},
    {"ping", kavro_device::Ping, 0, 0, "ping"},
    {"report-error", kavro_device::ReportError, 2, 2, "report-error [-s SENSOR [-m METRIC]] CODE MESSAGE"},
    {"check-cert", kavro_device::CheckCertificate, 0, 1, "check-cert [client|ca]"},
    {"listen", kavro_device::Listen, 0, 0, "listen"},
    {"deprovision", kavro_device::Deprovision, 0, 0, "deprovision"},
    {"units", kavro_device::ListUnits, 0, 0, "units"},
    {"stats", kavro_device::Stats, 0, 0, "stats"},
};

// Exact match, case included. An empty name matches no row, so a missing command also gives null
// and main words the two cases apart.
const Command* FindCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// SIGINT and SIGTERM end the command; a thread of the tool's own takes them,
// so that they are blocked in every thread the library starts.
class SignalWatch {
public:
    explicit SignalWatch(kavro_device::Mailbox& mailbox) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);  // the watch's own end
        // A new thread inherits the mask of the thread that starts it, so this must come before
        // thread_ and before KAVRO_LibInit. sigwait also needs its signals blocked.
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this, &mailbox] {
            for (;;) {
                int signal = 0;
                // SIGINT and SIGTERM keep the loop going, so a second one is passed on too and
                // replaces the first in the mailbox.
                if (sigwait(&signals_, &signal) != 0 || signal == SIGUSR1) {
                    return;
                }
                mailbox.Interrupt(signal);
            }
        });
    }
    ~SignalWatch() {
        // Sent to this one thread, which otherwise sleeps in sigwait and would keep join waiting
        // for ever.
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

private:
    sigset_t signals_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    kavro_device::Options options;
    std::string error;
    if (!kavro_device::ParseOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "kavro-device: %s (see kavro-device --help)\n", error.c_str());
        return static_cast<int>(kavro_device::Status::Usage);
    }
    if (options.help) {
        fputs(kavro_device::HelpText(), stdout);
        return 0;
    }
    if (options.version) {
        printf("kavro-device %s (libkavroclient %s)\n", KAVRO_DEVICE_VERSION,
               KAVRO_GetVersion(nullptr, nullptr, nullptr));
        return 0;
    }
    const Command* command = FindCommand(options.command);
    if (command == nullptr) {
        fprintf(stderr, "kavro-device: %s (see kavro-device --help)\n",
                options.command.empty() ? "no command given" : ("unknown command " + options.command).c_str());
        return static_cast<int>(kavro_device::Status::Usage);
    }
    size_t count = options.arguments.size();
    if (count < command->minArguments || count > command->maxArguments) {
        fprintf(stderr, "kavro-device: usage: kavro-device [OPTIONS] %s\n", command->usage);
        return static_cast<int>(kavro_device::Status::Usage);
    }
    if (options.timestamp && options.command != "push") {
        fprintf(stderr, "kavro-device: --time is an option of push\n");
        return static_cast<int>(kavro_device::Status::Usage);
    }

    // Declared before the watch and so destroyed after it: the watch's thread holds a reference to
    // the mailbox until it is joined.
    kavro_device::Mailbox mailbox;
    SignalWatch signals(mailbox);
    KAVRO_LibInit();
    int status = 0;
    {
        Session session(options, mailbox);
        status = command->run(session);
    }  // the client is deleted here, before the library ends
    KAVRO_LibCleanup();
    return status;
}
