/* Test and fuzz helpers over the log capture hook. */
#ifndef KIV_PLATFORM_LOG_CAPTURE_H
#define KIV_PLATFORM_LOG_CAPTURE_H

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hilog/log.h"

namespace KivPlatform {

struct CapturedLog {
    LogLevel level;
    unsigned int domain;
    std::string tag;
    std::string text;
};

// Records every entry while it lives; restores the stderr sink when it goes.
class LogCapture {
public:
    explicit LogCapture(bool echo = false) : m_echo(echo) { HiLogSetHook(&LogCapture::Hook, this); }
    ~LogCapture() { HiLogSetHook(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<CapturedLog> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Number of entries whose text contains needle (and, when level >= 0, at that level).
    size_t Count(const std::string &needle, int level = -1) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto &e : m_entries) {
            if (e.text.find(needle) != std::string::npos && (level < 0 || e.level == level)) {
                ++n;
            }
        }
        return n;
    }
    bool Contains(const std::string &needle, int level = -1) const { return Count(needle, level) > 0; }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }
    std::string Dump() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        for (const auto &e : m_entries) {
            out += std::to_string(static_cast<int>(e.level)) + " " + e.text + "\n";
        }
        return out;
    }

private:
    static void Hook(const HiLogEntry *entry, void *context)
    {
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_entries.push_back({entry->level, entry->domain, entry->tag ? entry->tag : "", entry->text});
        if (self->m_echo) {
            fprintf(stderr, "[log %d] %s\n", static_cast<int>(entry->level), entry->text);
        }
    }

    bool m_echo;
    mutable std::mutex m_mutex;
    std::vector<CapturedLog> m_entries;
};

// Drops every entry (fuzz builds keep the log quiet).
inline void MuteLog()
{
    HiLogSetHookAtLevel([](const HiLogEntry *, void *) {}, nullptr, LOG_LEVEL_MAX);
}

} // namespace KivPlatform

#endif
