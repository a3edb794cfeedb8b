// Indications on command: several keys in one message, and floods paced on a thread of their own
// so that the simulator keeps answering queries and control commands meanwhile.
#include "sim_indications.h"

#include <chrono>
#include <thread>

#include "sim_modem.h"

namespace KivModemSim {
namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;
// The message in FloodFromJson spells this limit out, so the two change together.
constexpr uint64_t FLOOD_MAX = 10000000;
constexpr size_t SEQ_LEN = 4;

} // namespace

// Appends to keys without clearing it; after a bad key the ones before it are still there.
bool KeysFromJson(const json &cmd, std::vector<uint64_t> &keys, std::string &error)
{
    if (!cmd.contains("keys") || !cmd.at("keys").is_array() || cmd.at("keys").empty()) {
        error = "needs \"keys\": a non-empty list of record keys";
        return false;
    }
    for (const auto &k : cmd.at("keys")) {
        uint64_t key = 0;
        if (!NumberFromJson(k, key)) {
            error = "invalid key in \"keys\"";
            return false;
        }
        keys.push_back(key);
    }
    return true;
}

namespace {
// An absent field is no error and leaves value alone, so what the caller put there is the default.
bool OptNumber(const json &cmd, const char *name, uint64_t max, uint64_t &value, std::string &error)
{
    if (!cmd.contains(name)) {
        return true;
    }
    if (!NumberFromJson(cmd.at(name), value) || value > max) {
        error = std::string("invalid \"") + name + "\"";
        return false;
    }
    return true;
}

// -1 makes BuildRecordsPayload keep the modemId of the records; a missing, unreadable or larger
// than 16-bit number gives it too.
int32_t ModemArg(const json &cmd)
{
    uint64_t modem = 0;
    if (!cmd.contains("modemId") || !NumberFromJson(cmd.at("modemId"), modem) || modem > 0xFFFF) {
        return -1;
    }
    return static_cast<int32_t>(modem);
}
} // namespace

bool FloodFromJson(const json &cmd, FloodSpec &flood, std::string &error)
{
    uint64_t count = 0;
    uint64_t rate = 0;
    uint64_t type = MSG_IND;
    uint64_t firstSeq = 0;
    // Values are read as 64-bit numbers and checked before they are narrowed; apart from keys,
    // flood is written once all checks have passed.
    if (!KeysFromJson(cmd, flood.keys, error) || !OptNumber(cmd, "rate", UINT32_MAX, rate, error) ||
        !OptNumber(cmd, "type", UINT32_MAX, type, error) || !OptNumber(cmd, "firstSeq", UINT32_MAX, firstSeq, error)) {
        return false;
    }
    if (!cmd.contains("count") || !NumberFromJson(cmd.at("count"), count) || count == 0 || count > FLOOD_MAX) {
        error = "needs \"count\" from 1 to 10000000";
        return false;
    }
    if (type != MSG_IND && type != MSG_IND_ALT) {
        error = "\"type\" is 9 or 10";
        return false;
    }
    flood.count = count;
    flood.ratePerSec = static_cast<uint32_t>(rate);
    flood.msgType = static_cast<uint32_t>(type);
    flood.modemId = ModemArg(cmd);
    flood.firstSeq = static_cast<uint32_t>(firstSeq);
    return true;
}

// Gathers the records of all keys before sending, so one unknown key means that nothing goes out.
bool SimModem::SendIndicationKeys(const std::vector<uint64_t> &keys, uint32_t msgType, int32_t modemId,
                                        std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordSpec> records;
    for (uint64_t key : keys) {
        auto it = m_scenario.records.find(key);
        if (it == m_scenario.records.end() || it->second.empty()) {
            error = "no records for key " + std::to_string(key);
            return false;
        }
        records.insert(records.end(), it->second.begin(), it->second.end());
    }
    if (!m_kernel.HasPeer()) {
        error = "no service connected";
        return false;
    }
    SendChrLocked(BuildChrMsg(msgType, 0, BuildRecordsPayload(records, modemId, SliceNow())));
    return true;
}

// Takes m_floodMutex before m_mutex and lets go of m_mutex before the join, because FloodLoop
// needs it for its messages.
bool SimModem::StartFlood(const FloodSpec &flood, std::string &error)
{
    std::lock_guard<std::mutex> floodLock(m_floodMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (uint64_t key : flood.keys) {
            auto it = m_scenario.records.find(key);
            if (it == m_scenario.records.end() || it->second.empty()) {
                error = "no records for key " + std::to_string(key);
                return false;
            }
        }
        if (!m_kernel.HasPeer()) {
            error = "no service connected";
            return false;
        }
    }
    if (m_floodRunning.load()) {
        error = "a flood is running";
        return false;
    }
    // A flood that ended by itself leaves its thread joinable, and assigning to a joinable
    // std::thread ends the process.
    if (m_floodThread.joinable()) {
        m_floodThread.join();
    }
    // Set before the thread exists: a stop flag left from the last flood would end the new one at
    // once.
    m_floodStop.store(false);
    m_floodSent.store(0);
    m_floodTotal.store(flood.count);
    m_floodRunning.store(true);
    m_floodThread = std::thread([this, flood]() { FloodLoop(flood); });
    return true;
}

void SimModem::FloodLoop(FloodSpec flood)
{
    auto start = Clock::now();
    for (uint64_t i = 0; i < flood.count && !m_floodStop.load(); ++i) {
        if (flood.ratePerSec > 0) {
            // Due times count from the start, so a late message does not shift the rest: at 200
            // per second message 50 is due after 250 ms.
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000ULL / flood.ratePerSec));
        }
        // Locked per message and after the sleep, which gives the loop and the commands their
        // turn.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_scenario.records.find(flood.keys[i % flood.keys.size()]);
        if (it == m_scenario.records.end() || it->second.empty()) {
            break; // replaced by a records command meanwhile
        }
        RecordSpec rec = it->second.front();
        // Sequence 258 is written as 02 01 00 00; a record shorter than four bytes gets just the
        // low ones, and the copy keeps the scenario unchanged.
        auto seq = static_cast<uint32_t>(flood.firstSeq + i);
        for (size_t b = 0; b < SEQ_LEN && b < rec.data.size(); ++b) {
            rec.data[b] = static_cast<uint8_t>(seq >> (8 * b));
        }
        SendChrLocked(BuildChrMsg(flood.msgType, 0, BuildRecordsPayload({rec}, flood.modemId, SliceNow())));
        m_floodSent.fetch_add(1);
    }
    m_floodRunning.store(false);
}

FloodStatus SimModem::GetFloodStatus() const
{
    return FloodStatus {m_floodRunning.load(), m_floodSent.load(), m_floodTotal.load()};
}

// Waits for the thread, so the caller must not hold m_mutex. The flag is looked at between
// messages: at 1 per second the wait can last about a second.
void SimModem::StopFlood()
{
    std::lock_guard<std::mutex> floodLock(m_floodMutex);
    m_floodStop.store(true);
    if (m_floodThread.joinable()) {
        m_floodThread.join();
    }
}

} // namespace KivModemSim
