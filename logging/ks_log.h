#pragma once
// Levelled log statements. A statement is a KsLogWrapper: values streamed into
// it are emitted to the destinations of its level when it is destroyed.
//
//   KS_LOG(KsLogLvl::Info) << "plain text";                 // no signature
//   KS_LOG_FN(KsLogLvl::Error) << ": Wrong combination";    // "<__PRETTY_FUNCTION__>: ..."
//
// The macros test the level before anything is evaluated, so a disabled
// statement neither formats nor allocates.
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace KsLogLvl {

enum Level : std::uint32_t {
    Error = 0x1,
    Warning = 0x2,
    Info = 0x4,
    Debug = 0x8,
    Debug1 = 0x10,
    Debug2 = 0x20,
    Debug3 = 0x40,
    Debug4 = 0x80,
    FuncBase = 0x100,
    FuncDetail = 0x200,
    FuncCycle = 0x400,
    FuncAny = 0x800,
    Measure = 0x10000,
    SqlReq = 0x20000,
    ErrorMask = 0x1,
    WarningMask = 0x3,
    InfoMask = 0x7,
    DebugMask = 0xF,
    Debug1Mask = 0x1F,
    Debug2Mask = 0x3F,
    Debug3Mask = 0x7F,
    Debug4Mask = 0xFF,
    FuncAll = 0xF00,
};

/// Key type of the per-level destination table (same value space as Level).
enum MaskLevel : std::uint32_t {};

/// Value -> name, 22 entries (duplicate values keep their first name).
extern const std::map<std::uint32_t, std::string> log_levels_info_;

/// Mask a configured level enables: Info -> InfoMask, Debug3 -> Debug3Mask, Func* -> FuncAll;
/// masks, Measure and SqlReq unchanged.
[[nodiscard]] Level get_mask(Level level);
/// Name of the level, "Unknown" when it has none.
[[nodiscard]] std::string to_string(Level level);
/// Exact, case-sensitive look-up by name; leaves `level` unchanged on failure.
[[nodiscard]] bool from_string(const std::string& text, Level& level);

}  // namespace KsLogLvl

namespace KsDestination {

/// A destination of log lines. Each destination serialises its own writes.
class KsLogger {
public:
    virtual ~KsLogger() = default;
    /// Writes the already stamped line; 0 on success.
    virtual int write_log_impl(const std::string& text) = 0;
    /// Stamps "[%Y-%m-%d %X] " and writes under the destination's lock.
    /// A statement emitted while this thread is already inside a destination's
    /// write (a signal handler that interrupted it) is dropped instead of
    /// waiting on a lock its own thread holds (ours, or the C library's time
    /// zone lock) or writing into a half-written stdio buffer; returns -1 then.
    int write_log(const std::string& text);

private:
    std::mutex mutex_;
};

class StdoutLogger : public KsLogger {
public:
    int write_log_impl(const std::string& text) override;
};

class StderrLogger : public KsLogger {
public:
    int write_log_impl(const std::string& text) override;
};

/// Appends to a file opened anew for every message; rotates by size.
class FileLogger : public KsLogger {
public:
    explicit FileLogger(std::string path);
    int write_log_impl(const std::string& text) override;

    /// True when the file is larger than max_size_ (or its size cannot be read).
    [[nodiscard]] bool is_file_max_size_reached() const;
    /// Renames the live file to its time-stamped name and prunes old rotations;
    /// 0 or the errno of the failed rename. A rotation of the same second is
    /// never replaced: the live file is then left as it is and 0 returned.
    [[nodiscard]] int log_rotate();
    /// Always 0: a new file keeps the process's creation mode.
    [[nodiscard]] int change_file_access_mod();
    /// Regular files directly in `dir` whose name matches `pattern` completely, by mtime.
    static std::multimap<std::int64_t, std::filesystem::path> get_files_by_mask(
        const std::filesystem::path& dir, const std::string& pattern);

    /// Name of the rotated file for a given local time (path + ".Y-M-DHh-m-s").
    static std::string rotated_name(const std::string& path, const std::tm& local_time);

    static void set_max_size(unsigned long megabytes);
    static void set_max_rotate(unsigned long count);

    static std::uint64_t max_size_;
    static std::uint64_t max_rotate_;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

using LoggerPtr = std::unique_ptr<KsLogger>;
using LoggerList = std::list<LoggerPtr>;

[[nodiscard]] LoggerPtr Stdout();
[[nodiscard]] LoggerPtr Stderr();
[[nodiscard]] LoggerPtr File(const std::string& path);

}  // namespace KsDestination

/// Process's standard streams as the destinations use them.
std::ostream& ks_unicout();
std::ostream& ks_unicerr();

/// State of one statement.
class KsLogStream {
public:
    explicit KsLogStream(KsLogLvl::Level level);
    ~KsLogStream();  // emits
    KsLogStream(const KsLogStream&) = delete;
    KsLogStream& operator=(const KsLogStream&) = delete;

