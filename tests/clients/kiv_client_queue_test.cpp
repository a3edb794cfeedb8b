// Deliveries through each client's own queue: order per client, no client waiting on another,
// a full queue, and removal while a delivery runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/kiv_client_queue.h"
#include "clients/kiv_service_manager.h"
#include "engine/kiv_server.h"
#include "log_capture.h"
#include "v1_0/ikiv_callback.h"

using ZeKivService::KivClientQueue;
using ZeKivService::KivServiceManager;

namespace {
// Sends confirmations, broadcasts and AMC reports through KivServiceManager and checks what each
// client's callback receives and in what order. A send returns once the message is queued, so
// tests wait for a count before they compare. GatedCallback is the receiving end: closed, it holds
// a delivery inside the callback, so that a test can build up a backlog, act on it and then open
// the gate. Numbered writes a sequence number into a record and Range gives the expected run of
// numbers. The manager is a singleton and is reset before and after each test.
constexpr auto LIMIT = std::chrono::seconds(5);

// Records the sequence number (payload bytes 0..3 of the record) of every message; while closed,
// its callback waits at the gate.
class GatedCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    explicit GatedCallback(bool open = true) : m_open(open) {}
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msg, uint32_t len) override { return Seen(msg, len); }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msg, uint32_t len) override { return Seen(msg, len); }
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> Packs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packs;
    }
    void Open()
    {
        // The flag changes under the mutex; otherwise a callback that had just found it false
        // could miss the wake-up and sleep on.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Entry is counted before the gate, so this returns while a delivery is still held. After it,
    // that message no longer takes up a place in the queue.
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, LIMIT, [this] { return m_entered > 0; });
    }
    // Counts messages that have passed the gate, and is content with more than asked for; a test
    // that must exclude extras compares the whole list afterwards.
    bool WaitCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, LIMIT, [&] { return m_seq.size() >= count; });
    }
    std::vector<uint32_t> Seq()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seq;
    }
    // Optional flag owned by the test, which must outlive the deliveries. It is set before the
    // first send because a delivery reads it without further arrangement.
    std::atomic<bool> *returnedFlag = nullptr;
    std::atomic<bool> sawReturned {false};

private:
    // Waiting at the gate releases the mutex, so a test can read the lists while a delivery is
    // held. One condition variable serves the gate and both waits, hence notify_all each time. The
    // number is recorded only after the gate, so a held message counts as entered but not as
    // received.
    int32_t Seen(const std::vector<uint8_t> &msg, uint32_t len)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_open; });
        // Read after the gate: finding the flag set here means that the removal returned while
        // this delivery was still running.
        if (returnedFlag != nullptr && returnedFlag->load()) {
            sawReturned = true;
        }
        uint32_t seq = 0;
        // The record follows a 12-byte head, so its number is in bytes 12 to 15, low byte first. A
        // message too short for it is recorded as 0.
        if (msg.size() >= 16) {
            seq = static_cast<uint32_t>(msg[12]) | (static_cast<uint32_t>(msg[13]) << 8) |
                  (static_cast<uint32_t>(msg[14]) << 16) | (static_cast<uint32_t>(msg[15]) << 24);
        }
        m_seq.push_back(seq);
        m_packs.push_back({msg, len});
        m_cv.notify_all();
        return 0;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open;
    int m_entered = 0;
    std::vector<uint32_t> m_seq;
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> m_packs;
};

// The size must be at least 4, since the number is written without a check. 258 becomes 2, 1, 0,
// 0.
std::vector<uint8_t> Numbered(uint32_t seq, size_t size)
{
    std::vector<uint8_t> rec(size, 0);
    for (int i = 0; i < 4; ++i) {
        rec[i] = static_cast<uint8_t>(seq >> (8 * i));
    }
    return rec;
}

// The end is excluded: Range(0, 3) is 0, 1, 2, and equal bounds give an empty list.
std::vector<uint32_t> Range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) {
        out.push_back(i);
    }
    return out;
}

class ClientQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        Mgr().ResetState();
        ZeKivService::KivServer::GetInstance().SetClientSink(&Mgr());
    }
    void TearDown() override { Mgr().ResetState(); }
    static KivServiceManager &Mgr() { return KivServiceManager::GetInstance(); }
    // The returned pointer shares ownership, so the test can still read the callback's lists after
    // the client is removed. The default filter suits confirmations and the 0x1006 broadcasts; the
    // AMC test passes 5.
    OHOS::sptr<GatedCallback> Add(uint32_t id, bool open = true, uint32_t funcFilter = 1)
    {
        OHOS::sptr<GatedCallback> cb(new GatedCallback(open));
        EXPECT_TRUE(Mgr().AddClient(id, funcFilter, cb, nullptr));
        return cb;
    }
    KivPlatform::LogCapture m_logs;
};

