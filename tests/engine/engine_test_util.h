// Shared helpers of the engine tests: kernel message builders, a kernel sink and a ring feeder.
#ifndef KIV_TESTS_ENGINE_ENGINE_TEST_UTIL_H
#define KIV_TESTS_ENGINE_ENGINE_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/kiv_service_manager.h"
#include "engine/kiv_server.h"
#include "utils/kiv_ring_buffer.h"

namespace KivEngineTest {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
inline void PutU64(Bytes &b, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
inline uint32_t GetU32(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t GetU16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline void Append(Bytes &dst, const Bytes &src)
{
    dst.insert(dst.end(), src.begin(), src.end());
}

// A CHR record: flag, 2 bytes, kind, time stamp, dataLen (given or the data's), data.
inline Bytes Record(uint32_t moduleId, uint16_t modemId, uint16_t almId, const Bytes &data, int64_t dataLen = -1,
                    uint16_t kind = 0)
{
    Bytes b;
    PutU32(b, moduleId);
    PutU16(b, modemId);
    PutU16(b, almId);
    PutU16(b, 0);
    PutU16(b, kind);
    PutU64(b, 0x1122334455667788ULL);
    PutU32(b, dataLen < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(dataLen));
    Append(b, data);
    return b;
}

// A whole kernel CHR message: 24-byte head (control word given) and payload; msgLen defaults to the payload's.
inline Bytes KernelMsg(uint32_t msgType, uint32_t msgSn, const Bytes &payload, int64_t msgLen = -1,
                       uint32_t control = 0)
{
    Bytes b;
    PutU32(b, control);
    PutU32(b, 0);
    PutU32(b, 0);
    PutU32(b, msgType);
    PutU32(b, msgSn);
    PutU32(b, msgLen < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(msgLen));
    Append(b, payload);
    return b;
}

inline Bytes ReplyPayload(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t result, uint32_t chrPid = 7)
{
    Bytes b;
    PutU32(b, moduleId);
    PutU16(b, modemId);
    PutU16(b, almId);
    PutU32(b, chrPid);
    PutU32(b, result);
    return b;
}

// A client request: 12-byte head (msgLen defaults to the payload's) and payload.
inline Bytes ClientMsg(uint16_t msgId, const Bytes &payload, int64_t msgLen = -1)
{
    Bytes b;
    PutU32(b, 0x9F9F9F9F);
    PutU16(b, msgId);
    PutU16(b, 0);
    PutU32(b, msgLen < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(msgLen));
    Append(b, payload);
    return b;
}

inline Bytes KitFlagBytes(uint8_t seed)
{
    Bytes b;
    for (uint8_t i = 0; i < 8; ++i) {
        b.push_back(static_cast<uint8_t>(seed + i));
    }
    return b;
}

// Query payload: KitFlag, 12 bytes the engine ignores, then the given tail.
inline Bytes ReqPayload(uint8_t kitSeed, const Bytes &tail)
{
    Bytes b = KitFlagBytes(kitSeed);
    b.resize(20, 0xEE);
    Append(b, tail);
    return b;
}

inline Bytes FlagBytes(uint32_t moduleId, uint16_t modemId, uint16_t almId)
{
    Bytes b;
    PutU32(b, moduleId);
    PutU16(b, modemId);
    PutU16(b, almId);
    return b;
}

// Records every message the engine sends to the kernel.
class KernelSink {
public:
    explicit KernelSink(bool result = true) : m_result(result)
    {
        ZeKivService::KivServer::GetInstance().SetKernelSender([this](const uint8_t *data, uint32_t len) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_msgs.emplace_back(data, data + len);
            return m_result;
        });
    }
    ~KernelSink() { ZeKivService::KivServer::GetInstance().SetKernelSender(nullptr); }
    std::vector<Bytes> Msgs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_msgs;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_msgs.clear();
    }

private:
    bool m_result;
    std::mutex m_mutex;
    std::vector<Bytes> m_msgs;
};

// A ring of the test's own, handed to the engine for the life of the object.
class ScopedRing {
public:
    ScopedRing()
    {
        m_ring.InitBuffer("test ring", 0x20000);
        ZeKivService::KivServer::GetInstance().SetRingBuffer(&m_ring);
    }
    ~ScopedRing() { ZeKivService::KivServer::GetInstance().SetRingBuffer(nullptr); }
    ZeRingBuffer::KivRingBuffer &Ring() { return m_ring; }

private:
    ZeRingBuffer::KivRingBuffer m_ring;
};

// Puts kernel messages into a ring of its own and lets the engine process them on this thread.
class RingFeeder {
public:
    RingFeeder() { ZeKivService::KivServer::GetInstance().InitBuffer(); }
    // One ring packet per call, as the netlink reader writes it; then one engine step.
    bool Feed(const Bytes &packet)
    {
        int ret = m_ring.Ring().WriteDataPacket(packet.data(), static_cast<int>(packet.size()));
        if (ret != static_cast<int>(packet.size())) {
            return false; // nothing queued: the engine would wait for ever
        }
        ZeKivService::KivServer::GetInstance().ProcMsgFromKernel();
        return true;
    }

private:
    ScopedRing m_ring;
};

// Resets the engine and the client registry before and after each test, and wires the registry
// in as the engine's client sink.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        auto &server = ZeKivService::KivServer::GetInstance();
        server.ResetState();
        server.SetDataFilter(1);
        server.SetKernelSender(nullptr);
        ZeKivService::KivServiceManager::GetInstance().ResetState();
        server.SetClientSink(&ZeKivService::KivServiceManager::GetInstance());
    }
};

} // namespace KivEngineTest

#endif
