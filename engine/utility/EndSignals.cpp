/*
 * Catches the end signals with a handler that only records the first signal and writes a byte to a
 * non-blocking pipe, which the program reads to stop its work at a safe point. When it ends,
 * LetGoOfDescriptors releases the descriptors and EndBySignal puts back the default action and
 * raises the signal again.
 */
#include "engine/utility/EndSignals.h"

#include "engine/utility/OutsideReaders.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>
#include <pthread.h>
#include <unistd.h>

namespace {
int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};

void OnEndSignal(int number) {
    // Async-signal-safe only: the number kept, one byte into the pipe, errno kept.
    const int saved = errno;
    int none = 0;
    // Swaps only from 0, so the first signal is kept; later ones still write their byte.
    g_received.compare_exchange_strong(none, number);
    const unsigned char byte = static_cast<unsigned char>(number);
    // The pipe is non-blocking, so when it is full the byte is dropped rather than the handler
    // blocking.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
} // namespace

void CatchEndSignals() {
    static const bool installed = [] {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::perror("signal pipe");
            g_pipe[0] = g_pipe[1] = -1;
        }
        struct sigaction sa {};
        sa.sa_handler = OnEndSignal;
        sigemptyset(&sa.sa_mask);
        // Calls interrupted by these signals restart rather than failing with EINTR.
        sa.sa_flags = SA_RESTART;
        for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &sa, nullptr);
        return true;
    }();
    (void)installed;
}

int EndSignalsReadFd() { return g_pipe[0]; }

int ReceivedEndSignal() { return g_received.load(); }

void LetGoOfDescriptors() {
    std::fflush(nullptr);
    // While a reader task holds descriptors past the end, block devices stay open and every other
    // descriptor above 2 is closed.
    if (outsidereads::HoldDescriptorsPastTheEnd()) {
        std::vector<int> open;
        if (DIR* listed = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(listed);
            while (const dirent* e = ::readdir(listed))
                if (const int fd = std::atoi(e->d_name); fd > 2 && fd != own)
                    open.push_back(fd);
            ::closedir(listed);
            for (const int fd : open) {
                struct stat st {};
                if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
                    ::close(fd);
            }
        } else {
            ::close_range(3, ~0U, 0);
        }
    } else {
        ::close_range(3, ~0U, 0);
    }
    // Descriptors 0–2 stay open but now point at /dev/null, so whatever they were connected to is
    // let go.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null, fd);
        // If 0–2 were closed, open returned one of them, and that one is kept.
        if (null > 2)
            ::close(null);
    }
}

void EndBySignal(int number) {
    LetGoOfDescriptors();
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    ::sigaction(number, &dflt, nullptr);
    sigset_t unblock;
    // Unblocked so that raise delivers the signal at once, even if this thread had it blocked.
    sigemptyset(&unblock);
    sigaddset(&unblock, number);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(number);
    ::_exit(128 + number); // not reached: the default action ends the process
}
