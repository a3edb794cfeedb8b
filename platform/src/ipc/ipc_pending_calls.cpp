/*
 * Matches replies to the calls waiting for them. Begin files an entry in m_calls under a new id,
 * Complete fills it when the reply arrives, and Wait or TryTake hands the reply over and returns
 * the entry to m_free. One mutex guards all of this, while each entry has its own condition
 * variable, so a reply wakes just its own caller. m_entries owns the entries by pointer, so their
 * addresses hold when that vector grows.
 */
#include "ipc_pending_calls.h"

#include <algorithm>
#include <new>

#include "ipc_types.h"

namespace OHOS {

uint32_t IpcPendingCalls::Begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        return 0;
    }
    if (m_free.empty()) {
        std::unique_ptr<Entry> made(new (std::nothrow) Entry());
        if (made == nullptr) {
            return 0;
        }
        m_free.push_back(made.get());
        m_entries.push_back(std::move(made));
    }
    Entry *entry = m_free.back();
    // With m_nextTxId at 4294967295, that id is used and the counter wraps to 0; the next call
    // draws 0, skips it and takes 1, unless 1 is still waiting.
    uint32_t txId = m_nextTxId++;
    // Ids wrap; 0 means "none" and an id still waiting is skipped.
    while (txId == 0 || Find(txId) != nullptr) {
        txId = m_nextTxId++;
    }
    m_free.pop_back();
    entry->txId = txId;
    entry->done = false;
    entry->status = 0;
    m_calls.push_back(entry);
    return txId;
}

IpcPendingCalls::Entry *IpcPendingCalls::Find(uint32_t txId)
{
    for (Entry *entry : m_calls) {
        if (entry->txId == txId) {
            return entry;
        }
    }
    return nullptr;
}

void IpcPendingCalls::Forget(Entry *entry)
{
    // The order of m_calls carries no meaning, so the last entry fills the gap and nothing is
    // shifted.
    auto it = std::find(m_calls.begin(), m_calls.end(), entry);
    if (it != m_calls.end()) {
        *it = m_calls.back();
        m_calls.pop_back();
    }
    entry->txId = 0;
    entry->bytes.clear();
    entry->objects.clear();
    m_free.push_back(entry);
}

void IpcPendingCalls::Deliver(Entry &entry, int32_t &status, MessageParcel &reply)
{
    status = entry.status;
    // A reply with neither bytes nor objects leaves the caller's parcel untouched; only the status
    // is passed on.
    if (!entry.bytes.empty() || !entry.objects.empty()) {
        if (!reply.SetContents(entry.bytes.data(), entry.bytes.size(), std::move(entry.objects))) {
            status = IPC_ERR_INVALID_DATA;
        }
    }
}

bool IpcPendingCalls::Wait(uint32_t txId, const std::function<Clock::time_point()> &deadline, int32_t &status,
                           MessageParcel &reply)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Entry *entry = Find(txId);
    if (entry == nullptr) {
        return false;
    }
    bool done = false;
    for (;;) {
        // deadline runs with m_mutex held, so it must not call back into this object. If it first
        // answers 5 s and, once that has passed, 8 s, the wait goes on for 3 s more; if it still
        // answers 5 s, the call has timed out.
        Clock::time_point until = deadline();
        done = entry->cv.wait_until(lock, until, [entry] { return entry->done; });
        if (done || deadline() <= Clock::now()) {
            break;
        }
    }
    if (done) {
        Deliver(*entry, status, reply);
    }
    Forget(entry);
    return done;
}

bool IpcPendingCalls::Complete(uint32_t txId, int32_t status, const uint8_t *bytes, size_t size,
                               std::vector<sptr<IRemoteObject>> objects)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry *entry = Find(txId);
    // A second reply to the same id finds done set and is dropped, so the first one stays as it
    // was for its caller.
    if (entry == nullptr || entry->done) {
        return false;
    }
    entry->status = status;
    entry->bytes.assign(bytes, bytes + size);
    entry->objects = std::move(objects);
    entry->done = true;
    entry->cv.notify_one();
    return true;
}

bool IpcPendingCalls::TryTake(uint32_t txId, int32_t &status, MessageParcel &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry *entry = Find(txId);
    if (entry == nullptr || !entry->done) {
        return false;
    }
    Deliver(*entry, status, reply);
    Forget(entry);
    return true;
}

void IpcPendingCalls::Cancel(uint32_t txId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry *entry = Find(txId);
    if (entry != nullptr) {
        Forget(entry);
    }
}

void IpcPendingCalls::FailAll(int32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    for (Entry *entry : m_calls) {
        // Replies that came before the close keep their status and contents, and their callers can
        // still collect them.
        if (!entry->done) {
            entry->status = status;
            entry->bytes.clear();
            entry->objects.clear();
            entry->done = true;
            entry->cv.notify_one();
        }
    }
}

size_t IpcPendingCalls::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

} // namespace OHOS
