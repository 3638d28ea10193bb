#pragma once
// The resources of a list operation (-B, -E), read from a JSON file.
#include <string>
#include <vector>

class ResourceList {
public:
    void clear() { paths_.clear(); }
    [[nodiscard]] bool is_empty() const { return paths_.empty(); }
    [[nodiscard]] std::size_t size() const { return paths_.size(); }
    [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }
    [[nodiscard]] auto begin() const { return paths_.begin(); }
    [[nodiscard]] auto end() const { return paths_.end(); }

    /// Replaces the list with every "path" member of the objects that are the
    /// elements (or members) of the document's top-level array (or object), in
    /// document order. False with a message when the file is missing, is not
    /// JSON, or names no resource.
    [[nodiscard]] bool parse_json_file(const std::string& path);
    /// False, with an error naming it, when a restriction equals a listed resource.
    [[nodiscard]] bool check_local_restrictions(const std::vector<std::string>& restrictions) const;

private:
    std::vector<std::string> paths_;
};
