// Threads of this process left in the kernel by reads of a device that does
// not answer (a listing reads every disk of the machine, another run's disk
// whose reads it holds among them).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace salvor::test {

inline std::set<std::string> ThreadsInKernelWait() {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The state follows the name, which ends at the last ')'.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D')
            found.insert(task.path().filename());
    }
    return found;
}

// Whether a thread has stayed in an uninterruptible wait over two looks a
// moment apart.
inline bool ThreadBlockedInTheKernel() {
    const std::set<std::string> first = ThreadsInKernelWait();
    if (first.empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::set<std::string> second = ThreadsInKernelWait();
    return std::any_of(first.begin(), first.end(), [&](const std::string& tid) { return second.count(tid) != 0; });
}

// The end of a test program. The leak check at exit stops every thread first
// and would wait for one in such a read as long as the read hangs, so a
// program holding one leaves without it (the kernel ends a thread in that
// wait); otherwise it returns for the normal exit.
inline void LeaveIfAThreadIsBlockedInTheKernel(int status) {
    if (!ThreadBlockedInTheKernel()) return;
    std::fprintf(stderr, "a thread is still blocked in a device read: leaving without the leak check\n");
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace salvor::test
