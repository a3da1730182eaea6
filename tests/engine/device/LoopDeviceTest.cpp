// Real block devices: loop devices over image files. These need root (to
// attach loop devices) and are skipped, saying so, without it.
#include "engine/device/StorageDevices.h"
#include "engine/include/DeviceAgain.h"
#include "engine/include/DeviceGone.h"
#include "engine/utility/AsyncRead.h"
#include "engine/utility/EndSignals.h"
#include "engine/utility/OutsideReaders.h"
#include "tests/support/FailingFile.h"
#include "tests/support/engine_helpers.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace salvor::test;

// While it lives the process has no descriptor left to open: its limit
// lowered to the highest one open, every lower number taken.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        int highest = 2;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (const dirent* e = ::readdir(d))
                highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit lowered = m_old;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(0)) >= 0;) m_taken.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (const int fd : m_taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

private:
    rlimit m_old{};
    std::vector<int> m_taken;
};

class LoopDevice : public ::testing::TestWithParam<unsigned> {};

TEST_P(LoopDevice, AnswersSectorSizeAndCountInItsOwnSectors) {
    SALVOR_REQUIRE_LOOP_DEVICES();
    const unsigned ss = GetParam();
    const unsigned long long total = (4u << 20) / ss;
    TempDir dir;
    ASSERT_TRUE(WriteStampedImage(dir.file("img"), total, ss));
    const LoopAttachment l(dir.file("img"), ss == 512 ? "" : "--sector-size 4096");
    if (l.path().empty()) GTEST_SKIP() << "losetup could not attach a loop device: " << l.error();
    std::unique_ptr<IStorageDevice> disk(CreateDiskDevice(l.path().c_str()));
    ASSERT_EQ(disk->Open(nullptr), 1) << l.path();
    EXPECT_EQ(disk->GetSectorSize(), ss);
    EXPECT_EQ(disk->GetTotalSectors(), total);
    std::vector<unsigned char> buf(4 * ss);
    ASSERT_EQ(disk->ReadSector(buf.data(), total - 4, 4), 1);
    EXPECT_EQ(Stamps(buf.data(), 4, ss), Sectors(total - 4, 4));
    EXPECT_EQ(disk->ReadSector(buf.data(), total, 1), 0) << "past the end of a block device nothing is read";
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LoopDevice, ::testing::Values(512u, 4096u));

// Reads that fail on a device that still answers (past its end, pieces the
// system refuses) leave it readable; its image cut to nothing and its size
// read again, as a card reader that lost its card, it is gone: so are the
// windows on it, and its next reads fail at once. An image file cut the same
// way is only shorter.
TEST(LoopDeviceGone, OnlyADeviceThatAnswersNowhereIsGone) {
    SALVOR_REQUIRE_LOOP_DEVICES();
    const unsigned long long total = (4u << 20) / 512;
    TempDir dir;
    ASSERT_TRUE(WriteStampedImage(dir.file("img"), total, 512));
    ASSERT_TRUE(WriteStampedImage(dir.file("file"), total, 512));
    const LoopAttachment l(dir.file("img"), "-r");
    if (l.path().empty()) GTEST_SKIP() << "losetup could not attach a loop device: " << l.error();
    std::unique_ptr<IStorageDevice> disk(CreateDiskDevice(l.path().c_str()));
    ASSERT_EQ(disk->Open(nullptr), 1) << l.path();
    std::unique_ptr<IStorageDevice> window(CreatePartitionDevice(disk.get(), 8, 64));
    std::vector<unsigned char> buf(4 * 512);
    EXPECT_EQ(disk->ReadSector(buf.data(), total, 1), 0);
    asyncread::SetFaultHook([](long long, long long) { return true; });
    EXPECT_EQ(disk->ReadSector(buf.data(), 8, 4), 0);
    asyncread::SetFaultHook(nullptr);
    EXPECT_FALSE(DeviceGone(disk.get()));
    ASSERT_EQ(disk->ReadSector(buf.data(), 8, 4), 1);
    EXPECT_EQ(Stamps(buf.data(), 4, 512), Sectors(8, 4));

    ASSERT_EQ(::truncate(dir.file("img").c_str(), 0), 0);
    ASSERT_EQ(RunCommand("losetup -c '" + l.path() + "'"), 0);
    EXPECT_EQ(disk->ReadSector(buf.data(), 8, 4), 0);
    EXPECT_TRUE(DeviceGone(disk.get()));
    EXPECT_TRUE(DeviceGone(window.get()));
    EXPECT_EQ(window->ReadSector(buf.data(), 0, 1), 0);

    std::unique_ptr<IStorageDevice> image(CreateEdiDeviceImp(dir.file("file").c_str()));
    ASSERT_EQ(image->Open(nullptr), 1);
    ASSERT_EQ(::truncate(dir.file("file").c_str(), 0), 0);
    EXPECT_EQ(image->ReadSector(buf.data(), 8, 4), 0);
    EXPECT_FALSE(DeviceGone(image.get()));
}