// Broadcasts carry 0 to 999 and reach both clients; confirmations carry 1000 to 1999 and reach
// client 2 alone. How the two threads mix at client 2 is open, so its list is split by number and
// order is checked within each half.
TEST_F(ClientQueue, EachClientGetsItsMessagesInOrder)
{
    constexpr uint32_t COUNT = 1000;
    OHOS::sptr<GatedCallback> one = Add(1);
    OHOS::sptr<GatedCallback> two = Add(2);
    // Broadcasts and confirmations from two threads, as the report and timeout threads send.
    std::thread ind([&] {
        for (uint32_t i = 0; i < COUNT; ++i) {
            std::vector<uint8_t> rec = Numbered(i, 20);
            EXPECT_TRUE(Mgr().SendIndMsg(0x1006, 1, rec.data(), 20, ""));
        }
    });
    for (uint32_t i = 0; i < COUNT; ++i) {
        std::vector<uint8_t> rec = Numbered(COUNT + i, 12);
        EXPECT_TRUE(Mgr().SendCnfMsg(2, 0x1004, rec.data(), 12, ""));
    }
    ind.join();
    ASSERT_TRUE(one->WaitCount(COUNT));
    ASSERT_TRUE(two->WaitCount(2 * COUNT));
    EXPECT_EQ(one->Seq(), Range(0, COUNT));
    std::vector<uint32_t> inds;
    std::vector<uint32_t> cnfs;
    for (uint32_t seq : two->Seq()) {
        (seq < COUNT ? inds : cnfs).push_back(seq);
    }
    EXPECT_EQ(inds, Range(0, COUNT));
    EXPECT_EQ(cnfs, Range(COUNT, 2 * COUNT));
}

TEST_F(ClientQueue, ClientInsideItsCallbackDelaysNobodyElse)
{
    OHOS::sptr<GatedCallback> slow = Add(1, false);
    OHOS::sptr<GatedCallback> other = Add(2);
    for (uint32_t i = 0; i < 100; ++i) {
        // The record is gone at the end of each round while its message may still wait behind the
        // closed gate, so the queue needs bytes of its own.
        std::vector<uint8_t> rec = Numbered(i, 20);
        EXPECT_TRUE(Mgr().SendIndMsg(0x1006, 1, rec.data(), 20, ""));
    }
    ASSERT_TRUE(slow->WaitEntered());
    ASSERT_TRUE(other->WaitCount(100));
    EXPECT_EQ(other->Seq(), Range(0, 100));
    // One message is inside the callback and 99 wait behind it, yet the other client has received
    // all 100.
    EXPECT_TRUE(slow->Seq().empty());
    slow->Open();
    ASSERT_TRUE(slow->WaitCount(100));
    EXPECT_EQ(slow->Seq(), Range(0, 100));
}

TEST_F(ClientQueue, FullQueueMarksTheClientStuckWithOneWarning)
{
    OHOS::sptr<GatedCallback> stuck = Add(1, false);
    OHOS::sptr<GatedCallback> other = Add(2);
    std::vector<uint8_t> rec = Numbered(7, 12);
    ASSERT_TRUE(Mgr().SendCnfMsg(1, 0x1004, rec.data(), 12, ""));
    // The first message must have left the queue before the filling starts; if it still held a
    // place, the last send of the loop would be refused.
    ASSERT_TRUE(stuck->WaitEntered());
    // One running, CAPACITY waiting: all queued.
    for (size_t i = 0; i < KivClientQueue::CAPACITY; ++i) {
        ASSERT_TRUE(Mgr().SendCnfMsg(1, 0x1004, rec.data(), 12, "")) << i;
    }
    EXPECT_EQ(m_logs.Count("client stuck"), 0u);
    // The next one is refused at once and gives the client up; later ones are refused quietly.
    EXPECT_FALSE(Mgr().SendCnfMsg(1, 0x1004, rec.data(), 12, ""));
    EXPECT_TRUE(m_logs.Contains("client stuck, clientId: 1, " + std::to_string(KivClientQueue::CAPACITY) +
                                    " messages waiting, msgId: 0x1004 not queued, client given up",
                                LOG_WARN))
        << m_logs.Dump();
    EXPECT_FALSE(Mgr().SendCnfMsg(1, 0x1004, rec.data(), 12, ""));
    std::vector<uint8_t> ind = Numbered(9, 20);
    // A broadcast succeeds although one receiver has been given up, and it does not repeat the
    // warning for that client.
    EXPECT_TRUE(Mgr().SendIndMsg(0x1006, 1, ind.data(), 20, ""));
    EXPECT_EQ(m_logs.Count("client stuck"), 1u);
    // The others are served as before; the stuck one gets only the delivery that was running.
    ASSERT_TRUE(other->WaitCount(1));
    EXPECT_EQ(other->Seq(), (std::vector<uint32_t> {9}));
    stuck->Open();
    EXPECT_TRUE(Mgr().WaitDeliveriesDone(5000));
    // Only the delivery held at the gate is finished. The CAPACITY messages behind it carry the
    // same number 7, so any that were delivered would lengthen the list.
    EXPECT_EQ(stuck->Seq(), (std::vector<uint32_t> {7}));
}

