// SPDX-License-Identifier: MIT
// A topic split into its levels, and the one matcher of levels.
#ifndef KAVRO_PROTOCOL_TOPIC_LEVELS_H
#define KAVRO_PROTOCOL_TOPIC_LEVELS_H

namespace kavro {

// The levels of a topic as the MQTT library's tokeniser gives them: an empty
// level is a null entry. Does not own the levels.
class TopicView {
public:
    TopicView(char** topics, int count) : topics_(topics), count_(topics != nullptr ? count : 0) {}
    char** topics() const { return topics_; }
    int count() const { return count_; }
    // Level `level`, or null when it is empty or beyond the last.
    const char* operator[](int level) const { return level >= 0 && level < count_ ? topics_[level] : nullptr; }
    // Whether level `level` is present and is exactly `text`.
    bool Is(int level, const char* text) const;

private:
    char** topics_;
    int count_;
};

// A topic split by the MQTT library's tokeniser and owned for the scope.
// valid() is false when the split failed.
class TopicLevels : public TopicView {
public:
    explicit TopicLevels(const char* topic);
    ~TopicLevels();
    TopicLevels(const TopicLevels&) = delete;
    TopicLevels& operator=(const TopicLevels&) = delete;
    bool valid() const { return topics() != nullptr; }

private:
    static TopicView Split(const char* topic);
};

}  // namespace kavro

#endif
