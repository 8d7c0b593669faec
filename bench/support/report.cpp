// SPDX-License-Identifier: MIT
#include "report.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

// Turns measured numbers into readable text and result rows. Ratio fills a Row from two figures;
// Report derives the goal and the verdict from it, prints the row and appends it to a results
// file. A negative ratio stands for "none" throughout: Ratio and MedianRatio give it when the
// anchor leaves nothing to divide by, and Report then prints a dash.
std::string Format(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

std::string GoalText(const Row& row) {
    switch (row.goal) {
        case Goal::AtLeast: return Format(">= %.2fx", row.bound);
        case Goal::AtMost: return Format("<= %.2fx", row.bound);
        case Goal::None: break;
    }
    return row.goalText.empty() ? "-" : row.goalText;
}

std::string Verdict(const Row& row) {
    // Without a ratio to judge, the words in the row stand, even when a bound is set.
    if (row.ratio < 0 || row.goal == Goal::None) {
        return row.verdict.empty() ? "-" : row.verdict;
    }
    // The unrounded ratio is compared, so with a bound of 1.1 a ratio of 1.104 prints as 1.10x and
    // still misses.
    bool holds = row.goal == Goal::AtLeast ? row.ratio >= row.bound : row.ratio <= row.bound;
    return holds ? "holds" : "misses";
}

}  // namespace

void Report(const Row& row) {
    std::string ratio = row.ratio < 0 ? "-" : Format("%.2fx", row.ratio);
    std::string goal = GoalText(row);
    std::string verdict = Verdict(row);
    printf("  %-52s library %-22s anchor %-22s ratio %-7s goal %-8s %s\n", row.figure.c_str(), row.library.c_str(),
           row.anchor.c_str(), ratio.c_str(), goal.c_str(), verdict.c_str());
    fflush(stdout);
    const char* path = getenv("KAVRO_BENCH_RESULTS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // Opened and closed for each row, so the earlier rows are on file when a later figure fails. A
    // file that cannot be opened costs a message, not the run.
    FILE* out = fopen(path, "a");
    if (out == nullptr) {
        fprintf(stderr, "cannot append to %s\n", path);
        return;
    }
    fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\n", row.figure.c_str(), row.library.c_str(), row.anchor.c_str(), ratio.c_str(),
            goal.c_str(), verdict.c_str());
    fclose(out);
}

Row Ratio(std::string figure, double library, double anchor, const std::string& unit, Goal goal, double bound) {
    Row row;
    row.figure = std::move(figure);
    row.library = Figure(library, unit.c_str());
    row.anchor = Figure(anchor, unit.c_str());
    row.ratio = anchor > 0 ? library / anchor : -1;
    row.goal = goal;
    row.bound = bound;
    return row;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    // An even count averages the two middle values: {1, 2, 4, 9} gives 3.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double MedianRatio(const std::vector<double>& library, const std::vector<double>& anchor) {
    std::vector<double> ratios;
    // Pairs go only as far as the shorter list. {2, 6} against {1, 2} gives the ratios 2 and 3, so
    // 2.5.
    for (size_t i = 0; i < library.size() && i < anchor.size(); ++i) {
        if (anchor[i] > 0) {
            ratios.push_back(library[i] / anchor[i]);
        }
    }
    return ratios.empty() ? -1 : Median(ratios);
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Ten values at p = 50 give rank 5, the fifth smallest, with no averaging; the next line keeps
    // the rank between 1 and the size.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string Milliseconds(double seconds) {
    double ms = seconds * 1000;
    return Format(ms < 10 ? "%.2f ms" : ms < 100 ? "%.1f ms" : "%.0f ms", ms);
}

std::string Figure(double value, const char* unit) {
    std::string text;
    if (std::string(unit) == "s") {
        return Milliseconds(value);
    }
    if (value >= 1e6) {
        text = Format("%.2f M", value / 1e6);
    } else if (value >= 1e4) {
        text = Format("%.1f k", value / 1e3);
    } else if (value >= 100) {
        text = Format("%.0f ", value);
    } else {
        text = Format("%.2f ", value);
    }
    return text + unit;
}

int EnvCount(const char* name, int fallback) {
    const char* text = getenv(name);
    // The fallback skips the range check, so MeasureFleet can pass 0 to mean "not set".
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    // strtol reports an overflow through errno but does not clear it on success.
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value < 1 || value > 1000000) {
        fprintf(stderr, "%s must be a whole number from 1 to 1000000, not \"%s\"\n", name, text);
        exit(64);
    }
    return static_cast<int>(value);
}

double Seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start);
}

void Progress(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

}  // namespace bench
