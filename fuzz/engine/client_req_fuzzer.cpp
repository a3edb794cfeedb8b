// Client requests into the engine's dispatch, as the client layer hands them over.
// Oracle: every message the engine sends to the kernel has a consistent 24-byte head (msgLen the
// length after it, at most 4072), and a query goes out as one 8-byte message per whole flag, in
// order, under one serial number.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine_fuzz_env.h"
#include "v1_0/kiv_byte_order.h"

using ZeKivService::KivServer;

namespace {
constexpr size_t HEAD = 24;
constexpr size_t MAX_PAYLOAD = 4096 - HEAD;
constexpr uint32_t QUERY_TYPE = 1;
constexpr uint32_t QUERY_ID = 0x1003;
constexpr uint32_t FLAG_AT = 20; // in the request payload, after the KitFlag and the scene words
std::vector<std::vector<uint8_t>> g_sent;

[[noreturn]] void Fail(const char *what, size_t value)
{
    fprintf(stderr, "client request oracle: %s (%zu)\n", what, value);
    abort();
}

void CheckHeads()
{
    for (const auto &m : g_sent) {
        if (m.size() < HEAD || ReadLe32(m.data() + 20) != m.size() - HEAD || m.size() - HEAD > MAX_PAYLOAD) {
            Fail("kernel message whose msgLen is not its length after the 24-byte head", m.size());
        }
    }
}

void CheckQuery(const uint8_t *data, size_t size)
{
    if (size < ZeKivService::ZE_MSG_HEAD_LEN || ReadLe16(data + 4) != QUERY_ID) {
        return;
    }
    uint32_t msgLen = ReadLe32(data + 8);
    if (msgLen < ZeKivService::ZE_KIT_FLAG_LEN || msgLen > size - ZeKivService::ZE_MSG_HEAD_LEN) {
        return; // refused whole
    }
    const uint8_t *payload = data + ZeKivService::ZE_MSG_HEAD_LEN;
    size_t flags = msgLen >= FLAG_AT ? (msgLen - FLAG_AT) / 8 : 0;
    if (g_sent.size() != flags) {
        Fail("a query did not go out as one message per whole flag", g_sent.size());
    }
    for (size_t i = 0; i < flags; ++i) {
        const std::vector<uint8_t> &m = g_sent[i];
        if (m.size() != HEAD + 8 || ReadLe32(m.data() + 12) != QUERY_TYPE ||
            ReadLe32(m.data() + 16) != ReadLe32(g_sent[0].data() + 16) ||
            !std::equal(m.begin() + HEAD, m.end(), payload + FLAG_AT + 8 * i)) {
            Fail("a query message is not the flag in order under the request's serial number", i);
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivEngineFuzz::SetUpEngine();
    KivServer::GetInstance().SetKernelSender([](const uint8_t *msg, uint32_t len) {
        g_sent.emplace_back(msg, msg + len);
        return len % 3 != 0;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KivServer &server = KivServer::GetInstance();
    server.ResetState();
    if (size > 65536) {
        return 0; // the HDI boundary refuses longer requests
    }
    g_sent.clear();
    server.ProcReqMsg(1, size == 0 ? nullptr : data, static_cast<uint32_t>(size));
    CheckHeads();
    CheckQuery(data, size);
    return 0;
}
