// Shared helpers of the scene configuration tests: files in a private temp directory and the
// service's log entries split into function, level and text.
#ifndef KIV_TESTS_CONFIG_CONFIG_TEST_UTIL_H
#define KIV_TESTS_CONFIG_CONFIG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/config_xml_parser.h"
#include "common/test_process.h"
#include "log_capture.h"

namespace KivConfigTest {

struct LogLine {
    LogLevel level;
    std::string func;
    std::string text;
};

// The entries the service logged, with the "[function:line] " prefix taken apart.
inline std::vector<LogLine> Lines(const KivPlatform::LogCapture &capture)
{
    std::vector<LogLine> lines;
    for (const auto &entry : capture.Entries()) {
        const std::string &raw = entry.text;
        size_t colon = raw.find(':');
        size_t close = raw.find("] ");
        if (raw.empty() || raw[0] != '[' || colon == std::string::npos || close == std::string::npos) {
            lines.push_back({entry.level, "", raw});
            continue;
        }
        lines.push_back({entry.level, raw.substr(1, colon - 1), raw.substr(close + 2)});
    }
    return lines;
}

// Number of entries whose text (without prefix) equals text exactly at that level.
inline size_t CountExact(const KivPlatform::LogCapture &capture, const std::string &text, LogLevel level)
{
    size_t n = 0;
    for (const auto &line : Lines(capture)) {
        if (line.text == text && line.level == level) {
            ++n;
        }
    }
    return n;
}

inline std::string DumpLines(const KivPlatform::LogCapture &capture)
{
    std::string out;
    for (const auto &line : Lines(capture)) {
        out += std::to_string(static_cast<int>(line.level)) + " " + line.func + ": " + line.text + "\n";
    }
    return out;
}

// A private directory that goes with the fixture.
class TempDir : public KivTestProcess::TempDir {
public:
    TempDir() : KivTestProcess::TempDir("kiv_config_test") {}
    std::string Write(const std::string &name, const std::string &content) const
    {
        std::string file = Path() + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        return file;
    }
};

// A whole configuration document around the given body.
inline std::string Doc(const std::string &body)
{
    return "<?xml version=\"1.0\"?>\n<Congfig>\n" + body + "</Congfig>\n";
}

inline std::string Msg(const std::string &moduleId, const std::string &almId, const std::string &msgType)
{
    return "<Msg ModuleId=\"" + moduleId + "\" AlarmId=\"" + almId + "\" MsgType=\"" + msgType + "\"/>\n";
}

inline std::string Scene(const std::string &attrs, const std::string &msgs)
{
    if (msgs.empty()) {
        return "<Scene " + attrs + "/>\n";
    }
    return "<Scene " + attrs + ">\n" + msgs + "</Scene>\n";
}

inline std::vector<ZeKivService::ChrInfo> Infos(std::initializer_list<ZeKivService::ChrInfo> list)
{
    return std::vector<ZeKivService::ChrInfo>(list);
}

// Loads body as a file of dir through the real path.
inline bool LoadBody(ZeKivService::ConfigXmlParser &parser, const TempDir &dir, const std::string &body,
                     const std::string &name = "chr_msg_group.xml")
{
    return parser.LoadConfig(dir.Write(name, Doc(body)));
}

} // namespace KivConfigTest

namespace ZeKivService {
inline std::ostream &operator<<(std::ostream &os, const ChrInfo &info)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "{0x%x, %u, 0x%x}", info.moduleId, info.msgType, info.almId);
    return os << buf;
}
} // namespace ZeKivService

#endif
