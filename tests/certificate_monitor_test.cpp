// SPDX-License-Identifier: MIT
// The expiry decision: the positional date text, local time, the 30-day
// threshold, the comparison to the second. The checking thread's life is in
// certificate_monitor_concurrency_test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flows/expiry_monitor.h"

namespace {

constexpr time_t kDay = 86400;

// Sets TZ for a scope and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = getenv("TZ")) {
            saved_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> saved_;
};

// The expiry text the agent sends, in local time.
std::string LocalText(time_t t, const char* format = "%Y%m%dT%H%M%SZ") {
    struct tm local {};
    localtime_r(&t, &local);
    char text[64];
    strftime(text, sizeof text, format, &local);
    return text;
}

// A text in a heap block of its exact size, so that a read past its end shows
// up under AddressSanitizer.
std::unique_ptr<char[]> Exact(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// Runs `decide` with the current time until the clock did not tick during the
// call, so that "now" meant the same second to the test and to the library.
int AtOneSecond(const std::function<int(time_t)>& decide) {
    int result = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        time_t before = time(nullptr);
        result = decide(before);
        if (time(nullptr) == before) {
            return result;
        }
    }
    ADD_FAILURE() << "the clock kept ticking during every attempt";
    return result;
}

struct DateCase {
    const char* name;
    time_t offset;  // expiry time minus now
    int due;
};

const DateCase kDateCases[] = {
    {"31 days ahead", 31 * kDay, 0},
    {"29 days ahead", 29 * kDay, 1},
    {"exactly 30 days ahead, to the second", 30 * kDay, 0},
    {"a second short of 30 days", 30 * kDay - 1, 1},
    {"a minute past 30 days", 30 * kDay + 60, 0},
    {"a minute short of 30 days", 30 * kDay - 60, 1},
    // An hour either way tells local time from UTC in the zones below.
    {"an hour past 30 days", 30 * kDay + 3600, 0},
    {"an hour short of 30 days", 30 * kDay - 3600, 1},
    {"ten years ahead", 3650 * kDay, 0},
    {"expired yesterday", -kDay, 1},
    {"expired long ago", -400 * kDay, 1},
};

// Zones without daylight saving, on both sides of UTC.
const char* const kZones[] = {"UTC0", "KVE-10", "KVW10"};

TEST(ExpiryDate, DueWithinThirtyDaysInLocalTime) {
    for (const char* zone : kZones) {
        ZoneScope scope(zone);
        for (const DateCase& c : kDateCases) {
            int due = AtOneSecond([&](time_t now) {
                auto text = Exact(LocalText(now + c.offset));
                return kavro::WillDateExpireInDays(text.get(), 30);
            });
            EXPECT_EQ(due, c.due) << c.name << " in TZ=" << zone;
        }
    }
}

TEST(ExpiryDate, CompactFormReadsOnlyItsPositions) {
    ZoneScope scope("KVE-10");
    // Offset 8 may hold anything and nothing after offset 14 is read.
    const char* const separators[] = {"T", " ", "-", "9", "\x7f"};
    const char* const suffixes[] = {"", "Z", "+02:00", "Z and anything after it"};
    for (const DateCase& c : {kDateCases[0], kDateCases[1], kDateCases[9]}) {
        for (const char* separator : separators) {
            for (const char* suffix : suffixes) {
                int due = AtOneSecond([&](time_t now) {
                    std::string text =
                        LocalText(now + c.offset, "%Y%m%d") + separator + LocalText(now + c.offset, "%H%M%S") + suffix;
                    return kavro::WillDateExpireInDays(Exact(text).get(), 30);
                });
                EXPECT_EQ(due, c.due) << c.name << " with '" << separator << "' and '" << suffix << "'";
            }
        }
    }
}

TEST(ExpiryDate, ShortTextsReadWhatIsThere) {
    ZoneScope scope("UTC0");
    struct {
        const char* text;
        int due;
    } cases[] = {
        // Missing parts read as 0: month 0 and day 0 fall back into the year before.
        {"", 1}, {"1999", 1}, {"20991231", 0}, {"209912", 0}, {"20991231T23", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavro::WillDateExpireInDays(Exact(c.text).get(), 30), c.due) << '"' << c.text << '"';
    }
    EXPECT_EQ(kavro::WillDateExpireInDays(nullptr, 30), 0);
}

TEST(ExpiryDate, DateParts) {
    struct {
        const char* text;
        int size;
        int from;
        int value;
    } cases[] = {
        {"20260314T101112Z", 4, 0, 2026},
        {"20260314T101112Z", 2, 4, 3},
        {"20260314T101112Z", 2, 6, 14},
        {"20260314T101112Z", 2, 9, 10},
        {"20260314T101112Z", 2, 11, 11},
        {"20260314T101112", 2, 13, 12},
        {"2026", 2, 4, 0},         // wholly beyond the end
        {"20261", 2, 4, 1},        // partly beyond the end
        {"2026031", 2, 6, 1},      // partly beyond the end
        {"", 4, 0, 0},             // empty
        {"20260314T1", 2, 30, 0},  // far beyond the end
        {"ab", 2, 0, 0},           // no digits
        {"2026x3", 2, 4, 0},       // a digit after something else is not read
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavro::ParseDatePartsFromString(Exact(c.text).get(), c.size, c.from), c.value)
            << '"' << c.text << "\" size " << c.size << " from " << c.from;
    }
    EXPECT_EQ(kavro::ParseDatePartsFromString(nullptr, 4, 0), 0);
}

TEST(ExpiryDate, ExpiredComparesFieldByFieldToTheSecond) {
    ZoneScope scope("KVE-10");
    auto broken = [](time_t t) {
        struct tm local {};
        localtime_r(&t, &local);
        return local;
    };
    EXPECT_EQ(AtOneSecond([&](time_t now) {
                  struct tm date = broken(now);
                  return kavro::IsDateExpired(&date);
              }),
              0)
        << "now itself";
    EXPECT_EQ(AtOneSecond([&](time_t now) {
                  struct tm date = broken(now - 1);
                  return kavro::IsDateExpired(&date);
              }),
              1)
        << "a second ago";
    EXPECT_EQ(AtOneSecond([&](time_t now) {
                  struct tm date = broken(now + 1);
                  return kavro::IsDateExpired(&date);
              }),
              0)
        << "in a second";
    // The first field that differs decides, whatever the later ones say.
    EXPECT_EQ(AtOneSecond([&](time_t now) {
                  struct tm date = broken(now);
                  date.tm_year += 1;
                  date.tm_mon = 0;
                  date.tm_mday = 1;
                  date.tm_hour = date.tm_min = date.tm_sec = 0;
                  return kavro::IsDateExpired(&date);
              }),
              0)
        << "next year";
    EXPECT_EQ(AtOneSecond([&](time_t now) {
                  struct tm date = broken(now);
                  date.tm_year -= 1;
                  date.tm_mon = 11;
                  date.tm_mday = 31;
                  date.tm_hour = 23;
                  date.tm_min = date.tm_sec = 59;
                  return kavro::IsDateExpired(&date);
              }),
              1)
        << "last year";
    EXPECT_EQ(AtOneSecond([&](time_t now) {
                  struct tm date = broken(now);
                  date.tm_min -= 1;
                  date.tm_sec = 60;
                  return kavro::IsDateExpired(&date);
              }),
              1)
        << "a minute before, whatever the second";
    EXPECT_EQ(kavro::IsDateExpired(nullptr), 0);
}

}  // namespace
