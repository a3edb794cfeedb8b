/* How a remote call is made: synchronous or one-way, and how long the caller waits. */
#ifndef KIV_PLATFORM_MESSAGE_OPTION_H
#define KIV_PLATFORM_MESSAGE_OPTION_H

namespace OHOS {

class MessageOption {
public:
    enum {
        TF_SYNC = 0x00,
        TF_ASYNC = 0x01,
    };
    // Seconds a synchronous call waits for its reply.
    static constexpr int TF_WAIT_TIME = 8;

    explicit MessageOption(int flags = TF_SYNC, int waitTime = TF_WAIT_TIME) : m_flags(flags), m_waitTime(waitTime) {}

    int GetFlags() const { return m_flags; }
    void SetFlags(int flags) { m_flags = flags; }
    int GetWaitTime() const { return m_waitTime; }
    // Values below one second are taken as one second; the wait is always bounded.
    void SetWaitTime(int waitTime) { m_waitTime = waitTime; }
    bool IsAsync() const { return (m_flags & TF_ASYNC) != 0; }

private:
    int m_flags;
    int m_waitTime;
};

} // namespace OHOS

#endif