// A failing disk: a loop device over a file that answers EIO on bad ranges
// (a weak first block, a bad last block, a bad MiB) or, while a flag file
// exists, everywhere (a bus reset), or holds every read unanswered (a hung
// bus). Only the system's word or a long silence make it gone, a read held
// unanswered counting as one that failed; a shrunk device is read below its
// new size.
TEST(LoopDeviceGone, AFailingDiskIsGoneOnlyByTheSystemsWordOrALongSilence) {
    SALVOR_REQUIRE_LOOP_DEVICES();
    using Clock = std::chrono::steady_clock;
    const unsigned long long total = (8u << 20) / 512;
    const unsigned long long mib = 2048, badMib = 2 * mib; // sectors
    struct Row {
        const char* shape;
        bool silentFirst;  // the flag file is there before the first read
        int silentFor;     // ms until it goes; -1 never
        bool removeNode;   // the test's own node of the device is deleted
        bool otherNode;    // ... or made again naming another device
        int shrink;        // the image (not failing) cut to half, size read again (2: the device closed then)
        bool held;         // every read held unanswered (the flag file is the hold's)
        bool gone;
        int givenUpAt = -1; // ms until the reader gives its reads up (a scan stopped); -1 never
        bool into = false;  // read straight into a read-routine buffer (the read-ahead's way)
        // Only the first read's block held, the rest answering (the loop
        // device reads with direct I/O, so a held read holds no other), and
        // held past the silence allowed: the device answered just before, and
        // the one probe made once the silence has passed finds it answering.
        bool heldHere = false;
        // The file system's server stopped (SIGSTOP) before the first read:
        // no read returns, and nothing else sent to it is answered.
        bool serverStopped = false;
        // The process has no descriptor left while the read is made and
        // judged: a probe that cannot open one of its own still asks the
        // device, never takes that for an answer.
        bool noDescriptors = false;
    } rows[] = {
        {"bad first and last blocks, a bad MiB", false, 0, false, false, false, false, false},
        {"every read failing for 2 s, then answering", true, 2000, false, false, false, false, false},
        {"every read failing for 2 s, then answering, read into a buffer", true, 2000, false, false, false, false, false, -1, true},
        {"answering nowhere past the limit", true, -1, false, false, false, false, true},
        {"its node removed", true, -1, true, false, false, false, true},
        {"its node naming another device", true, -1, false, true, false, false, true},
        {"shrunk to half", false, 0, false, false, true, false, true},
        {"shrunk to half while closed", false, 0, false, false, 2, false, true},
        {"every read held past the limit", true, -1, false, false, false, true, true},
        {"answering nowhere for 2.5 s, the read given up after 0.8 s", true, 2500, false, false, false, false, false, 800},
        {"one block held past the limit, answering elsewhere", true, -1, false, false, false, true, false, -1, false, true},
        {"every read unanswered, its file's server stopped, past the limit", true, -1, false, false, false, true, true, -1, false, false, true},
        {"every read held past the limit, no descriptor left", true, -1, false, false, false, true, true, -1, false, false, false, true},
        {"bad first and last blocks, a bad MiB, no descriptor left", false, 0, false, false, false, false, false, -1, false, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shape);
        TempDir dir;
        ASSERT_TRUE(WriteStampedImage(dir.file("img"), total, 512));
        { std::ofstream(dir.file("served")); }
        std::optional<FailingFile> failing;
        if (!row.shrink) {
            failing.emplace(dir.file("served"), dir.file("img"),
                            std::vector<FailingFile::Range>{{0, 4096}, {badMib * 512, 1u << 20}, {total * 512 - 4096, 4096}},
                            row.held ? std::string() : dir.file("silent"), row.held ? dir.file("silent") : std::string());
            if (!failing->ready()) GTEST_SKIP() << failing->why();
            if (row.heldHere) failing->HoldOnly({64 * 512, 4096});
        }
        if (row.silentFirst) { std::ofstream(dir.file("silent")); }
        const LoopAttachment l(row.shrink ? dir.file("img") : dir.file("served"), row.heldHere ? "-r --direct-io=on" : "-r");
        if (l.path().empty()) GTEST_SKIP() << "losetup could not attach a loop device: " << l.error();
        if (row.heldHere) {
            std::ifstream dio("/sys/block/" + l.name() + "/loop/dio");
            int on = 0;
            ASSERT_TRUE(dio >> on && on == 1) << "the loop device does not read its file with direct I/O";
        }
        // A node of the test's own, as a stick's that goes when it is pulled.
        struct stat st {};
        ASSERT_EQ(::stat(l.path().c_str(), &st), 0);
        const std::string node = dir.file("node");
        ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
        const bool nodeChanged = row.removeNode || row.otherNode;
        CDescriptorDevice::SetSilenceLimit(std::chrono::milliseconds(nodeChanged ? 20000 : 3000));
        // A read held unanswered is given up after 2.5 s (30 s on a real
        // disk), most of the silence allowed: counted from its start, the
        // device is gone soon after 3 s; from its end, not before 5.5 s.
        if (row.held) asyncread::SetTimeout(std::chrono::milliseconds(row.heldHere ? 3500 : 2500));
        // Whatever the code does, held reads are answered after 20 s: a
        // judge that waits on them fails the row instead of hanging it.
        std::atomic<bool> rowDone{false};
        std::thread release;
        if (row.held)
            release = std::thread([&] {
                for (int i = 0; i < 200 && !rowDone.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ::unlink(dir.file("silent").c_str());
                failing->Pause(false);
            });
        std::unique_ptr<IStorageDevice> disk(CreateDiskDevice(node.c_str()));
        ASSERT_EQ(disk->Open(nullptr), 1);
        // Served again when the row ends, whatever the code did.
        struct Resumed {
            std::optional<FailingFile>& file;
            ~Resumed() {
                if (file) file->Pause(false);
            }
        } resumed{failing};
        if (row.serverStopped) failing->Pause(true);
        std::vector<unsigned char> buf(8 * 512);
        if (row.silentFirst && !nodeChanged) {
            // Past its end a read fails on any device: it says nothing of
            // this one, silent or not.
            EXPECT_EQ(disk->ReadSector(buf.data(), static_cast<long long>(total), 1), 0);
            EXPECT_FALSE(DeviceGone(disk.get())) << "judged by a read past its end";
        }
        if (row.heldHere) {
            ASSERT_EQ(disk->ReadSector(buf.data(), 8, 8), 1) << "a held block holds no other";
        }
        std::thread answer;
        if (row.silentFor >= 0 && row.silentFirst)
            answer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(row.silentFor));
                ::unlink(dir.file("silent").c_str());
            });
        // Midway through a silence (a read failing or held unanswered) the
        // device is said not to answer and waited for, unless the system
        // already said it is gone.
        // A read that fails where the device answers nowhere is said at
        // once; one held unanswered after a while (a quarter of the silence
        // allowed, here 750 ms).
        std::optional<bool> silentAtOnce, silentMidway;
        std::thread sample;
        if (row.silentFirst)
            sample = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                silentAtOnce = DeviceSilent(disk.get());
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                silentMidway = DeviceSilent(disk.get());
            });
        // Another stick plugged in where this one was: its node, and a
        // copy of this disk's bytes that must never be read for it.
        std::optional<LoopAttachment> other;
        if (nodeChanged) {
            ASSERT_EQ(::unlink(node.c_str()), 0);
        }
        if (row.otherNode) {
            other.emplace(dir.file("img"), "-r");
            if (other->path().empty()) GTEST_SKIP() << "losetup could not attach a loop device: " << other->error();
            struct stat ost {};
            ASSERT_EQ(::stat(other->path().c_str(), &ost), 0);
            ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, ost.st_rdev), 0);
        }
        if (row.shrink) {
            if (row.shrink == 2) disk->Close(); // opened again by its next read, at its new size
            ASSERT_EQ(::truncate(dir.file("img").c_str(), total * 512 / 2), 0);
            ASSERT_EQ(RunCommand("losetup -c '" + l.path() + "'"), 0);
        }
        // A reader that gives its reads up no longer waits for the device:
        // the read in its judging ends then, and says nothing of the device.
        std::atomic<bool> givenUp{false};
        std::thread giveUp;
        if (row.givenUpAt >= 0)
            giveUp = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(row.givenUpAt));
                givenUp = true;
            });
        const auto t0 = Clock::now();
        // The first read lies where the disk fails (its first block), past a
        // shrunk end, or, in a silence, where it answers.
        const long long first = row.shrink ? static_cast<long long>(total) - 8 : row.silentFirst ? 64 : 0;
        const int firstRead = [&] {
            const asyncread::GiveUpScope scope(&givenUp);
            std::optional<NoDescriptorsLeft> exhausted;
            if (row.noDescriptors) exhausted.emplace();
            if (!row.into) return disk->ReadSector(buf.data(), first, 8);
            asyncread::Buffer into;
            into.Reserve(buf.size());
            const int read = dynamic_cast<IDirectRead&>(*disk).ReadSectorsInto(into, first, 8);
            if (read) std::memcpy(buf.data(), into.data(), buf.size());
            return read;
        }();
        const auto took = Clock::now() - t0;
        if (giveUp.joinable()) giveUp.join();
        rowDone = true;
        if (release.joinable()) release.join();
        asyncread::SetTimeout(std::chrono::milliseconds(30000));
        if (row.heldHere) {
            // Its own block waited for; the device never judged silent for it.
            EXPECT_GE(took, std::chrono::milliseconds(3400));
            EXPECT_LT(took, std::chrono::milliseconds(2 * 3500 + 1500));
        } else if (row.held) {
            EXPECT_LT(took, std::chrono::milliseconds(5000)) << "a read held unanswered counts toward the silence";
        }
        if (answer.joinable()) answer.join();
        if (sample.joinable()) sample.join();
        EXPECT_EQ(DeviceGone(disk.get()), row.gone);
        // Answering again or gone, it is no longer waited for.
        EXPECT_FALSE(DeviceSilent(disk.get()));
        if (row.silentFirst) {
            EXPECT_EQ(silentAtOnce, std::optional<bool>(!nodeChanged && !row.held)) << "said as soon as it is waited for";
            if (row.givenUpAt < 0) {
                EXPECT_EQ(silentMidway, std::optional<bool>(!nodeChanged)) << "said while it is waited for";
            }
        }
        if (row.givenUpAt >= 0) {
            EXPECT_EQ(firstRead, 0);
            EXPECT_GE(took, std::chrono::milliseconds(row.givenUpAt));
            EXPECT_LT(took, std::chrono::milliseconds(row.givenUpAt + 1200)) << "the judging waited on";
        } else if (row.silentFor > 0) {
            // Read again once it answered: its own bytes, after the silence.
            EXPECT_EQ(firstRead, 1);
            EXPECT_EQ(Stamps(buf.data(), 8, 512), Sectors(first, 8));
            EXPECT_GE(took, std::chrono::milliseconds(row.silentFor - 200));
        } else {
            EXPECT_EQ(firstRead, 0);
        }
        if (nodeChanged) {
            EXPECT_LT(took, std::chrono::seconds(5)) << "the system's word is taken at once";
        } else if (row.silentFirst && row.silentFor < 0 && !row.heldHere) {
            EXPECT_GE(took, std::chrono::milliseconds(2900)) << "gone only after the silence lasted";
            EXPECT_LT(took, std::chrono::milliseconds(5500)) << "gone once the silence lasted, not twice as long";
        }
        if (!row.gone) {
            // Bad sectors fail alone: the rest of the disk is read, again and again.
            for (const unsigned long long at : {8ull, badMib - 8, badMib + mib, total / 2, total - 16}) {
                ASSERT_EQ(disk->ReadSector(buf.data(), static_cast<long long>(at), 8), 1) << at;
                EXPECT_EQ(Stamps(buf.data(), 8, 512), Sectors(at, 8));
            }
            // ... and fail at once: the device is never said not to answer.
            std::atomic<bool> reading{true}, saidSilent{false};
            std::thread watch([&] {
                for (; reading.load(); std::this_thread::sleep_for(std::chrono::milliseconds(2)))
                    if (DeviceSilent(disk.get())) saidSilent = true;
            });
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(disk->ReadSector(buf.data(), static_cast<long long>(badMib + 16), 8), 0);
                EXPECT_EQ(disk->ReadSector(buf.data(), static_cast<long long>(total - 8), 8), 0);
            }
            reading = false;
            watch.join();
            EXPECT_FALSE(saidSilent.load());
            EXPECT_FALSE(DeviceGone(disk.get()));
        } else if (row.shrink) {
            // Below its new size a shrunk device is still read.
            ASSERT_EQ(disk->ReadSector(buf.data(), 64, 8), 1);
            EXPECT_EQ(Stamps(buf.data(), 8, 512), Sectors(64, 8));
            ASSERT_EQ(disk->ReadSector(buf.data(), static_cast<long long>(total / 2 - 8), 8), 1) << "its last sectors";
            EXPECT_EQ(Stamps(buf.data(), 8, 512), Sectors(total / 2 - 8, 8));
            EXPECT_EQ(disk->ReadSector(buf.data(), static_cast<long long>(total / 2), 8), 0);
            EXPECT_FALSE(DeviceGoneWhole(disk.get())) << "what lies below its new end still reads";
        } else {
            EXPECT_EQ(disk->ReadSector(buf.data(), 64, 8), 0);
            EXPECT_TRUE(DeviceGoneWhole(disk.get()));
        }
        disk.reset();
        // Reads given up are answered now: their descriptors close, so the
        // loop device and the file under it can go.
        for (int i = 0; i < 100 && (asyncread::ReapRetired() > 0 || asyncread::DescriptorsLeftOpen() > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CDescriptorDevice::SetSilenceLimit(std::chrono::milliseconds(0));
    }
}

