/*
 * Decides from lvm.conf text whether the proxy's own LVM would activate guest volume groups on an
 * attached disk, and logs a warning with the filter line when it would. Reader turns the text into
 * tokens and stores each assignment under its slash-joined section path. lvm_would_activate then
 * looks up the devices-file switch, the auto-activation list and both filters in those Settings.
 * It tests two sample disk names against the filters with filter_accepts.
 * warn_about_lvm_activation reads the file, passes its text to lvm_would_activate and reports only
 * a positive answer.
 */
#include "openstack_module/lvm_activation.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "logging/ks_log.h"
#include "utils/quoting.h"

namespace kestrel::openstack {

namespace {

// A setting's value: a number or string (text), or a list of strings.
struct Value {
    // A scalar value with its quotes stripped; it stays empty when the value is a list.
    std::string text;
    // Set, possibly empty, only for a bracketed list; it keeps only the quoted elements, so an
    // unquoted item in a list is dropped.
    std::optional<std::vector<std::string>> list;
};

// "section/name" -> value, the last definition winning, as LVM reads it.
using Settings = std::map<std::string, Value>;

// Holds a reference to the text, so the text must outlive the Reader; at_ is the only cursor, so a
// second read starts at the end and returns nothing.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    Settings read() {
        Settings settings;
        std::vector<std::string> sections;
        std::string word;
        // Each pass consumes a word and the token after it: for "devices { filter = [ \"r|.*|\" ]
        // }" it pushes "devices", stores "devices/filter" and then pops on "}".
        while (next(word)) {
            if (word == "}") {
                // A stray closing brace with no open section is ignored rather than popping an
                // empty stack.
                if (!sections.empty()) sections.pop_back();
                continue;
            }
            std::string after;
            // A trailing word with nothing after it ends the reading.
            if (!next(after)) break;
            if (after == "{") {
                sections.push_back(word);
            } else if (after == "=") {
                std::string path;
                for (const auto& section : sections) path += section + "/";
                // Plain assignment into the map, so a later definition of the same path replaces
                // an earlier one.
                settings[path + word] = value();
            }
        }
        return settings;
    }

private:
    // One token: a word, a quoted string (without its quotes, marked by a
    // leading '"'), or one of { } [ ] = ,. Comments run from '#' to the line end.
    bool next(std::string& token) {
        // Blanks and comments are skipped in a loop because a comment can be followed by more
        // blanks and more comments.
        for (;;) {
            while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
            if (at_ < text_.size() && text_[at_] == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
                continue;
            }
            break;
        }
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '"') {
            token = "\"";
            for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
                // The character after a backslash is copied as it stands, so \" does not close the
                // string.
                if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
                token += text_[at_];
            }
            // Steps past the closing quote; with an unterminated string this goes one past the
            // size, and the checks use >= so the next call still returns false.
            ++at_;
            return true;
        }
        if (std::string_view("{}[]=,").find(c) != std::string_view::npos) {
            token = std::string(1, c);
            ++at_;
            return true;
        }
        token.clear();
        // A bare word stops at a blank, punctuation, '#' or a quote, so "a=1" yields the three
        // tokens a, = and 1.
        while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) &&
               std::string_view("{}[]=,#\"").find(text_[at_]) == std::string_view::npos)
            token += text_[at_++];
        return true;
    }

    // Reads the value after "=": `x = "v"` gives text v, and `x = [ "a", "b" ]` gives a
    // two-element list, with the commas dropped because they lack the leading quote.
    Value value() {
        Value result;
        std::string token;
        // End of text right after "=" gives an empty Value with no list.
        if (!next(token)) return result;
        if (token != "[") {
            result.text = token.starts_with("\"") ? token.substr(1) : token;
            return result;
        }
        result.list.emplace();
        // The list ends at "]" or at the end of the text.
        while (next(token) && token != "]")
            if (token.starts_with("\"")) result.list->push_back(token.substr(1));
        return result;
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

// Whether an LVM filter list lets `device` through: the first pattern that
// matches decides ("a" accepts, "r" rejects); none matching accepts. A
// pattern LVM would refuse is skipped.
bool filter_accepts(const std::vector<std::string>& patterns, const std::string& device) {
    for (const auto& pattern : patterns) {
        // A usable pattern needs an action letter, a delimiter and at least one more character.
        if (pattern.size() < 3 || (pattern[0] != 'a' && pattern[0] != 'r')) continue;
        const char delimiter = pattern[1];
        // The last occurrence of the delimiter closes the expression: "a|^/dev/vda|" has '|' at 1
        // and 11, so the regex is "^/dev/vda".
        const auto end = pattern.rfind(delimiter);
        // end is 1 when the only delimiter is the one at position 1, so there is no closing
        // delimiter.
        if (end <= 1) continue;
        try {
            // POSIX extended syntax; regex_search matches anywhere in the name unless the pattern
            // is anchored.
            const std::regex expression(pattern.substr(2, end - 2), std::regex::extended);
            if (std::regex_search(device, expression)) return pattern[0] == 'a';
        } catch (const std::regex_error&) {
            continue;
        }
    }
    return true;
}

}  // namespace

bool lvm_would_activate(const std::string& text, std::string& scanned) {
    const Settings settings = Reader(text).read();
    // The returned pointer points into settings and is valid only while settings lives.
    const auto find = [&](const char* key) -> const Value* {
        const auto it = settings.find(key);
        return it == settings.end() ? nullptr : &it->second;
    };
    // Compared as text, so both 1 and "1" count, because the reader strips the quotes.
    if (const Value* devices_file = find("devices/use_devicesfile"); devices_file && devices_file->text == "1")
        return false;
    // Only a list that is present and empty stops activation; an absent list or a scalar value
    // does not.
    if (const Value* list = find("activation/auto_activation_volume_list"); list && list->list && list->list->empty())
        return false;
    for (const char* device : {"/dev/vdb", "/dev/sdb"}) {
        bool accepted = true;
        // A name must pass both filters; a scalar filter value is ignored. With lvm_filter_line,
        // /dev/vdb misses "^/dev/vda" and then matches "r|.*|", so it is rejected; /dev/sdb is
        // rejected the same way, and the result is false.
        for (const char* key : {"devices/global_filter", "devices/filter"}) {
            const Value* filter = find(key);
            if (filter != nullptr && filter->list && !filter_accepts(*filter->list, device)) accepted = false;
        }
        if (accepted) {
            // scanned is written only when the result is true.
            scanned = device;
            return true;
        }
    }
    return false;
}

void warn_about_lvm_activation(const std::string& path) {
    std::error_code ec;
    // With the error_code overload, a failed check counts as a missing file instead of throwing.
    if (!std::filesystem::exists(path, ec)) return;  // no LVM on the proxy
    std::ifstream in(path);
    if (!in) {
        KS_LOG(KsLogLvl::Warning) << "Unable to read the LVM configuration " << as_quoted_single(path)
                                  << ": whether LVM activates guest volume groups on attached disks is unknown";
        return;
    }
    std::ostringstream text;
    // Reads the whole file into memory before parsing.
    text << in.rdbuf();
    std::string scanned;
    if (!lvm_would_activate(text.str(), scanned)) return;
    KS_LOG(KsLogLvl::Warning) << "The LVM configuration " << as_quoted_single(path) << " lets LVM scan "
                              << scanned << " and the other disks attached for backups and restores: guest volume "
                                            "groups on them would be activated on this VM and keep the disks "
                                            "busy. Add to its devices section: "
                              << lvm_filter_line;
}

}  // namespace kestrel::openstack
