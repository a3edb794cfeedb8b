// Scene configuration files: each input is written where the service reads the file (under a
// private $KIV_SYSROOT), loaded into a fresh parser, and every lookup is run over it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/config_xml_parser.h"
#include "log_capture.h"

using namespace ZeKivService;

namespace {
std::string g_root;

void RemoveRoot()
{
    if (!g_root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
}

bool WriteInput(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = size == 0 || fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && ok;
}

void RunLookups(const ConfigXmlParser &parser, const uint8_t *data, size_t size)
{
    std::vector<uint16_t> sceneIds = {0, 1, 2, 3, 6, 7, 9, 0xFFFF};
    if (size >= 2) {
        sceneIds.push_back(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    }
    std::vector<ChrInfo> infos;
    TriggerMsgInfo trigger = {0, 0, 0};
    (void)parser.IsEmpty();
    for (uint16_t sceneId : sceneIds) {
        for (uint8_t modem = 0; modem <= 8; ++modem) {
            (void)parser.GetConfigInfo(sceneId, modem, modem % 2 == 0, infos);
            (void)parser.GetConfigInfoByModem(sceneId, modem, modem % 2 != 0, infos);
            (void)parser.IsTriggerMsg(sceneId, modem);
            (void)parser.IsTriggerMsgByModem(sceneId, modem);
        }
        (void)parser.GetTriggerMsgInfo(MakeTriggerMsgKey(sceneId, sceneId), trigger);
        (void)parser.IsIndMsg(sceneId, 1, sceneId);
    }
    for (uint8_t type = 0; type <= 4; ++type) {
        infos.clear();
        parser.GetConfigMsgKeys(type, infos);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivPlatform::MuteLog();
    char pattern[] = "/tmp/kiv_fuzz_config_XXXXXX";
    const char *root = mkdtemp(pattern);
    if (root == nullptr) {
        abort();
    }
    g_root = root;
    atexit(RemoveRoot);
    setenv("KIV_SYSROOT", g_root.c_str(), 1);
    std::string file = ChrConfigFilePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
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
    ConfigXmlParser parser;
    (void)parser.LoadConfig(path);
    RunLookups(parser, data, size);
    return 0;
}
