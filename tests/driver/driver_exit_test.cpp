// Exiting without a stop: what the running threads use outlives the exit, and the driver
// library stays mapped after an unload.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "driver/kiv_manager.h"
#include "engine/kiv_server.h"

using ZeKivService::KivManager;
using ZeKivService::KivServer;

namespace {
std::vector<uint8_t> SwitchReply(uint32_t result)
{
    std::vector<uint8_t> msg(40, 0);
    msg[12] = 24; // msgType: reply
    msg[20] = 16; // msgLen
    msg[36] = static_cast<uint8_t>(result);
    return msg;
}

// Runs after the destructors of everything made after it was registered: the report thread
// must still read the ring and answer into the engine.
void AfterExit()
{
    std::vector<uint8_t> reply = SwitchReply(0);
    auto &ring = KivManager::GetInstance().Ring();
    if (ring.WriteDataPacket(reply.data(), static_cast<int>(reply.size())) != static_cast<int>(reply.size())) {
        _exit(3);
    }
    for (int i = 0; i < 500; ++i) {
        if (KivServer::GetInstance().IsChrSwitchOk()) {
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(4);
}

void StartThreadsAndExit()
{
    if (atexit(AfterExit) != 0) {
        _exit(5);
    }
    KivManager &manager = KivManager::GetInstance();
    manager.ConnectLayers();
    if (!manager.Ring().InitBuffer(ZeKivService::KIV_RING_BUFFER_NAME, ZeKivService::KIV_RING_BUFFER_SIZE)) {
        _exit(6);
    }
    KivServer &server = KivServer::GetInstance();
    server.SetKernelSender([](const uint8_t *, uint32_t) { return true; });
    if (!server.StartMsgRptProc() || !server.StartTimeoutProc()) {
        _exit(7);
    }
    exit(0);
}
} // namespace

TEST(DriverExit, ThreadsOutliveAnExitWithoutStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartThreadsAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(DriverExit, LibraryStaysLoadedAfterUnload)
{
    void *handle = dlopen(KIV_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_EQ(dlclose(handle), 0);
    void *again = dlopen(KIV_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr) << "unloaded";
    if (again != nullptr) {
        dlclose(again);
    }
}
