#pragma once
// Collects the log statements of a test, with every level enabled and the
// stamps and colours the destinations add taken off again.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logging/ks_log.h"

namespace kestrel_test {

class LogCapture {
public:
    LogCapture() {
        KsLogStream::reset_for_tests();
        KsLogStream::read_config_ = false;
        KsLogStream::set_global_log_level(KsLogLvl::Debug4Mask);
        KsLogStream::set_default_loggers(std::make_unique<Sink>(&lines_, &history_));
    }
    ~LogCapture() { KsLogStream::reset_for_tests(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Messages as "Level: text", oldest first.
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
    /// Whether some message contains `text`.
    [[nodiscard]] bool contains(const std::string& text) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    /// Number of messages that contain `text`.
    [[nodiscard]] long count(const std::string& text) const {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    /// The first message since the capture began, clear() or not, that
    /// holds one of `secrets` (empty ones are skipped), or "" when none does.
    [[nodiscard]] std::string first_leak(const std::vector<std::string>& secrets) const {
        for (const auto& line : history_) {
            for (const auto& secret : secrets) {
                if (!secret.empty() && line.find(secret) != std::string::npos) return line;
            }
        }
        return {};
    }
    /// All messages, one per line, for failure output.
    [[nodiscard]] std::string dump() const {
        std::string out;
        for (const auto& line : lines_) out += line + "\n";
        return out;
    }
    void clear() { lines_.clear(); }

private:
    class Sink : public KsDestination::KsLogger {
    public:
        Sink(std::vector<std::string>* lines, std::vector<std::string>* history) : lines_(lines), history_(history) {}
        int write_log_impl(const std::string& text) override {
            lines_->push_back(clean(text));
            history_->push_back(lines_->back());
            return 0;
        }

    private:
        // Drops the "[date time] " stamp, ANSI colour sequences and the final line end.
        static std::string clean(const std::string& text) {
            std::string out;
            std::size_t i = 0;
            if (!text.empty() && text[0] == '[') {
                const auto end = text.find("] ");
                if (end != std::string::npos) i = end + 2;
            }
            for (; i < text.size(); ++i) {
                if (text[i] == '\033') {
                    while (i < text.size() && text[i] != 'm') ++i;
                    continue;
                }
                out.push_back(text[i]);
            }
            while (!out.empty() && out.back() == '\n') out.pop_back();
            return out;
        }
        std::vector<std::string>* lines_;
        std::vector<std::string>* history_;
    };

    std::vector<std::string> lines_;
    std::vector<std::string> history_;  ///< every message, also those clear() dropped
};

}  // namespace kestrel_test
