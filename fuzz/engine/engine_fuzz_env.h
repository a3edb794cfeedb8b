// Shared set-up of the engine fuzzers: a sysroot with the sample configuration and database, the
// loaded configuration, a registered local client and a kernel sink that drops what is sent.
#ifndef KIV_FUZZ_ENGINE_ENGINE_FUZZ_ENV_H
#define KIV_FUZZ_ENGINE_ENGINE_FUZZ_ENV_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clients/kiv_service_manager.h"
#include "fuzz/common/fuzz_temp.h"
#include "engine/kiv_server.h"
#include "log_capture.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "v1_0/ikiv_callback.h"

namespace KivEngineFuzz {

class NullCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        return (msgData.size() + msgLen) % 2 == 0 ? 0 : 1;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        return (msgData.size() + msgLen) % 2 == 0 ? 0 : 1;
    }
};

inline std::string &Root()
{
    static std::string root;
    return root;
}

// The ring the engine reads kernel messages from.
inline ZeRingBuffer::KivRingBuffer &Ring()
{
    static ZeRingBuffer::KivRingBuffer ring;
    return ring;
}

// Once per process.
inline void SetUpEngine()
{
    KivPlatform::MuteLog();
    Root() = KivFuzz::TempDir("engine");
    std::string cfgDir = Root() + "/vendor/modem/modem_fw/tool_chrcfg";
    std::filesystem::create_directories(cfgDir);
    std::filesystem::copy_file(std::string(KIV_EXAMPLES_DIR) + "/chr_msg_group.xml", cfgDir + "/chr_msg_group.xml");
    std::string error;
    if (!KivDbGen::BuildDatabase(std::string(KIV_EXAMPLES_DIR) + "/messages.json", cfgDir + "/chr_msg.db", error)) {
        abort();
    }
    setenv("KIV_SYSROOT", Root().c_str(), 1);
    auto &server = ZeKivService::KivServer::GetInstance();
    server.SetKernelSender([](const uint8_t *, uint32_t len) { return len % 3 != 0; });
    if (!server.LoadConfig(cfgDir + "/chr_msg_group.xml") || !server.InitBuffer()) {
        abort();
    }
    Ring().InitBuffer("fuzz ring", 0x20000);
    server.SetRingBuffer(&Ring());
    server.SetClientSink(&ZeKivService::KivServiceManager::GetInstance());
    OHOS::sptr<NullCallback> callback(new NullCallback());
    ZeKivService::KivServiceManager::GetInstance().AddClient(1, 3, callback, nullptr);
}

} // namespace KivEngineFuzz

#endif
