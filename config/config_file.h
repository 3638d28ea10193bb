#pragma once
// Line-oriented configuration files: "name value" settings and "#" comments,
// read whole, changed in memory and written back whole in the same order.
#include <exception>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <sys/types.h>

namespace ks_config {

/// Kind of an entry.
enum class ConfigEntityType { Comment = 0, Variable = 1 };

/// One entry of a file: a comment or a variable.
class ConfigEntity {
public:
    explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
    virtual ~ConfigEntity() = default;
    /// The entry's line as written to a file, without the newline.
    [[nodiscard]] virtual std::string get() const = 0;
    [[nodiscard]] ConfigEntityType getType() const { return type_; }

private:
    ConfigEntityType type_;
};

/// A comment line; the text excludes the leading "#".
class Comment : public ConfigEntity {
public:
    explicit Comment(std::string text) : ConfigEntity(ConfigEntityType::Comment), text_(std::move(text)) {}
    /// "#" and the text.
    [[nodiscard]] std::string get() const override { return "#" + text_; }
    /// The text alone.
    [[nodiscard]] std::string getPure() const { return text_; }

private:
    std::string text_;
};

/// A "name value" line.
class Variable : public ConfigEntity {
public:
    Variable(std::string name, std::string value)
        : ConfigEntity(ConfigEntityType::Variable), name_(std::move(name)), value_(std::move(value)) {}
    /// Name, one space, value.
    [[nodiscard]] std::string get() const override { return name_ + " " + value_; }
    [[nodiscard]] std::string getName() const { return name_; }
    [[nodiscard]] std::string getValue() const { return value_; }
    void setValue(std::string value) { value_ = std::move(value); }

private:
    // Own copy of the name: an entry handed out by iteration may outlive its file.
    std::string name_;
    std::string value_;
};

/// The file could not be read; what() is the reason.
class WrongConfigException : public std::exception {
public:
    explicit WrongConfigException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// A variable that is not in the file was looked up; what() is its name.
class VariableAbsentException : public std::exception {
public:
    explicit VariableAbsentException(std::string name) : name_(std::move(name)) {}
    const char* what() const noexcept override { return name_.c_str(); }

private:
    std::string name_;
};

/// Entries of one configuration file in file order, with an index by name.
class ConfigFile {
public:
    using EntityPtr = std::shared_ptr<ConfigEntity>;
    using EntityList = std::list<EntityPtr>;
    using const_iterator = EntityList::const_iterator;

    /// Empty, path empty.
    ConfigFile() = default;
    /// Reads `path`; throws WrongConfigException when it cannot be opened.
    explicit ConfigFile(const std::string& path);
    virtual ~ConfigFile() = default;
    /// Copies entries in order; the path is not copied.
    ConfigFile(const ConfigFile& other);
    ConfigFile& operator=(const ConfigFile& other);
    /// Moves everything, path included.
    ConfigFile(ConfigFile&& other) noexcept;
    ConfigFile& operator=(ConfigFile&& other) noexcept;

    /// Appends the entries of the file at the stored path. False with
    /// "Can't open file '<path>'" in `error` when it cannot be opened; a read
    /// error part-way keeps what was read and still returns true.
    [[nodiscard]] bool loadConfig(std::string& error);
    /// Stores `path` and appends its entries; throws WrongConfigException on failure.
    void load(const std::string& path);
    /// Writes all entries to `path` (created or truncated); false when it cannot
    /// be written. Permission bits outside `allowed` are kept off: a new file is
    /// created without them and an existing one loses them before the first
    /// byte is written; the bits it has within `allowed` are left alone.
    [[nodiscard]] bool save(const std::string& path, ::mode_t allowed = 07777) const;

    /// Value of `name`; throws VariableAbsentException when absent.
    [[nodiscard]] std::string operator[](const std::string& name) const;
    [[nodiscard]] bool variableExists(const std::string& name) const;
    /// Replaces the value in place, or appends a new variable.
    void addVariable(const std::string& name, const std::string& value);
    /// Appends a comment; `text` excludes the "#".
    void addComment(const std::string& text);
    /// Throws VariableAbsentException when absent.
    void removeVariable(const std::string& name);
    /// `line` is the whole comment line, "#" included.
    [[nodiscard]] bool commentExists(const std::string& line) const;
    /// Removes the first comment whose line equals `line`, if any.
    void removeComment(const std::string& line);

    [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const { return entries_.end(); }
    /// Removes all entries and empties the path.
    void clear();

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    void copy_entries_from(const ConfigFile& other);

    std::string path_;
    EntityList entries_;
    std::map<std::string, EntityList::iterator> index_;
};

/// Writes the entry's line and a newline.
std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity);

}  // namespace ks_config
