// SPDX-License-Identifier: MIT
// What every benchmark reports: a figure of the library beside the same figure
// of its anchor, their ratio and the goal for it. Each row is printed when it
// is known and appended, tab-separated, to the file named by
// KAVRO_BENCH_RESULTS, from which ./run bench prints one table at the end.
#ifndef KAVRO_BENCH_REPORT_H
#define KAVRO_BENCH_REPORT_H

#include <chrono>
#include <string>
#include <vector>

namespace bench {

enum class Goal {
    None,     // a figure to watch, no bound set
    AtLeast,  // the ratio should be at least the bound (throughput)
    AtMost,   // the ratio should be at most the bound (time, memory)
};

struct Row {
    std::string figure;
    std::string library;  // the library's figure, with its unit
    std::string anchor;   // the anchor's figure, or what it is when it has none
    double ratio = -1;    // library / anchor; negative when there is none
    Goal goal = Goal::None;
    double bound = 0;
    // Set for a figure without a ratio: the goal and the verdict in words.
    std::string goalText;
    std::string verdict;
};

// Prints the row and appends it to the results file (when one is named).
void Report(const Row& row);

// A row for a ratio: library / anchor against the goal.
Row Ratio(std::string figure, double library, double anchor, const std::string& unit, Goal goal, double bound);

double Median(std::vector<double> values);
// The median of library[i] / anchor[i]: each round's ratio to the anchor's
// round beside it, so that a change of the machine's pace between rounds
// (a build beside the run going from compiling to linking) cancels out.
double MedianRatio(const std::vector<double>& library, const std::vector<double>& anchor);
// The nearest-rank percentile (0 < p <= 100).
double Percentile(std::vector<double> values, double p);

// Readable figures: "0.41 ms", "12.3 k/s", "1.8 MB".
std::string Milliseconds(double seconds);
std::string Figure(double value, const char* unit);

// An unsigned whole number from the environment, or `fallback` when unset;
// exits with a message when it is set to anything else.
int EnvCount(const char* name, int fallback);

double SecondsSince(std::chrono::steady_clock::time_point start);
double Seconds(std::chrono::steady_clock::duration duration);

// A line on standard output for someone watching a long run.
void Progress(const std::string& line);

}  // namespace bench

#endif
