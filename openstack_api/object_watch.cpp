// The mark's part of a create request's body.
#include "openstack_api/object_watch.h"

#include <algorithm>
#include <utility>

#include "openstack_api/json_helpers.h"

namespace kestrel::openstack {

namespace {

constexpr std::pair<ObjectKind, const char*> kind_words[] = {
    {ObjectKind::snapshot, "snapshot"}, {ObjectKind::volume, "volume"}, {ObjectKind::server, "server"},
    {ObjectKind::image, "image"}};

}  // namespace

const char* object_kind_word(ObjectKind kind) {
    for (const auto& [known, word] : kind_words)
        if (known == kind) return word;
    return "object";
}

bool object_kind_of(const std::string& word, ObjectKind& kind) {
    for (const auto& [known, known_word] : kind_words) {
        if (word == known_word) {
            kind = known;
            return true;
        }
    }
    return false;
}

std::string marked_metadata(const MetadataPairs& own, const ObjectWatch* watch) {
    const MetadataPairs none;
    const auto& mark = watch != nullptr ? watch->mark() : none;
    std::string text;
    for (const auto& pair : own)
        if (std::none_of(mark.begin(), mark.end(), [&](const auto& m) { return m.first == pair.first; }))
            text += ", " + add_string_in_quotes(pair.first) + ": " + add_string_in_quotes(pair.second);
    // The mark's values are strings even when empty: the service refuses null.
    for (const auto& pair : mark) text += ", " + json_string_literal(pair.first) + ": " + json_string_literal(pair.second);
    return "{" + (text.empty() ? text : text.substr(2)) + "}";
}

}  // namespace kestrel::openstack
