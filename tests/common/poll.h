// The bounded poll of the tests: a condition checked until it holds or time runs out.
#ifndef KIV_TESTS_COMMON_POLL_H
#define KIV_TESTS_COMMON_POLL_H

#include <chrono>
#include <functional>
#include <thread>

namespace KivTestProcess {

// Calls done every stepMs until it answers true; false (after one last check) past timeoutSec.
inline bool PollUntil(double timeoutSec, const std::function<bool()> &done, int stepMs = 5)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

} // namespace KivTestProcess

#endif
