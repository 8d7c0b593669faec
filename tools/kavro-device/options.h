// SPDX-License-Identifier: MIT
// The command line: kavro-device [OPTIONS] COMMAND [ARGUMENTS].
#ifndef KAVRO_DEVICE_OPTIONS_H
#define KAVRO_DEVICE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro_device {

struct Options {
    std::string config;                 // -c; $KAVRO_DEVICE_CONFIG when not given
    double timeoutSeconds = 10;         // -t: each wait for an answer
    bool json = false;                  // --json
    bool verbose = false;               // -v: the library's log on standard error
    bool help = false;                  // -h
    bool version = false;               // --version
    std::optional<uint64_t> timestamp;  // push --time
    std::string valueType;              // push --type: no look-up of the metrics' types
    std::string sensor;                 // report-error --sensor
    std::string metric;                 // report-error --metric
    std::string command;
    std::vector<std::string> arguments;
};

// Options may stand before or after the command; "--" ends them (an
// argument such as -5 is taken as a number, not an option). False with
// `error` set for a malformed command line.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The text of --help.
const char* HelpText();

}  // namespace kavro_device

#endif