    template <typename T>
    KsLogStream& operator<<(const T& value) {
        buffer_ << value;
        return *this;
    }
    /// Strings stop at their first NUL byte.
    KsLogStream& operator<<(const std::string& value);
    KsLogStream& operator<<(const std::ostringstream& value);
    KsLogStream& operator<<(const std::stringstream& value);
    /// Paths are written in double quotes with '&' as escape.
    KsLogStream& operator<<(const std::filesystem::path& value);
    KsLogStream& operator<<(std::ostream& (*manip)(std::ostream&));
    KsLogStream& operator<<(std::ios_base& (*manip)(std::ios_base&));

    // Routing tables, filled at start-up (single-threaded).
    template <typename... D>
    static void set_default_loggers(D&&... destinations) {
        KsDestination::LoggerList list;
        (list.push_back(std::forward<D>(destinations)), ...);
        default_loggers_ = std::move(list);
    }
    template <typename... D>
    static void set_log_level_logger(KsLogLvl::Level level, D&&... destinations) {
        KsDestination::LoggerList list;
        (list.push_back(std::forward<D>(destinations)), ...);
        log_level_mask_default_loggers_[static_cast<KsLogLvl::MaskLevel>(level)] = std::move(list);
    }
    static void set_global_log_level(std::uint64_t level);

    /// Reads the logger configuration file; false when missing or incomplete.
    static bool load_properties();
    /// Applies the values and writes them as the logger configuration file.
    static void set_properties(KsLogLvl::Level level, unsigned long size_mb, unsigned long rotations);
    /// Path of the logger configuration file (under the root).
    static std::string config_path();

    /// Drops every destination and resets the state to its start values (tests).
    static void reset_for_tests();

    static std::uint32_t global_log_level_;
    static bool m_logging_enabled;
    static bool read_config_;
    static KsDestination::LoggerList default_loggers_;
    static std::map<KsLogLvl::MaskLevel, KsDestination::LoggerList> log_level_mask_default_loggers_;

private:
    void emit();
    std::ostringstream buffer_;
    KsLogLvl::Level level_;
    KsDestination::LoggerList own_loggers_;
};

/// One log statement; owns a stream only when its level is enabled.
class KsLogWrapper {
public:
    explicit KsLogWrapper(KsLogLvl::Level level);
    ~KsLogWrapper() = default;
    KsLogWrapper(const KsLogWrapper&) = delete;
    KsLogWrapper& operator=(const KsLogWrapper&) = delete;

    /// True when `level` shares a bit with the global mask and logging is on.
    [[nodiscard]] bool checkLevel(KsLogLvl::Level level) const;
    /// Loads the logger configuration once (first statement of the run), then checkLevel.
    /// Inline: a disabled statement costs a load and a test.
    [[nodiscard]] static bool is_enabled(KsLogLvl::Level level) {
        if (KsLogStream::read_config_) configure_once();
        return (level & KsLogStream::global_log_level_) != 0 && KsLogStream::m_logging_enabled;
    }

    template <typename T>
    KsLogWrapper& operator<<(const T& value) {
        if (stream_) *stream_ << value;
        return *this;
    }
    KsLogWrapper& operator<<(std::ostream& (*manip)(std::ostream&)) {
        if (stream_) *stream_ << manip;
        return *this;
    }
    KsLogWrapper& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
        if (stream_) *stream_ << manip;
        return *this;
    }

private:
    static void configure_once();
    std::unique_ptr<KsLogStream> stream_;
};

/// Turns a whole statement into a void expression; `&` binds looser than `<<`.
struct KsLogVoidify {
    void operator&(const KsLogWrapper&) const {}
};

// Statement macros: the level test happens before the arguments are evaluated.
// A conditional expression rather than an if/else, so that a statement under
// an unbraced `if` neither captures a following `else` nor draws a warning.
// No parentheses around it: the caller's `<< ...` must bind to the wrapper.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KS_LOG(level) \
    !::KsLogWrapper::is_enabled(level) ? (void)0 : ::KsLogVoidify() & ::KsLogWrapper(level)
// NOLINTEND(bugprone-macro-parentheses)

/// Statement prefixed with the enclosing function's signature.
#define KS_LOG_FN(level) KS_LOG(level) << __PRETTY_FUNCTION__
