// SPDX-License-Identifier: MIT
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kavro_device {
namespace {

// Turns the command line into an `Options`, and holds the help text. ParseOptions walks the words
// once, left to right, sorting each into the command, its arguments or an option, and hands option
// values to the two strict number parsers. It writes into the caller's `Options` as it goes, so
// after a false return some fields may already be changed. The test below is what lets a negative
// number stand as an argument: it looks at two characters only, so -5, -.5 and also -5x are
// arguments, while -v is an option.
bool IsNumber(const char* text) {
    return text[0] == '-' && (isdigit(static_cast<unsigned char>(text[1])) || text[1] == '.');
}

// Writes `seconds` only on success, so a refused text leaves the previous time-out in place. The
// range is above 0 up to and including 86400: "2.5" gives 2.5, "0" and "86401" are refused.
bool ParseSeconds(const std::string& text, double* seconds) {
    char* end = nullptr;
    errno = 0;
    double value = strtod(text.c_str(), &end);
    // The empty text needs its own test, because strtod then leaves `end` on the terminating null,
    // just as after a complete number. `*end` catches trailing characters ("10s"), `errno` a
    // number out of double's range, and isfinite the "nan" that strtod accepts and that would pass
    // both comparisons.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 || value > 86400) {
        return false;
    }
    *seconds = value;
    return true;
}

bool ParseEpoch(const std::string& text, uint64_t* epoch) {
    char* end = nullptr;
    errno = 0;
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into
    // 18446744073709551615, so the first character must be a digit.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // Base 10 is fixed, so a leading zero does not mean octal: "010" is 10.
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    // A number too large for the type sets `errno` to ERANGE; without this test it would pass as
    // the largest value.
    if (*end != '\0' || errno != 0) {
        return false;
    }
    *epoch = value;
    return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    // Read before the loop, so that a -c on the command line overwrites it.
    const char* fromEnvironment = getenv("KAVRO_DEVICE_CONFIG");
    if (fromEnvironment != nullptr) {
        options->config = fromEnvironment;
    }
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // A lone "-" is too short to be an option and counts as an argument. The first word that
        // lands here becomes the command, and later ones are appended in order, which is why
        // options can stand between them.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-' || IsNumber(argv[i])) {
            if (options->command.empty()) {
                options->command = argument;
            } else {
                options->arguments.push_back(argument);
            }
            continue;
        }
        // Only the first "--" is dropped; a second one finds `optionsEnded` set and is kept as an
        // argument.
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = argument;
        std::string value;
        bool inlineValue = false;
        size_t equals = argument.find('=');
        // Only long options take a value after "=", cut at the first one: "--metric=a=b" gives the
        // name "--metric" and the value "a=b". A short "-t=5" stays whole and ends as an unknown
        // option.
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            // A flag of its own, because `value` may rightly be empty: "--timeout=" must be
            // refused for its empty value, not take the next word instead.
            inlineValue = true;
        }
        // Captures by reference, since it fills `value` and moves the loop's own `i`. Called only
        // by options that need a value, so flags such as -j never consume the word after them.
        auto takeValue = [&]() {
            if (inlineValue) {
                return true;
            }
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, even one that starts with "-".
            // Stepping `i` keeps the loop from reading it again as an argument.
            value = argv[++i];
            return true;
        };
        // Parsing goes on after -h, so a bad option further along still makes the call fail.
        if (name == "-h" || name == "--help") {
            options->help = true;
        } else if (name == "--version") {
            options->version = true;
        } else if (name == "-j" || name == "--json") {
            options->json = true;
        } else if (name == "-v" || name == "--verbose") {
            options->verbose = true;
        } else if (name == "-c" || name == "--config") {
            if (!takeValue()) {
                return false;
            }
            options->config = value;
        } else if (name == "-t" || name == "--timeout") {
            if (!takeValue()) {
                return false;
            }
            if (!ParseSeconds(value, &options->timeoutSeconds)) {
                *error = name + " needs a number of seconds above 0 (at most 86400)";
                return false;
            }
        } else if (name == "-T" || name == "--time") {
            // Parsed into a local first: `timestamp` is optional, and it must stay unset unless a
            // valid time was given, as 0 is itself a valid time.
            uint64_t epoch = 0;
            if (!takeValue()) {
                return false;
            }
            if (!ParseEpoch(value, &epoch)) {
                *error = name + " needs a time stamp: a whole number, such as epoch seconds";
                return false;
            }
            options->timestamp = epoch;
        } else if (name == "--type") {
            if (!takeValue()) {
                return false;
            }
            // Stored as given; the name of the type is not checked here.
            options->valueType = value;
        } else if (name == "-s" || name == "--sensor") {
            if (!takeValue()) {
                return false;
            }
            options->sensor = value;
        } else if (name == "-m" || name == "--metric") {
            if (!takeValue()) {
                return false;
            }
            options->metric = value;
        } else {
            *error = "unknown option " + name;
            return false;
        }
    }
    // True does not mean that a command was given: `command` may still be empty, as with -h alone,
    // and the caller has to look.
    return true;
}