// A card gone after a long silence, and a card of the same size in the same
// reader when it answers again: the other card is not read for it. Its own
// card, put back, is read again.
TEST(LoopDeviceGone, ADeviceAnsweringAgainIsReadOnlyWhenItHoldsTheSameMedium) {
    SALVOR_REQUIRE_LOOP_DEVICES();
    const unsigned long long total = (4u << 20) / 512;
    TempDir dir;
    ASSERT_TRUE(WriteStampedImage(dir.file("img"), total, 512));
    ASSERT_TRUE(WriteStampedImage(dir.file("other"), total, 512));
    {
        // Another card made alike: its own first sector (its serial, its table).
        std::fstream other(dir.file("other"), std::ios::binary | std::ios::in | std::ios::out);
        other.seekp(100);
        other << "another card";
    }
    { std::ofstream(dir.file("served")); }
    FailingFile failing(dir.file("served"), dir.file("img"), {}, dir.file("silent"));
    if (!failing.ready()) GTEST_SKIP() << failing.why();
    const LoopAttachment l(dir.file("served"), "-r");
    if (l.path().empty()) GTEST_SKIP() << "losetup could not attach a loop device: " << l.error();
    CDescriptorDevice::SetSilenceLimit(std::chrono::milliseconds(1500));
    std::unique_ptr<IStorageDevice> disk(CreateDiskDevice(l.path().c_str()));
    ASSERT_EQ(disk->Open(nullptr), 1);
    std::vector<unsigned char> buf(8 * 512);
    ASSERT_EQ(disk->ReadSector(buf.data(), 0, 8), 1);
    { std::ofstream(dir.file("silent")); }
    EXPECT_EQ(disk->ReadSector(buf.data(), 64, 8), 0);
    ASSERT_TRUE(DeviceGoneWhole(disk.get()));
    // The reader now holds the other card: answering, at the same size.
    const auto swap = [&](const std::string& from) {
        std::ifstream in(from, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fstream image(dir.file("img"), std::ios::binary | std::ios::in | std::ios::out);
        image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    ASSERT_TRUE(std::filesystem::copy_file(dir.file("img"), dir.file("own")));
    swap(dir.file("other"));
    ::unlink(dir.file("silent").c_str());
    EXPECT_FALSE(DeviceAnswersAgain(disk.get())) << "another card taken for the one scanned";
    EXPECT_TRUE(DeviceGoneWhole(disk.get()));
    EXPECT_EQ(disk->ReadSector(buf.data(), 64, 8), 0);
    // Its own card back: read again (asked again after a few seconds).
    swap(dir.file("own"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5200));
    EXPECT_TRUE(DeviceAnswersAgain(disk.get()));
    ASSERT_EQ(disk->ReadSector(buf.data(), 64, 8), 1);
    EXPECT_EQ(Stamps(buf.data(), 8, 512), Sectors(64, 8));
    disk.reset();
    CDescriptorDevice::SetSilenceLimit(std::chrono::milliseconds(0));
}

} // namespace

// A program ending while its read of a device is held unanswered (a wedged
// USB bridge): the process ends at once, whatever read is held and however
// it was made, and its parent takes it; only the read itself waits on, for
// the device. Each shape ends as Quit does (its descriptors let go, then
// _exit) in a child of the test, reading a loop device over a FUSE file that
// holds every read.
TEST(LoopDeviceHeld, AProgramWhoseReadIsHeldEndsAtOnce) {
    SALVOR_REQUIRE_LOOP_DEVICES();
    if (!outsidereads::ReadsByTasks())
        GTEST_SKIP() << "reads are made by threads of the process here (a ThreadSanitizer build, or no reader task "
                        "can be made): a held read holds the process";
    const unsigned long long total = (8u << 20) / 512;
    TempDir dir;
    ASSERT_TRUE(WriteStampedImage(dir.file("img"), total, 512));
    { std::ofstream(dir.file("served")); }
    const std::string hold = dir.file("hold");
    FailingFile failing(dir.file("served"), dir.file("img"), {}, std::string(), hold);
    if (!failing.ready()) GTEST_SKIP() << failing.why();
    const LoopAttachment l(dir.file("served"), "-r");
    if (l.path().empty()) GTEST_SKIP() << "losetup could not attach a loop device: " << l.error();
    enum Shape { Direct, Cached, LetGo, Plain };
    const struct {
        const char* shape;
        Shape how;
    } rows[] = {
        {"a whole block read around the page cache (a deep scan's)", Direct},
        {"a read through the page cache (a folder's)", Cached},
        {"a read through the page cache, its descriptor let go before the end", LetGo},
        {"a read by a thread of the program itself (the system's partition prober's)", Plain},
    };
    long long at = 1 << 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        at += 1 << 20; // a block no earlier row has read
        // Nor has the read-ahead of one: the device's cache and its file's
        // are dropped, so the row's read goes to the file's server.
        for (const std::string& cached : {l.path(), dir.file("served")}) {
            const int fd = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << cached;
            ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
            ::close(fd);
        }
        { std::ofstream(hold.c_str()); }
        const int heldBefore = failing.HeldReads();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(l.path().c_str(), O_RDONLY | O_CLOEXEC | (row.how == Direct ? O_DIRECT : 0));
            if (fd < 0) ::_exit(3);
            std::thread([fd, how = row.how, at] {
                if (how == Direct) {
                    asyncread::Buffer buffer;
                    buffer.Reserve(4096);
                    int error = 0;
                    asyncread::ReadInto(buffer, fd, at, 4096, &error, std::chrono::minutes(5));
                } else if (how == Plain) {
                    char bytes[4096];
                    (void)!::pread(fd, bytes, sizeof bytes, at);
                } else {
                    std::vector<char> bytes(4096);
                    asyncread::SetTimeout(std::chrono::minutes(5));
                    VXReadAsyncData(bytes.data(), fd, at, 4096);
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (row.how == LetGo) asyncread::CloseWhenDone(fd);
            LetGoOfDescriptors();
            ::_exit(0);
        }
        bool heldRead = false;
        for (int i = 0; i < 100 && !heldRead; ++i) {
            heldRead = failing.HeldReads() > heldBefore;
            if (!heldRead) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The child ends a second after it starts; its read is held by then.
        const auto asked = std::chrono::steady_clock::now();
        pid_t taken = 0;
        int status = 0;
        while (taken == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(8)) {
            taken = ::waitpid(child, &status, WNOHANG);
            if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const bool stillHeld = ::access(hold.c_str(), F_OK) == 0;
        ::unlink(hold.c_str());
        if (taken == 0) taken = ::waitpid(child, &status, 0); // ends once its read is answered
        {
            // The loop device reads its file one request after another: the
            // next row's read reaches the server once this one's is answered.
            const int fd = ::open(l.path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
            void* block = nullptr;
            ASSERT_EQ(::posix_memalign(&block, 4096, 4096), 0);
            EXPECT_EQ(::pread(fd, block, 4096, 0), 4096);
            std::free(block);
            ::close(fd);
        }
        EXPECT_TRUE(heldRead) << "no read was held: the row proves nothing";
        EXPECT_TRUE(stillHeld);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8))
            << "the program did not end while its read was held; it ended only once the read was answered";
        EXPECT_TRUE(taken == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}
