#include "logging/ks_log.h"

#include <cctype>
#include <iomanip>

std::uint32_t KsLogStream::global_log_level_ = KsLogLvl::InfoMask;
bool KsLogStream::m_logging_enabled = true;
bool KsLogStream::read_config_ = true;
KsDestination::LoggerList KsLogStream::default_loggers_;
std::map<KsLogLvl::MaskLevel, KsDestination::LoggerList> KsLogStream::log_level_mask_default_loggers_;

namespace {

// A constant table rather than a lazily built map: nothing to initialise
// inside a statement that a signal handler may emit.
const char* level_to_color(KsLogLvl::Level level) {
    switch (level) {
        case KsLogLvl::Error: return "\033[1;31m";
        case KsLogLvl::Warning: return "\033[1;33m";
        case KsLogLvl::Debug: return "\033[1;97m";
        default: return nullptr;
    }
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Trims the text and folds every inner run of white space to the run's first
// character, then wraps each line in the colour.
std::string colour_text(const std::string& text, const char* colour) {
    std::size_t first = 0, last = text.size();
    while (first < last && is_space(text[first])) ++first;
    while (last > first && is_space(text[last - 1])) --last;

    const std::string reset = "\033[0m";
    std::string out = colour;
    for (std::size_t i = first; i < last; ++i) {
        const char c = text[i];
        if (is_space(c)) {
            while (i + 1 < last && is_space(text[i + 1])) ++i;
        }
        if (c == '\n')
            out.append(reset).append("\n").append(colour);
        else
            out.push_back(c);
    }
    out.append(reset).append("\n");
    return out;
}

}  // namespace

KsLogStream::KsLogStream(KsLogLvl::Level level) : level_(level) {
    buffer_ << KsLogLvl::to_string(level) << ": ";
}

KsLogStream::~KsLogStream() {
    // A destructor must not throw; a message that cannot be built is lost.
    try {
        emit();
    } catch (...) {
    }
}

void KsLogStream::emit() {
    if ((level_ & global_log_level_) == 0 || !m_logging_enabled) return;

    const KsDestination::LoggerList* per_level = nullptr;
    for (const auto& [key, list] : log_level_mask_default_loggers_) {
        if ((static_cast<std::uint32_t>(key) & level_) != 0) {
            per_level = &list;
            break;
        }
    }
    const bool use_defaults = per_level == nullptr || per_level->empty();
    if (own_loggers_.empty() && default_loggers_.empty() && use_defaults)
        own_loggers_.push_back(KsDestination::Stdout());

    std::string text = buffer_.str();
    if (const char* colour = level_to_color(level_))
        text = colour_text(text, colour);
    else if (text.back() != '\n')
        // Standard output is read line by line: a statement never leaves its
        // line open for the next one.
        text.push_back('\n');

    auto write_to = [&text](const KsDestination::LoggerList& list) {
        for (const auto& destination : list) (void)destination->write_log(text);
    };
    if (!own_loggers_.empty()) {
        write_to(own_loggers_);
    } else if (use_defaults) {
        write_to(default_loggers_);
    } else {
        // Every matching key: a destination under two of them gets the line twice.
        for (const auto& [key, list] : log_level_mask_default_loggers_)
            if ((static_cast<std::uint32_t>(key) & level_) != 0 && !list.empty()) write_to(list);
    }
}

KsLogStream& KsLogStream::operator<<(const std::string& value) {
    // Up to the first NUL byte, like any C string a message is built from.
    buffer_ << value.c_str();  // cppcheck-suppress stlcstrStream
    return *this;
}

KsLogStream& KsLogStream::operator<<(const std::ostringstream& value) {
    buffer_ << value.str();
    return *this;
}

KsLogStream& KsLogStream::operator<<(const std::stringstream& value) {
    buffer_ << value.str();
    return *this;
}

KsLogStream& KsLogStream::operator<<(const std::filesystem::path& value) {
    buffer_ << std::quoted(value.string(), '"', '&');
    return *this;
}

KsLogStream& KsLogStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
    buffer_ << manip;
    return *this;
}

KsLogStream& KsLogStream::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    buffer_ << manip;
    return *this;
}

void KsLogStream::set_global_log_level(std::uint64_t level) {
    global_log_level_ = KsLogLvl::get_mask(static_cast<KsLogLvl::Level>(static_cast<std::uint32_t>(level)));
}

void KsLogStream::reset_for_tests() {
    default_loggers_.clear();
    log_level_mask_default_loggers_.clear();
    global_log_level_ = KsLogLvl::InfoMask;
    m_logging_enabled = true;
    read_config_ = true;
    KsDestination::FileLogger::max_size_ = std::uint64_t{1024} * 1024;
    KsDestination::FileLogger::max_rotate_ = 10;
}

KsLogWrapper::KsLogWrapper(KsLogLvl::Level level) {
    if (KsLogStream::read_config_) configure_once();
    if (checkLevel(level)) stream_ = std::make_unique<KsLogStream>(level);
}

bool KsLogWrapper::checkLevel(KsLogLvl::Level level) const {
    return (level & KsLogStream::global_log_level_) != 0 && KsLogStream::m_logging_enabled;
}

void KsLogWrapper::configure_once() {
    if (!KsLogStream::read_config_) return;
    // Cleared first so that nothing the load does can start it again.
    KsLogStream::read_config_ = false;
    if (!KsLogStream::load_properties()) KsLogStream::set_properties(KsLogLvl::Info, 1, 10);
}
