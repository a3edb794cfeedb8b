#include "ipc_pending_calls.h"

#include <chrono>
#include <new>

namespace OHOS {

uint32_t IpcPendingCalls::Begin()
{
    std::shared_ptr<Entry> entry(new (std::nothrow) Entry());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || entry == nullptr) {
        return 0;
    }
    uint32_t txId = m_nextTxId++;
    // Ids wrap; 0 means "none" and an id still waiting is skipped.
    while (txId == 0 || m_calls.count(txId) != 0) {
        txId = m_nextTxId++;
    }
    m_calls.emplace(txId, entry);
    return txId;
}

bool IpcPendingCalls::Wait(uint32_t txId, const std::function<Clock::time_point()> &deadline, IpcReply &out)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_calls.find(txId);
    if (it == m_calls.end()) {
        return false;
    }
    std::shared_ptr<Entry> entry = it->second;
    bool done = false;
    for (;;) {
        Clock::time_point until = deadline();
        done = entry->cv.wait_until(lock, until, [&] { return entry->done; });
        if (done || deadline() <= Clock::now()) {
            break;
        }
    }
    m_calls.erase(txId);
    if (done) {
        out = std::move(entry->reply);
    }
    return done;
}

bool IpcPendingCalls::Complete(uint32_t txId, IpcReply &&reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(txId);
    if (it == m_calls.end() || it->second->done) {
        return false;
    }
    it->second->reply = std::move(reply);
    it->second->done = true;
    it->second->cv.notify_one();
    return true;
}

bool IpcPendingCalls::TryTake(uint32_t txId, IpcReply &out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(txId);
    if (it == m_calls.end() || !it->second->done) {
        return false;
    }
    out = std::move(it->second->reply);
    m_calls.erase(it);
    return true;
}

void IpcPendingCalls::Cancel(uint32_t txId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.erase(txId);
}

void IpcPendingCalls::FailAll(int32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_closedStatus = status;
    for (auto &call : m_calls) {
        if (!call.second->done) {
            call.second->reply = IpcReply {status, {}, {}};
            call.second->done = true;
            call.second->cv.notify_one();
        }
    }
}

size_t IpcPendingCalls::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

} // namespace OHOS
