#include "engine/utility/OutsideReaders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(__SANITIZE_THREAD__)
#define SALVOR_READER_TASKS 1
#endif

namespace {

#if SALVOR_READER_TASKS

// A reader task runs on memory it shares with the process, but with the
// thread-local storage of whichever thread made it, which may end first: its
// code uses no thread-local storage (no errno, no stack canary), calls into
// no library, and is not instrumented by the sanitizers (they keep their
// state per thread of the process).
#if defined(__clang__)
#define SALVOR_BARE __attribute__((no_sanitize("address", "undefined", "coverage"), no_stack_protector))
#else
#define SALVOR_BARE                                                                                                    \
    __attribute__((no_sanitize("address", "undefined"), no_sanitize_coverage, no_stack_protector))
#endif

SALVOR_BARE inline __attribute__((always_inline)) long Bare(long number, long a = 0, long b = 0, long c = 0,
                                                             long d = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory", "cc");
    return x0;
#endif
}

constexpr std::uint32_t kIdle = 0;
constexpr std::uint32_t kWork = 1;
constexpr std::uint32_t kEnd = 2;  // told to end: the process is ending
constexpr std::uint32_t kHold = 3; // told to hold the descriptors past the process's end
constexpr std::uint32_t kHeld = 4; // holding them: it ends once the process has

// Readers beyond this many (each holding a read that does not return) leave
// further requests queued until one is free.
constexpr int kMostReaders = 64;
constexpr std::size_t kReaderStack = 64 * 1024;

// What one reader task does: its fields are written by the process under the
// pool's lock while the task is idle, and read by the task once told.
struct Reader {
    std::uint32_t word = kIdle;  // kWork once a request is handed over; the task sets it back
    aiocb* request = nullptr;    // the read to make
    int task = 0;                // the task's id while it lives (the kernel clears it at its end)
    int process = 0;             // the process it reads for: it ends once that one has
    int last = 0;                // the id it was made with, to take its remains by
    void* stack = nullptr;
};

// Raised by every reader after each request it ends; waits are on it.
std::uint32_t g_ended = 0;
// Set as the process exits: a reader ends after the request it is making.
std::uint32_t g_ending = 0;

const char kName[16] = "salvor-reader";

SALVOR_BARE int ReaderMain(void* argument) {
    Reader* self = static_cast<Reader*>(argument);
    Bare(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kName));
    // Killed as the process ends while idle (its maker is a thread that
    // lives as long as the process), with the descriptors it shares; never
    // while reading or holding (the last close of a device whose read hangs
    // is to be made here, not by the process): then it ends on its own once
    // the read returns, or the process has gone.
    Bare(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (Bare(SYS_getppid) != self->process)
        Bare(SYS_exit, 0);
    for (;;) {
        const std::uint32_t word = __atomic_load_n(&self->word, __ATOMIC_ACQUIRE);
        if (word == kWork) {
            Bare(SYS_prctl, PR_SET_PDEATHSIG, 0);
            aiocb* r = self->request;
            long n = Bare(SYS_pread64, r->aio_fildes, reinterpret_cast<long>(r->aio_buf),
                          static_cast<long>(r->aio_nbytes), static_cast<long>(r->aio_offset));
            if (n == -ESPIPE) // a pipe, read as the system's requests read one
                n = Bare(SYS_read, r->aio_fildes, reinterpret_cast<long>(r->aio_buf), static_cast<long>(r->aio_nbytes));
            r->__return_value = n < 0 ? -1 : n;
            // The request may be freed once this is seen: not touched after.
            __atomic_store_n(&r->__error_code, n < 0 ? static_cast<int>(-n) : 0, __ATOMIC_RELEASE);
            __atomic_store_n(&self->word, kIdle, __ATOMIC_RELEASE);
            __atomic_add_fetch(&g_ended, 1, __ATOMIC_RELEASE);
            Bare(SYS_futex, reinterpret_cast<long>(&g_ended), FUTEX_WAKE_PRIVATE, INT_MAX);
            if (__atomic_load_n(&g_ending, __ATOMIC_ACQUIRE) != 0)
                Bare(SYS_exit, 0);
            Bare(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
            if (Bare(SYS_getppid) != self->process)
                Bare(SYS_exit, 0);
            continue;
        }
        if (word == kEnd)
            Bare(SYS_exit, 0);
        if (word == kHold) {
            Bare(SYS_prctl, PR_SET_PDEATHSIG, 0);
            __atomic_store_n(&self->word, kHeld, __ATOMIC_RELEASE);
            Bare(SYS_futex, reinterpret_cast<long>(&self->word), FUTEX_WAKE_PRIVATE, INT_MAX);
            continue;
        }
        struct timespec nap = {0, 200 * 1000 * 1000};
        Bare(SYS_futex, reinterpret_cast<long>(&self->word), FUTEX_WAIT_PRIVATE, word, reinterpret_cast<long>(&nap));
        // The process it read for has ended (its tasks were handed to
        // another parent): nothing is asked of this one any more.
        const std::uint32_t now = __atomic_load_n(&self->word, __ATOMIC_ACQUIRE);
        if (Bare(SYS_getppid) != self->process && (now == kIdle || now == kHeld))
            Bare(SYS_exit, 0);
    }
}

enum class Mode { Unknown, Tasks, System };

struct Pool {
    std::mutex lock;
    std::atomic<Mode> mode{Mode::Unknown}; // set under the lock, read without it
    Reader readers[kMostReaders];
    int made = 0;
    // Requests waiting for a free reader, in the order they came.
    std::deque<aiocb*> waiting;
    std::uint32_t waitingCount = 0; // read without the lock: whether to look
};

// Every reader is made by one thread that lives as long as the process, so
// that a reader's maker ends only with the process (a reader is killed when
// its maker ends).
struct Maker {
    std::mutex lock;
    std::condition_variable told;
    Reader* asked = nullptr;
    int answer = 0; // 1 made, -1 not made, 0 not yet
    int error = 0;
    bool running = false;
};

Maker& TheMaker() {
    static Maker* maker = new Maker; // never destroyed: its thread outlives every destructor
    return *maker;
}

Pool& ThePool();

// A child made by fork has none of the parent's reader tasks: it starts anew
// (the lock is held across the fork so the pool is whole in the child).
void BeforeFork() { ThePool().lock.lock(); }
void AfterForkParent() { ThePool().lock.unlock(); }
void AfterForkChild() {
    Pool& p = ThePool();
    if (p.mode == Mode::Tasks)
        for (Reader& r : p.readers) {
            // The parent's tasks: their stacks are this copy's memory to reuse.
            r.task = 0;
            r.last = 0;
            r.word = kIdle;
            r.request = nullptr;
        }
    p.made = 0;
    p.mode = Mode::Unknown;
    // The maker thread is not in the child, and its lock may have been held.
    new (&TheMaker()) Maker;
    p.waiting.clear();
    p.waitingCount = 0;
    p.lock.unlock();
}

// Never destroyed: reader tasks may still end requests while the process exits.
// Whether a thread of the process waits in the kernel now (a read that has
// not returned).
bool ThreadWaitsInTheKernel() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return true; // not known: held, as for a read out
    bool waits = false;
    while (const dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char stat[512];
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        stat[n] = '\0';
        // The state follows the name, which ends at the last ')'.
        const char* close = std::strrchr(stat, ')');
        if (close && close[1] == ' ' && close[2] == 'D')
            waits = true;
    }
    ::closedir(tasks);
    return waits;
}

// At the process's normal end its readers go with it, each once its read
// returns, so that the descriptors they share are closed as the process
// ends, not a moment later (a caller unmounting or detaching what it read
// right after). A read that does not return keeps its reader, and the
// descriptors, past the end; the process does not wait for it.
void EndReaders() {
    Pool& p = ThePool();
    {
        std::lock_guard guard(p.lock);
        __atomic_store_n(&g_ending, 1, __ATOMIC_RELEASE);
        for (int i = 0; i < p.made; ++i) {
            Reader& r = p.readers[i];
            std::uint32_t idle = kIdle;
            if (__atomic_load_n(&r.task, __ATOMIC_ACQUIRE) != 0 &&
                __atomic_compare_exchange_n(&r.word, &idle, kEnd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                ::syscall(SYS_futex, &r.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    // Idle readers end at once, those reading as soon as their read returns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (int i = 0; i < p.made; ++i) {
        Reader& r = p.readers[i];
        while (__atomic_load_n(&r.task, __ATOMIC_ACQUIRE) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (__atomic_load_n(&r.task, __ATOMIC_ACQUIRE) == 0 && r.last != 0)
            (void)::waitpid(r.last, nullptr, WNOHANG | __WCLONE); // its remains
    }
}

Pool& ThePool() {
    static Pool* pool = [] {
        auto* made = new Pool;
        ::pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
        std::atexit(EndReaders);
        return made;
    }();
    return *pool;
}

bool MakeNow(Reader& r);

void MakerLoop() {
    Maker& m = TheMaker();
    std::unique_lock guard(m.lock);
    for (;;) {
        m.told.wait(guard, [&m] { return m.asked != nullptr; });
        Reader* r = m.asked;
        m.asked = nullptr;
        const bool made = MakeNow(*r);
        m.error = made ? 0 : errno;
        m.answer = made ? 1 : -1;
        m.told.notify_all();
    }
}

// Makes the reader's task by the maker thread (started on first use).
bool Start(Reader& r) {
    Maker& m = TheMaker();
    std::unique_lock guard(m.lock);
    if (!m.running) {
        try {
            std::thread(MakerLoop).detach();
        } catch (const std::system_error&) {
            errno = EAGAIN;
            return false;
        }
        m.running = true;
    }
    m.told.wait(guard, [&m] { return m.asked == nullptr && m.answer == 0; });
    m.asked = &r;
    m.told.notify_all();
    m.told.wait(guard, [&m] { return m.answer != 0; });
    const bool made = m.answer > 0;
    errno = m.error;
    m.answer = 0;
    m.told.notify_all();
    return made;
}

bool MakeNow(Reader& r) {
    if (!r.stack) {
        void* stack = ::mmap(nullptr, kReaderStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED)
            return false;
        r.stack = stack;
    }
    if (r.task == 0 && r.last != 0) {
        // A task of this slot that ended (killed from outside): its remains are
        // taken before the slot is used again.
        (void)::waitpid(r.last, nullptr, WNOHANG | __WCLONE);
        r.last = 0;
    }
    r.word = kIdle;
    r.request = nullptr;
    r.process = static_cast<int>(::getpid());
    // Made with every signal blocked, which it keeps: the process's handlers
    // are not for it to run.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const int flags = CLONE_VM | CLONE_FILES | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    const int made = ::clone(ReaderMain, static_cast<char*>(r.stack) + kReaderStack, flags, &r, &r.task, nullptr,
                             &r.task);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (made <= 0) {
        r.task = 0;
        errno = error;
        return false;
    }
    r.last = made;
    return true;
}

// Hands the request to a free reader, making one when none is free; false
// when none can take it now.
bool HandOverLocked(Pool& p, aiocb* request) {
    for (int i = 0; i < p.made; ++i) {
        Reader& r = p.readers[i];
        if (__atomic_load_n(&r.task, __ATOMIC_ACQUIRE) == 0 && !Start(r))
            continue;
        if (__atomic_load_n(&r.word, __ATOMIC_ACQUIRE) != kIdle)
            continue;
        r.request = request;
        __atomic_store_n(&r.word, kWork, __ATOMIC_RELEASE);
        ::syscall(SYS_futex, &r.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        return true;
    }
    if (p.made < kMostReaders && Start(p.readers[p.made])) {
        ++p.made;
        return HandOverLocked(p, request);
    }
    return false;
}

void HandOverWaitingLocked(Pool& p) {
    while (!p.waiting.empty() && HandOverLocked(p, p.waiting.front())) {
        p.waiting.pop_front();
        __atomic_store_n(&p.waitingCount, static_cast<std::uint32_t>(p.waiting.size()), __ATOMIC_RELEASE);
    }
}

// Whether reader tasks are used, decided by the first read: they are when
// one can be made.
Mode ModeLocked(Pool& p) {
    if (p.mode == Mode::Unknown) {
        const bool made = Start(p.readers[0]);
        p.made = made ? 1 : 0;
        p.mode.store(made ? Mode::Tasks : Mode::System, std::memory_order_release);
    }
    return p.mode.load();
}

bool Live(const Pool& p) {
    for (int i = 0; i < p.made; ++i)
        if (__atomic_load_n(&p.readers[i].task, __ATOMIC_ACQUIRE) != 0)
            return true;
    return false;
}

Mode CurrentMode() { return ThePool().mode.load(std::memory_order_acquire); }

#endif

} // namespace

namespace outsidereads {

#if SALVOR_READER_TASKS

int Read(aiocb* request) {
    Pool& p = ThePool();
    {
        std::lock_guard guard(p.lock);
        if (ModeLocked(p) == Mode::Tasks) {
            request->__return_value = 0;
            __atomic_store_n(&request->__error_code, EINPROGRESS, __ATOMIC_RELEASE);
            HandOverWaitingLocked(p);
            if (p.waiting.empty() && HandOverLocked(p, request))
                return 0;
            if (!Live(p)) {
                errno = EAGAIN;
                return -1;
            }
            p.waiting.push_back(request);
            __atomic_store_n(&p.waitingCount, static_cast<std::uint32_t>(p.waiting.size()), __ATOMIC_RELEASE);
            return 0;
        }
    }
    return ::aio_read(request);
}

int Error(const aiocb* request) {
    if (CurrentMode() != Mode::Tasks)
        return ::aio_error(request);
    return __atomic_load_n(&request->__error_code, __ATOMIC_ACQUIRE);
}

ssize_t Return(aiocb* request) {
    if (CurrentMode() != Mode::Tasks)
        return ::aio_return(request);
    return __atomic_load_n(&request->__error_code, __ATOMIC_ACQUIRE) == EINPROGRESS ? -1 : request->__return_value;
}

int Suspend(const aiocb* const list[], int count, const timespec* timeout) {
    if (CurrentMode() != Mode::Tasks)
        return ::aio_suspend(list, count, timeout);
    Pool& p = ThePool();
    const auto deadline = std::chrono::steady_clock::now() +
                          (timeout ? std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec)
                                   : std::chrono::hours(24 * 365));
    for (;;) {
        const std::uint32_t seen = __atomic_load_n(&g_ended, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&p.waitingCount, __ATOMIC_ACQUIRE) != 0) {
            std::lock_guard guard(p.lock);
            HandOverWaitingLocked(p); // a reader may have come free
        }
        for (int i = 0; i < count; ++i)
            if (list[i] && __atomic_load_n(&list[i]->__error_code, __ATOMIC_ACQUIRE) != EINPROGRESS)
                return 0;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            errno = EAGAIN;
            return -1;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec nap{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::syscall(SYS_futex, &g_ended, FUTEX_WAIT_PRIVATE, seen, &nap, nullptr, 0);
    }
}

int Cancel(int descriptor, aiocb* request) {
    Pool& p = ThePool();
    {
        std::lock_guard guard(p.lock);
        if (p.mode != Mode::Tasks)
            return ::aio_cancel(descriptor, request);
        for (auto it = p.waiting.begin(); it != p.waiting.end(); ++it)
            if (*it == request) {
                p.waiting.erase(it);
                __atomic_store_n(&p.waitingCount, static_cast<std::uint32_t>(p.waiting.size()), __ATOMIC_RELEASE);
                request->__return_value = -1;
                __atomic_store_n(&request->__error_code, ECANCELED, __ATOMIC_RELEASE);
                return AIO_CANCELED;
            }
    }
    return __atomic_load_n(&request->__error_code, __ATOMIC_ACQUIRE) == EINPROGRESS ? AIO_NOTCANCELED : AIO_ALLDONE;
}

bool ReadsByTasks() {
    Pool& p = ThePool();
    std::lock_guard guard(p.lock);
    return ModeLocked(p) == Mode::Tasks;
}

bool HoldDescriptorsPastTheEnd() {
    Pool& p = ThePool();
    {
        std::lock_guard guard(p.lock);
        if (ModeLocked(p) != Mode::Tasks)
            return false;
        // Needed only while a read is out: a reader's, or one a thread of the
        // process makes itself (a library's), waiting in the kernel.
        bool reading = false;
        for (int i = 0; i < p.made; ++i)
            reading = reading || (__atomic_load_n(&p.readers[i].task, __ATOMIC_ACQUIRE) != 0 &&
                                  __atomic_load_n(&p.readers[i].word, __ATOMIC_ACQUIRE) == kWork);
        if (reading)
            return true; // the reader holds them, and is not killed with the process
        if (ThreadWaitsInTheKernel()) {
            // An idle reader (made where there is none) is told to hold them,
            // and answers before the process goes.
            Reader* holder = nullptr;
            for (int i = 0; i < p.made && !holder; ++i)
                if (__atomic_load_n(&p.readers[i].task, __ATOMIC_ACQUIRE) != 0 &&
                    __atomic_load_n(&p.readers[i].word, __ATOMIC_ACQUIRE) == kIdle)
                    holder = &p.readers[i];
            if (!holder && p.made < kMostReaders && Start(p.readers[p.made]))
                holder = &p.readers[p.made++];
            if (!holder)
                return false;
            std::uint32_t idle = kIdle;
            if (!__atomic_compare_exchange_n(&holder->word, &idle, kHold, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                return false;
            ::syscall(SYS_futex, &holder->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (__atomic_load_n(&holder->word, __ATOMIC_ACQUIRE) != kHeld && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return __atomic_load_n(&holder->word, __ATOMIC_ACQUIRE) == kHeld;
        }
    }
    // Nothing is out: the readers go now, and the process closes what it holds.
    EndReaders();
    return false;
}

int LiveReaders() {
    Pool& p = ThePool();
    std::lock_guard guard(p.lock);
    int live = 0;
    for (int i = 0; i < p.made; ++i)
        live += __atomic_load_n(&p.readers[i].task, __ATOMIC_ACQUIRE) != 0;
    return live;
}

#else

int Read(aiocb* request) { return ::aio_read(request); }
int Error(const aiocb* request) { return ::aio_error(request); }
ssize_t Return(aiocb* request) { return ::aio_return(request); }
int Suspend(const aiocb* const list[], int count, const timespec* timeout) {
    return ::aio_suspend(list, count, timeout);
}
int Cancel(int descriptor, aiocb* request) { return ::aio_cancel(descriptor, request); }
bool ReadsByTasks() { return false; }
bool HoldDescriptorsPastTheEnd() { return false; }
int LiveReaders() { return 0; }

#endif

} // namespace outsidereads
