#pragma once

#include <tolm/Log.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvane_test {

// Captures every line printed through tolm::log (and the runtime's messages)
// while alive, and restores the default print function afterwards. The log
// filter is raised to 4 for the lifetime of the capture and then put back.
// One capture at a time per process.
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };

    explicit LogCapture(int filter = 4) : savedFilter_(tolm::log::getSeverityFilter()) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        tolm::log::setSeverityFilter(filter);
        tolm::log::setPrintFunction(&LogCapture::print);
    }
    ~LogCapture() {
        tolm::log::restorePrintFunction();
        tolm::log::setSeverityFilter(savedFilter_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> take() {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<Line> out;
        out.swap(lines());
        return out;
    }
    std::vector<Line> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    // True when some captured line contains `text`.
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Number of captured lines containing `text`.
    size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex());
        return static_cast<size_t>(
            std::count_if(lines().begin(), lines().end(),
                          [&](const Line& l) { return l.text.find(text) != std::string::npos; }));
    }
    // Number of captured lines at `level`.
    size_t countAtLevel(int level) const {
        std::lock_guard<std::mutex> lock(mutex());
        return static_cast<size_t>(std::count_if(lines().begin(), lines().end(),
                                                 [&](const Line& l) { return l.level == level; }));
    }
    // The captured messages without timestamp and tag (the first 30
    // characters of a line of levels 1 to 4) and without the final line feed;
    // clears the capture like take().
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const Line& line : take()) {
            std::string text = line.text;
            if (text.size() >= 30 && text[0] == '[' && text[21] == ' ') text.erase(0, 30);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            out.push_back(std::move(text));
        }
        return out;
    }

private:
    static void print(int level, const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back({level, line ? line : ""});
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& lines() {
        static std::vector<Line> l;
        return l;
    }

    int savedFilter_;
};

}  // namespace korvane_test
