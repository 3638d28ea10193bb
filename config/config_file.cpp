/*
 * Keeps a configuration file as a list of shared entries in file order, plus a map from each
 * variable name to that variable's list node, so lookups go by name while saving keeps the order.
 * Reading appends entries line by line through addComment and addVariable, which keep each name at
 * most once. Copies rebuild both structures through the same calls, so a copy's index points at
 * its own nodes. save writes every entry back and narrows the permission bits before any content
 * lands.
 */
#include "config/config_file.h"

#include "utils/quoting.h"

#include <boost/algorithm/string/trim.hpp>

#include <cerrno>
#include <fstream>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks_config {

ConfigFile::ConfigFile(const std::string& path) { load(path); }

// Re-adding entries one by one gives the copy fresh nodes and an index into them; path_ keeps its
// default empty value.
ConfigFile::ConfigFile(const ConfigFile& other) { copy_entries_from(other); }

ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
    if (this != &other) {
        // Without clearing, copied variables whose names already exist would be overwritten in
        // place, with the old entries kept around them.
        clear();
        copy_entries_from(other);
    }
    return *this;
}

// std::list keeps its nodes on move, so the index's iterators stay valid.
ConfigFile::ConfigFile(ConfigFile&& other) noexcept
    : path_(std::move(other.path_)), entries_(std::move(other.entries_)), index_(std::move(other.index_)) {
    // Leaves the source empty and consistent, with no index entries left pointing at nodes it no
    // longer owns.
    other.clear();
}

ConfigFile& ConfigFile::operator=(ConfigFile&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        entries_ = std::move(other.entries_);
        index_ = std::move(other.index_);
        other.clear();
    }
    return *this;
}

void ConfigFile::copy_entries_from(const ConfigFile& other) {
    for (const auto& entity : other.entries_) {
        if (entity->getType() == ConfigEntityType::Comment) {
            addComment(static_cast<const Comment&>(*entity).getPure());
        } else {
            const auto& variable = static_cast<const Variable&>(*entity);
            addVariable(variable.getName(), variable.getValue());
        }
    }
}

// Appends without clearing first. Example: "  port   8080 " trims to "port   8080", where name_end
// is 4 and value_begin is 7, giving port = 8080. A bare "debug" becomes a variable with an empty
// value, and a repeated name overwrites the earlier value at its first position.
bool ConfigFile::loadConfig(std::string& error) {
    std::ifstream in(path_);
    if (!in.is_open()) {
        error = "Can't open file " + kestrel_common::single_quoted(path_);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        boost::algorithm::trim(line);
        // Blank lines are dropped, so save does not reproduce them.
        if (line.empty()) continue;
        if (line.front() == '#') {
            addComment(line.substr(1));
            continue;
        }
        const std::size_t name_end = line.find_first_of(" \t");
        if (name_end == std::string::npos) {
            addVariable(line, "");
            continue;
        }
        // The line is trimmed, so a value follows the run of blanks.
        const std::size_t value_begin = line.find_first_not_of(" \t", name_end);
        addVariable(line.substr(0, name_end), line.substr(value_begin));
    }
    return true;
}

void ConfigFile::load(const std::string& path) {
    path_ = path;
    std::string error;
    if (!loadConfig(error)) throw WrongConfigException(error);
}

bool ConfigFile::save(const std::string& path, ::mode_t allowed) const {
    std::string text;
    for (const auto& entity : entries_) text += entity->get() + '\n';

    // A descriptor rather than a stream: the mode must be narrowed on the open
    // file before it holds anything (the file may carry passwords).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666 & allowed);
    // The open uses no O_TRUNC, so the old content stays until the mode is narrowed; the creation
    // mode 0666 & allowed applies only to a new file.
    if (fd < 0) return false;
    bool ok = true;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ok = false;
    } else if ((status.st_mode & 07777 & ~allowed) != 0) {
        // Example: with allowed 0600 and an existing file at 0644, 0644 & ~0600 is 0044, which is
        // non-zero, so the mode becomes 0644 & 0600 = 0600.
        ok = ::fchmod(fd, status.st_mode & 07777 & allowed) == 0;
    }
    ok = ok && ::ftruncate(fd, 0) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ::ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted writes are retried; a write of zero bytes counts as a failure, so the loop
        // cannot spin.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) ok = false;
        else done += static_cast<std::size_t>(written);
    }
    // A full disk may show only here; reporting it beats claiming a saved file.
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::string ConfigFile::operator[](const std::string& name) const {
    auto it = index_.find(name);
    if (it == index_.end()) throw VariableAbsentException(name);
    // The cast holds because only addVariable puts entries into the index.
    return static_cast<const Variable&>(**it->second).getValue();
}

bool ConfigFile::variableExists(const std::string& name) const { return index_.count(name) != 0; }

void ConfigFile::addVariable(const std::string& name, const std::string& value) {
    if (auto it = index_.find(name); it != index_.end()) {
        static_cast<Variable&>(**it->second).setValue(value);
        return;
    }
    entries_.push_back(std::make_shared<Variable>(name, value));
    // std::prev(end) is the node just pushed; std::list iterators stay valid across later
    // insertions and across erasures of other nodes.
    index_.emplace(name, std::prev(entries_.end()));
}

void ConfigFile::addComment(const std::string& text) { entries_.push_back(std::make_shared<Comment>(text)); }

void ConfigFile::removeVariable(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) throw VariableAbsentException(name);
    // The list node is erased through it->second before the map entry holding that iterator is
    // removed.
    entries_.erase(it->second);
    index_.erase(it);
}

bool ConfigFile::commentExists(const std::string& line) const {
    for (const auto& entity : entries_)
        if (entity->getType() == ConfigEntityType::Comment && entity->get() == line) return true;
    return false;
}

void ConfigFile::removeComment(const std::string& line) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->getType() == ConfigEntityType::Comment && (*it)->get() == line) {
            entries_.erase(it);
            return;
        }
    }
}

void ConfigFile::clear() {
    index_.clear();
    entries_.clear();
    path_.clear();
}

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity) { return out << entity.get() << '\n'; }

}  // namespace ks_config
