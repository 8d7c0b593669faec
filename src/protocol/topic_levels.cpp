// SPDX-License-Identifier: MIT
#include "protocol/topic_levels.h"

#include <mosquitto.h>
#include <string.h>

namespace kavro {

// Splits a topic with mosquitto's tokeniser and compares single levels, treating absent ones as no
// match. TopicLevels frees in its destructor what Split obtained for its constructor.
bool TopicView::Is(int level, const char* text) const {
    const char* value = (*this)[level];
    return value != nullptr && strcmp(value, text) == 0;
}

TopicView TopicLevels::Split(const char* topic) {
    char** topics = nullptr;
    int count = 0;
    if (topic == nullptr || mosquitto_sub_topic_tokenise(topic, &topics, &count) != MOSQ_ERR_SUCCESS) {
        return TopicView(nullptr, 0);  // the tokeniser released what it had made
    }
    return TopicView(topics, count);
}

TopicLevels::TopicLevels(const char* topic) : TopicView(Split(topic)) {}

TopicLevels::~TopicLevels() {
    // A failed split holds a null array, so there is nothing to free.
    if (valid()) {
        char** topics = this->topics();
        mosquitto_sub_topic_tokens_free(&topics, count());
    }
}

}  // namespace kavro
