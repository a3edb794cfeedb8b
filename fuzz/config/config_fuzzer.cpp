// Scene configuration files: each input is written where the service reads the file (under a
// private $KIV_SYSROOT), loaded into a fresh parser and twice into another, and every lookup is
// run over both. Oracle: the two give the same answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/config_xml_parser.h"
#include "fuzz/common/fuzz_temp.h"
#include "log_capture.h"

using namespace ZeKivService;

namespace {
std::string g_root;

// Returns true only if the whole input reached the file, so a short write can't pass for a valid
// test case.
bool WriteInput(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // An empty input skips fwrite and counts as success, leaving an empty file for the parser.
    bool ok = size == 0 || fwrite(data, 1, size, file) == size;
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and a failed flush of buffered bytes also counts as failure.
    return fclose(file) == 0 && ok;
}

// Every lookup's answer, in order, so two loads can be compared.
class Answers {
public:
    void Add(bool ok) { m_text.push_back(ok ? 'T' : 'F'); }
    // The count goes in front and the order is kept: one entry with 257, 0 and 1 becomes
    // "[1:257,0,1]", so a duplicated or reordered entry changes the text.
    void Add(const std::vector<ChrInfo> &infos)
    {
        m_text += "[" + std::to_string(infos.size());
        for (const ChrInfo &info : infos) {
            m_text += ":" + std::to_string(info.moduleId) + "," + std::to_string(info.msgType) + "," +
                      std::to_string(info.almId);
        }
        m_text += "]";
    }
    void Add(const TriggerMsgInfo &t)
    {
        m_text += "<" + std::to_string(t.sceneId) + "," + std::to_string(t.modemIdRange) + "," +
                  std::to_string(t.sceneType) + ">";
    }
    const std::string &Text() const { return m_text; }

private:
    std::string m_text;
};

std::string RunLookups(const ConfigXmlParser &parser, const uint8_t *data, size_t size)
{
    Answers answers;
    std::vector<uint16_t> sceneIds = {0, 1, 2, 3, 6, 7, 9, 0xFFFF};
    if (size >= 2) {
        // Takes an id from the input itself, low byte first: a file starting with "<?" (0x3C,
        // 0x3F) adds 0x3F3C.
        sceneIds.push_back(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    }
    std::vector<ChrInfo> infos;
    answers.Add(parser.IsEmpty());
    for (uint16_t sceneId : sceneIds) {
        for (uint8_t modem = 0; modem <= 8; ++modem) {
            infos.clear();
            // The flag is true for even modems here and for odd ones in the ByModem lookup below,
            // so both lookups see both values.
            answers.Add(parser.GetConfigInfo(sceneId, modem, modem % 2 == 0, infos));
            answers.Add(infos);
            infos.clear();
            answers.Add(parser.GetConfigInfoByModem(sceneId, modem, modem % 2 != 0, infos));
            answers.Add(infos);
            answers.Add(parser.IsTriggerMsg(sceneId, modem));
            answers.Add(parser.IsTriggerMsgByModem(sceneId, modem));
        }
        // Zeroed because it is recorded even when the lookup fails; indeterminate values could
        // make equal parsers look different.
        TriggerMsgInfo trigger = {0, 0, 0};
        answers.Add(parser.GetTriggerMsgInfo(MakeTriggerMsgKey(sceneId, sceneId), trigger));
        answers.Add(trigger);
        answers.Add(parser.IsIndMsg(sceneId, 1, sceneId));
    }
    for (uint8_t type = 0; type <= 4; ++type) {
        infos.clear();
        parser.GetConfigMsgKeys(type, infos);
        answers.Add(infos);
    }
    return answers.Text();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivPlatform::MuteLog();
    g_root = KivFuzz::TempDir("config");
    // Must precede ChrConfigFilePath, whose result lies under this root.
    setenv("KIV_SYSROOT", g_root.c_str(), 1);
    std::string file = ChrConfigFilePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    // Tests ec because create_directories also returns false when the folder already exists.
    if (ec) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = ChrConfigFilePath();
    if (!WriteInput(path, data, size)) {
        abort();
    }
    // The same file loaded twice, into a fresh parser and again into a used one, answers alike.
    ConfigXmlParser once;
    bool loadedOnce = once.LoadConfig(path);
    ConfigXmlParser twice;
    (void)twice.LoadConfig(path);
    bool loadedTwice = twice.LoadConfig(path);
    // Lookups run even when both loads failed, so whatever a rejected file leaves in the parsers
    // is compared too.
    if (loadedOnce != loadedTwice || RunLookups(once, data, size) != RunLookups(twice, data, size)) {
        fprintf(stderr, "config oracle: a second load of the same file answers differently\n");
        abort();
    }
    return 0;
}