// One string literal with static lifetime, so the caller must not free it. It repeats facts kept
// elsewhere, which must change together: the default of 10 in `Options`, the option names in
// ParseOptions and the exit statuses of `Status`.
const char* HelpText() {
    return "Usage: kavro-device [-c CONFIG] [-t SECONDS] [--json] [-v] COMMAND [ARGUMENTS]\n"
           "\n"
           "A device on the command line: it provisions a device, connects it to the\n"
           "agent's broker with the device's certificate, sends one request and prints\n"
           "the agent's answer.\n"
           "\n"
           "Commands:\n"
           "  provision                      get a key pair and a client certificate\n"
           "  id                             print the client id (the certificate's name)\n"
           "  create-sensor NAME             create a sensor; prints its id\n"
           "  rename-sensor SENSOR NAME      give a sensor a new name\n"
           "  delete-sensor SENSOR           delete a sensor\n"
           "  create-metrics SENSOR NAME:UNIT|NAME:TYPE[:ANNOTATION]...\n"
           "                                 define metrics; UNIT as in `units`, TYPE one of\n"
           "                                 integer, double, bool, string\n"
           "  update-metrics SENSOR METRIC:[NAME][:ANNOTATION]...\n"
           "                                 change the name or annotation of metrics\n"
           "  delete-metrics SENSOR METRIC...\n"
           "  push SENSOR METRIC=VALUE... [-T EPOCH] [--type TYPE]\n"
           "                                 push values, typed by each metric's value type\n"
           "                                 (asked of the agent once per metric, or TYPE)\n"
           "  list                           list the sensors and their metrics\n"
           "  describe SENSOR METRIC         describe a metric and its last value\n"
           "  ping                           check the connection through the agent\n"
           "  report-error [-s SENSOR [-m METRIC]] CODE MESSAGE\n"
           "                                 report an error of the device, a sensor, a metric\n"
           "  check-cert [client|ca]         have the agent check the certificate's expiry;\n"
           "                                 a certificate due within 30 days is renewed\n"
           "  listen                         print the agent's commands and replies until\n"
           "                                 interrupted (Ctrl-C, SIGTERM)\n"
           "  deprovision                    deprovision; removes the key and certificate\n"
           "  units                          list the units and value types\n"
           "  stats                          connect, then print the client's counters as JSON\n"
           "\n"
           "Options:\n"
           "  -c, --config FILE   the device's configuration file (default:\n"
           "                      $KAVRO_DEVICE_CONFIG)\n"
           "  -t, --timeout SEC   how long to wait for each answer (default 10)\n"
           "  -j, --json          print one JSON object per outcome\n"
           "  -v, --verbose       print the library's log lines on standard error\n"
           "  -T, --time EPOCH    push: the values' time stamp\n"
           "      --type TYPE     push: every value is of TYPE (integer, double, bool,\n"
           "                      string; double for a metric with a unit): the agent\n"
           "                      is not asked\n"
           "  -s, --sensor ID     report-error: the sensor\n"
           "  -m, --metric ID     report-error: the metric of that sensor\n"
           "  -h, --help          this text; --version: the version\n"
           "\n"
           "Exit status: 0 the agent answered with success, 1 the agent answered with an\n"
           "error, 2 bad usage, 3 the library refused or no connection came about,\n"
           "4 no answer within the time-out, 5 the device is not provisioned,\n"
           "128+N ended by signal N (listen ends with 0).\n"
           "See kavro-device(1).\n";
}

}  // namespace kavro_device