TEST_F(ClientQueue, RemovalDropsWhatWaitsAndWaitsForTheRunningDelivery)
{
    std::atomic<bool> returned {false};
    OHOS::sptr<GatedCallback> slow = Add(1, false);
    slow->returnedFlag = &returned;
    for (uint32_t i = 0; i < 10; ++i) {
        std::vector<uint8_t> rec = Numbered(i, 12);
        ASSERT_TRUE(Mgr().SendCnfMsg(1, 0x1004, rec.data(), 12, ""));
    }
    ASSERT_TRUE(slow->WaitEntered());
    // Removal blocks until the running delivery ends, and that one is held at the gate. Called on
    // the test's own thread it would keep Open from being reached.
    std::thread removal([&] {
        EXPECT_TRUE(Mgr().DeleteClient(1, false));
        returned = true;
    });
    // Once the entry is gone the removal has dropped what waits; then the running delivery ends.
    uint32_t funcFilter = 0;
    uint32_t dataFormat = 0;
    // Polls for up to 500 times 10 ms. Opening the gate earlier could let waiting messages through
    // before the removal drops them, and the list would hold more than the first.
    for (int i = 0; i < 500 && Mgr().GetClientInfo(1, funcFilter, dataFormat); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    slow->Open();
    removal.join();
    // The running delivery ended before the removal returned; the nine waiting were dropped.
    EXPECT_FALSE(slow->sawReturned.load());
    EXPECT_EQ(slow->Seq(), (std::vector<uint32_t> {0}));
    std::vector<uint8_t> rec = Numbered(99, 12);
    EXPECT_FALSE(Mgr().SendCnfMsg(1, 0x1004, rec.data(), 12, ""));
}
// Each AMC read is its own pack, also when reports wait behind a running delivery: a client sees
// the pack boundaries of the port's reads.
TEST_F(ClientQueue, AmcReportsWaitingBehindADeliveryKeepTheirPacks)
{
    OHOS::sptr<GatedCallback> cb = Add(1, false, 5);
    auto amc = [](uint8_t fill, uint32_t length) {
        std::vector<uint8_t> data(length, fill);
        EXPECT_TRUE(Mgr().SendAmcMsg(data.data(), length));
    };
    amc(0xA0, 10);
    // The first report is now inside the callback, so those that follow have to wait, where they
    // could be merged.
    ASSERT_TRUE(cb->WaitEntered());
    amc(0xA1, 100);
    amc(0xA2, 100);
    amc(0xA3, 100);
    std::vector<uint8_t> cnf = Numbered(5, 12);
    // Placed between reports, so the test also shows that a confirmation keeps its turn among
    // them.
    ASSERT_TRUE(Mgr().SendCnfMsg(1, 0x1004, cnf.data(), 12, ""));
    amc(0xA4, 100);
    amc(0xA5, 8000);
    amc(0xA6, 200);
    cb->Open();
    // Seven reports and one confirmation. Merged reports would leave the count short and split
    // ones would exceed it, which the exact size check below catches.
    ASSERT_TRUE(cb->WaitCount(8));
    EXPECT_TRUE(Mgr().WaitDeliveriesDone(5000));
    struct Want {
        uint16_t msgId;
        std::vector<std::pair<uint8_t, uint32_t>> runs; // data bytes as (fill, count)
    };
    const Want wants[] = {
        {0x1101, {{0xA0, 10}}},   {0x1101, {{0xA1, 100}}}, {0x1101, {{0xA2, 100}}},
        {0x1101, {{0xA3, 100}}},  {0x1004, {}},            {0x1101, {{0xA4, 100}}},
        {0x1101, {{0xA5, 8000}}}, {0x1101, {{0xA6, 200}}},
    };
    auto packs = cb->Packs();
    ASSERT_EQ(packs.size(), 8u);
    for (size_t i = 0; i < packs.size(); ++i) {
        const auto &pack = packs[i].first;
        ASSERT_GE(pack.size(), 12u) << i;
        // The id is in bytes 4 and 5, low byte first: 0x01, 0x11 reads as 0x1101. The confirmation
        // is checked by its id alone.
        EXPECT_EQ(static_cast<uint16_t>(pack[4] | (pack[5] << 8)), wants[i].msgId) << i;
        if (wants[i].msgId != 0x1101) {
            continue;
        }
        std::vector<uint8_t> data;
        for (const auto &run : wants[i].runs) {
            data.insert(data.end(), run.second, run.first);
        }
        // The 12-byte head of a report: four bytes of 0x9F, the id, two zeros, then the data
        // length in four bytes, low byte first. For 8000 these are 0x40, 0x1F, 0, 0.
        std::vector<uint8_t> head = {0x9F, 0x9F, 0x9F, 0x9F, 0x01, 0x11, 0, 0};
        uint32_t n = static_cast<uint32_t>(data.size());
        for (int b = 0; b < 4; ++b) {
            head.push_back(static_cast<uint8_t>(n >> (8 * b)));
        }
        head.insert(head.end(), data.begin(), data.end());
        EXPECT_EQ(pack, head) << i;
        // The length handed to the callback counts the data alone: the 10-byte report arrives as a
        // 22-byte pack with length 10.
        EXPECT_EQ(packs[i].second, n) << i;
    }
}
} // namespace
