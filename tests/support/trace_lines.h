// The trace lines of the diagnostic library, collected while a collector
// lives; outside one they go nowhere. For the suites that link the
// diagnostic library.
#ifndef QMTEST_TRACE_LINES_H
#define QMTEST_TRACE_LINES_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "frame/trace.h"

inline void DiscardTrace(const char *, void *) {}

// Lines as the diagnostic library formats them, newline included, in the
// order they came (from any thread).
class TraceCollector {
public:
    TraceCollector() { QMSetTraceSink(&TraceCollector::Take, this); }
    ~TraceCollector() { QMSetTraceSink(DiscardTrace, nullptr); }
    TraceCollector(const TraceCollector &) = delete;
    TraceCollector &operator=(const TraceCollector &) = delete;

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }
    // How often the line came.
    size_t Count(const std::string &line) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // The lines that begin with one of the prefixes, in order.
    std::vector<std::string> LinesStartingWith(const std::vector<std::string> &prefixes) const
    {
        std::vector<std::string> out;
        for (const std::string &line : Lines())
            for (const std::string &prefix : prefixes)
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    out.push_back(line);
                    break;
                }
        return out;
    }
    // Called with each line, before it is stored.
    void OnLine(void (*observer)(const std::string &line, void *user), void *user)
    {
        observer_ = observer;
        observer_user_ = user;
    }

private:
    static void Take(const char *line, void *user)
    {
        auto *self = static_cast<TraceCollector *>(user);
        if (self->observer_) self->observer_(line, self->observer_user_);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.push_back(line);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    void (*observer_)(const std::string &, void *) = nullptr;
    void *observer_user_ = nullptr;
};

#endif
