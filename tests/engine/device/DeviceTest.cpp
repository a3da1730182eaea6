// Disk, volume, partition-window and image devices over a stamped image of 1000 sectors.
#include "engine/device/ImageFileEntry.h"
#include "engine/device/StorageDevices.h"
#include "engine/utility/AsyncRead.h"
#include "engine/utility/MessageCenter.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/engine_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace salvor::test;
using DevicePtr = std::unique_ptr<IStorageDevice>;

// Error codes as ResultError extracts them from a device's GetLastError; the tests compare against
// these names.
constexpr unsigned kErrRead = 1, kErrUnsupported = 3, kErrBadArgument = 5, kErrNoRecord = 7;

// Counts the pieces that reach the system while it lives.
struct PieceCounter {
    // Raised once per call of the fault hook, so a test can count how many pieces a read sent to
    // the system.
    std::atomic<int> pieces{0};
    PieceCounter() {
        // The comma expression counts the piece and then returns false, so no piece is made to
        // fail.
        asyncread::SetFaultHook([this](long long, long long) { return ++pieces, false; });
    }
    // Clears the hook so that reads in later tests are neither counted nor failed.
    ~PieceCounter() { asyncread::SetFaultHook(nullptr); }
};

// Each test gets a fresh image of 1000 stamped 512-byte sectors at path, inside its own temporary
// directory.
class StampedImage : public ::testing::Test {
protected:
    // ASSERT inside SetUp stops the test before its body runs if the image cannot be written.
    void SetUp() override { ASSERT_TRUE(WriteStampedImage(path, 1000)); }
    // Builds a disk record from a sector size and a sector count, wrapped by CreateDiskDeviceData,
    // so a device can be given a geometry.
    static IDiskDeviceData* DiskRecord(long long sectorSize, long long total) {
        auto* r = new CCollectDiskDeviceInfoStruct;
        r->sectorSize = sectorSize;
        r->totalSectors = total;
        return CreateDiskDeviceData(r);
    }
    // Reads count sectors at first; the device's answer, with the sectors' stamps in got.
    static int Read(IStorageDevice& d, long long first, long long count, SectorList* got = nullptr) {
        // The buffer holds at least one sector, so data() stays usable for zero or negative
        // counts. It is filled with 0xAA so that untouched bytes show. For example, count 10 gives
        // 5120 bytes.
        std::vector<unsigned char> buf(static_cast<size_t>(std::max(count, 1LL) * 512), 0xAA);
        const int answer = d.ReadSector(buf.data(), first, count);
        // got is filled only when the caller asks for it. The stamps are read from whatever the
        // device left in the buffer, even after a failed read.
        if (got) *got = Stamps(buf.data(), static_cast<size_t>(count));
        return answer;
    }
    // Keeps only the error part of the last result. The library part is checked separately where
    // it matters.
    static unsigned Error(IStorageDevice& d) { return ResultError(d.GetLastError()); }
    // dir is declared before path, so it is built first. path's initializer needs it.
    TempDir dir;
    const std::string path = dir.file("img");
};

// A window of 100 sectors starting at disk sector 200. A read from 95 to 104 keeps window sectors
// 95 to 99 (disk sectors 295 to 299) and zero-fills the five sectors past the end. Only those five
// reach the disk.
TEST_F(StampedImage, AWindowCutsAndZeroFillsAtItsEnd) {
    ImageDevice disk(path);
    disk.SetPrivateData(DiskRecord(512, 1000));
    DevicePtr part(CreatePartitionDevice(&disk, 200, 100));
    ASSERT_EQ(part->Open(nullptr), 1);
    EXPECT_EQ(part->GetTotalSectors(), 100u);
    SectorList got;
    EXPECT_EQ(Read(*part, 95, 10, &got), 1);
    EXPECT_EQ(got, Sectors(295, 5, 5));
    EXPECT_EQ(disk.SectorsRead(), 5u);

    disk.ResetCounters();
    // These cases are refused with a Device-library bad argument: a start equal to the size, a
    // count larger than the whole window, a negative start, and a zero count. A range that only
    // runs past the end, as above, is cut instead.
    for (auto [first, count] : {std::pair{100LL, 1LL}, {0, 101}, {-1, 1}, {0, 0}}) {
        EXPECT_EQ(Read(*part, first, count), 0) << first << "+" << count;
        EXPECT_EQ(Error(*part), kErrBadArgument);
        EXPECT_EQ(ResultLibrary(part->GetLastError()), ResultLib::Device);
    }
    // A null buffer is also refused, and Reads() staying 0 shows that none of the refused calls
    // reached the disk.
    EXPECT_EQ(part->ReadSector(nullptr, 0, 1), 0);
    EXPECT_EQ(disk.Reads(), 0u);
    EXPECT_EQ(part->IOCtl(1, nullptr), 0u);
    EXPECT_EQ(Error(*part), kErrUnsupported);
    // Disk sector 210 is window sector 10, which lies inside 5 to 14, so the read fails through
    // the parent.
    disk.FailSector(210);
    EXPECT_EQ(Read(*part, 5, 10), 0);
    EXPECT_EQ(part->GetLastError(), disk.GetLastError()) << "the parent's failure is the window's";
}

// What tells a volume while its device does not answer: its boot sector as
// first read through its window, not one that failed, nor its disk's.
TEST_F(StampedImage, AWindowKeepsItsFirstSectorAsItFirstAnswered) {
    ImageDevice disk(path);
    disk.SetPrivateData(DiskRecord(512, 1000));
    DevicePtr part(CreatePartitionDevice(&disk, 200, 100));
    ASSERT_EQ(part->Open(nullptr), 1);
    std::string kept;
    // Nothing has been read through the window yet, so nothing is kept.
    EXPECT_FALSE(DeviceKeptFirstSector(part.get(), kept));
    // Window sector 0 is disk sector 200. Reading 0 to 1 fails, and reading 1 to 4 succeeds but
    // does not include sector 0, so neither read leaves a kept sector.
    disk.FailSector(200);
    EXPECT_EQ(Read(*part, 0, 2), 0);
    EXPECT_EQ(Read(*part, 1, 4), 1);
    EXPECT_FALSE(DeviceKeptFirstSector(part.get(), kept)) << "a failed read, or one elsewhere, is kept";
    // A fresh disk and window with no failing sector, so the first read that covers window sector
    // 0 succeeds and keeps it.
    ImageDevice again(path);
    again.SetPrivateData(DiskRecord(512, 1000));
    DevicePtr window(CreatePartitionDevice(&again, 200, 100));
    ASSERT_EQ(window->Open(nullptr), 1);
    EXPECT_EQ(Read(*window, 0, 3), 1);
    ASSERT_TRUE(DeviceKeptFirstSector(window.get(), kept));
    ASSERT_EQ(kept.size(), 512u);
    // The kept 512 bytes carry disk sector 200's stamp, not window-relative data.
    EXPECT_EQ(Stamps(reinterpret_cast<const unsigned char*>(kept.data()), 1), Sectors(200, 1));
}

TEST_F(StampedImage, AWindowWithoutParentOrDiskRecordIsRefused) {
    ImageDevice disk(path);
    // Refused at creation: a null parent, a negative start, and a start where LLONG_MAX - 5 plus
    // 10 sectors would overflow.
    EXPECT_EQ(CreatePartitionDevice(nullptr, 0, 10), nullptr);
    EXPECT_EQ(CreatePartitionDevice(&disk, -1, 10), nullptr);
    EXPECT_EQ(CreatePartitionDevice(&disk, LLONG_MAX - 5, 10), nullptr);
    // Creation succeeds over a disk with no record, but Open then fails with no record.
    DevicePtr part(CreatePartitionDevice(&disk, 0, 10));
    EXPECT_EQ(part->Open(nullptr), 0);
    EXPECT_EQ(Error(*part), kErrNoRecord);
    // Built directly with a null parent, the window refuses reads with the same no-record error.
    CPartitionDevice orphan(nullptr, 0, 10);
    EXPECT_EQ(Read(orphan, 0, 1), 0);
    EXPECT_EQ(Error(orphan), kErrNoRecord);
}

TEST_F(StampedImage, APartitionWithoutVolumeBecomesAVolumeOverItsDiskArea) {
    ImageDevice disk(path);
    disk.SetPrivateData(DiskRecord(512, 1000));
    DevicePtr part(CreatePartitionDevice(&disk, 100, 300));
    // Shows that a volume can only be made once the partition has a record naming its disk.
    EXPECT_EQ(CreatePartitionVirtualVolumeDevice(part.get()), nullptr); // no record yet
    auto* rec = new CCollectedPartitionDeviceInfoStruct;
    rec->disk = &disk;
    rec->startSector = 100;
    rec->sectorCount = 300;
    // The record describes disk sectors 100 to 399, which match the window passed at creation.
    part->SetPrivateData(CreatePartitionDeviceData(rec));
    DevicePtr vol(CreatePartitionVirtualVolumeDevice(part.get()));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(vol->Open(nullptr), 1);
    EXPECT_EQ(vol->GetTotalSectors(), 300u);
    SectorList got;
    // Sectors 298 to 301 of a 300-sector volume give disk sectors 398 and 399, then two
    // zero-filled sectors.
    EXPECT_EQ(Read(*vol, 298, 4, &got), 1);
    EXPECT_EQ(got, Sectors(398, 2, 2));
    // Once the record no longer names a disk, a volume can no longer be made from it.
    rec->disk = nullptr;
    EXPECT_EQ(CreatePartitionVirtualVolumeDevice(part.get()), nullptr);
}

TEST_F(StampedImage, ReadsPastTheEndOrWithAbsurdSectorNumbersAreRefusedWithoutIO) {
    // The same checks run on a volume device and on a disk device opened from the image path.
    for (auto create : {CreateVolumeDevice, CreateDiskDevice}) {
        DevicePtr d(create(path.c_str()));
        ASSERT_EQ(d->Open(nullptr), 1);
        ASSERT_EQ(d->GetTotalSectors(), 1000u);
        // The counter is created after Open, so only the reads below are counted.
        PieceCounter counter;
        SectorList got;
        EXPECT_EQ(Read(*d, 999, 1, &got), 1);
        EXPECT_EQ(got, Sectors(999, 1));
        EXPECT_EQ(counter.pieces, 1);
        // Each start or count here either makes start times 512 or count times 512 overflow a long
        // long, is negative, or is zero. For example, LLONG_MAX / 512 + 1 is the first start whose
        // byte offset overflows.
        const std::pair<long long, long long> refused[] = {{LLONG_MAX / 2, 1}, {LLONG_MAX / 512 + 1, 1},
                                                           {LLONG_MAX, 1},     {0, LLONG_MAX / 256},
                                                           {-1, 1},            {0, 0}};
        std::vector<unsigned char> buf(512);
        for (auto [first, count] : refused) {
            EXPECT_EQ(d->ReadSector(buf.data(), first, count), 0) << first << "+" << count;
            EXPECT_EQ(Error(*d), kErrBadArgument);
        }
        if (d->GetType() == DEVICE_VOLUME) { // a volume knows its end: last + 1 fails without I/O
            EXPECT_EQ(Read(*d, 1000, 1), 0);
            EXPECT_EQ(Error(*d), kErrBadArgument);
        }
        // Still one piece: no refused call reached the system.
        EXPECT_EQ(counter.pieces, 1);
        EXPECT_EQ(Read(*d, 7, 1, &got), 1);
        // A successful read resets the last error to 0.
        EXPECT_EQ(d->GetLastError(), 0u);
        EXPECT_EQ(got, Sectors(7, 1));
    }
}

class EventRecorder : public INotifyCenter {
public:
    // Only volume-read failures are counted. The bool adds as 0 or 1.
    void OnEvent(_MSG_EVENT* e) override { failures += e->type == EVENT_VOLUME_READ_FAILED; }
    std::atomic<int> failures{0};
};

TEST_F(StampedImage, AFailedVolumeReadIsZerosAndAnnouncedToTheMessageCentre) {
    EventRecorder recorder;
    // Registers under id 77, which is the same id unregistered at the end.
    ASSERT_TRUE(CMessageCenter::Instance().RegisterNotifyCenter(77, &recorder));
    {
        DevicePtr vol(CreateVolumeDevice(path.c_str()));
        ASSERT_EQ(vol->Open(nullptr), 1);
        // A hook that returns true makes every piece fail.
        asyncread::SetFaultHook([](long long, long long) { return true; });
        SectorList got;
        EXPECT_EQ(Read(*vol, 3, 1, &got), 0);
        // The hook is cleared before the assertions, so a failing assertion cannot leave it set
        // for later tests.
        asyncread::SetFaultHook(nullptr);
        EXPECT_EQ(Error(*vol), kErrRead);
        // Stamps finds no stamp (-1) in the one sector read, so the 0xAA fill was overwritten.
        EXPECT_EQ(got, SectorList{-1});
    }
    // The event may arrive after the read returns, so the loop waits up to 500 × 10 ms, that is
    // five seconds, for it.
    for (int i = 0; i < 500 && recorder.failures == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Unregistered before recorder leaves scope, so the centre cannot call a destroyed object.
    CMessageCenter::Instance().UnregisterNotifyCenter(77);
    EXPECT_EQ(recorder.failures, 1);
}

TEST_F(StampedImage, OpenFailuresSetErrorOneAndKeepPermission) {
    const std::string missing = dir.file("missing");
    // A disk device and an image device, both on a path that does not exist.
    DevicePtr disk(CreateDiskDevice(missing.c_str())), image(CreateEdiDeviceImp(missing.c_str()));
    for (IStorageDevice* d : {disk.get(), image.get()}) {
        EXPECT_EQ(d->Open(nullptr), 0);
        EXPECT_EQ(Error(*d), kErrRead);
        // A failed open leaves IsPermitted at 1.
        EXPECT_EQ(d->IsPermitted(), 1);
    }
    // Closing a device that never opened reports 0.
    EXPECT_EQ(disk->Close(), 0);
    // Opening another path through the same object.
    std::string other = path;
    // Given a non-null path, Open opens that path instead of the one given at construction. The
    // copy supplies a mutable char buffer through data().
    EXPECT_EQ(disk->Open(other.data()), 1);
    EXPECT_EQ(disk->GetTotalSectors(), 1000u);
    EXPECT_EQ(disk->Close(), 1);
    // ReOpen after Close opens the device again and succeeds.
    EXPECT_EQ(static_cast<CDiskDevice*>(disk.get())->ReOpen(), 1);
}

TEST_F(StampedImage, RecordsGiveGeometryAndTypedGettersCheckTheKind) {
    CDiskDevice disk(path.c_str());
    ASSERT_EQ(disk.Open(nullptr), 1);
    // An opened disk with no record has no disk info and reports no record.
    EXPECT_EQ(disk.GetDiskInfo(), nullptr);
    EXPECT_EQ(Error(disk), kErrNoRecord);
    // A volume record does not count as disk info.
    disk.SetPrivateData(CreateVolumeDeviceData(new CCollectedVolumeDeviceInfoStruct));
    EXPECT_EQ(disk.GetDiskInfo(), nullptr);
    disk.SetPrivateData(DiskRecord(4096, 125));
    // 125 sectors of 4096 bytes cover the image's 512000 bytes exactly.
    EXPECT_EQ(std::pair(disk.GetSectorSize(), disk.GetTotalSectors()), std::pair(4096u, 125ull));
    std::vector<unsigned char> buf(4096);
    // Sector 1 of 4096 bytes spans bytes 4096 to 8191, which hold the 512-byte stamped sectors 8
    // to 15.
    EXPECT_EQ(disk.ReadSector(buf.data(), 1, 1), 1);
    EXPECT_EQ(Stamps(buf.data(), 8), Sectors(8, 8));
    disk.SetPrivateData(DiskRecord(0, 10));
    // The size stays at the earlier 4096.
    EXPECT_EQ(disk.GetSectorSize(), 4096u) << "a nonsense sector size in a record is not taken";

    // A holder's set leaves the old record with its owner.
    auto first = std::make_unique<CCollectedVolumeDeviceInfoStruct>();
    std::unique_ptr<IVolumeDeviceData> holder(CreateVolumeDeviceData(new CCollectedVolumeDeviceInfoStruct));
    // made takes over the record created by the holder, so the test frees it after the holder
    // switches to first.
    std::unique_ptr<CCollectedVolumeDeviceInfoStruct> made(holder->GetVolumeInfo());
    holder->SetVolumeInfo(first.release());
    EXPECT_NE(holder->GetVolumeInfo(), made.get());
}

TEST_F(StampedImage, AnImageDeviceReadsAtItsDataOffset) {
    // Without a record, the image device spans the whole file.
    CDmgDevice raw(path.c_str());
    ASSERT_EQ(raw.Open(nullptr), 1);
    EXPECT_EQ(raw.GetTotalSectors(), 1000u);
    auto* rec = new CDMGDeviceInfoStruct;
    // 5120 bytes is 10 sectors, so image sector 0 is stamped sector 10, and 990 sectors remain.
    rec->dataOffset = 10 * 512;
    rec->totalSectors = 990;
    raw.SetPrivateData(CreateDMGDeviceData(rec));
    EXPECT_EQ(raw.GetTotalSectors(), 990u);
    SectorList got;
    EXPECT_EQ(Read(raw, 0, 2, &got), 1);
    EXPECT_EQ(got, Sectors(10, 2));

    CEdiDevice edi(path.c_str());
    // An image device given a DMG record has no EDI info and reports no record.
    edi.SetPrivateData(CreateDMGDeviceData(new CDMGDeviceInfoStruct));
    EXPECT_EQ(edi.GetEDIInfo(), nullptr);
    EXPECT_EQ(Error(edi), kErrNoRecord);
}

// Whole blocks read into a read-routine buffer (the read-ahead's way, around
// the page cache where the file system allows) give exactly what ReadSector
// gives: aligned and unaligned ranges, a record that reaches past the end of
// a file whose length is not whole sectors, a failed piece (not read a second
// time), and partition windows at aligned and unaligned starts.
TEST_F(StampedImage, ReadsIntoABufferGiveWhatReadSectorGives) {
    {
        // Appending 100 bytes makes the file 512100 bytes long, so its last sector is partial.
        std::ofstream tail(path, std::ios::binary | std::ios::app);
        tail << std::string(100, '\x7e');
    }
    CDmgDevice raw(path.c_str());
    ASSERT_EQ(raw.Open(nullptr), 1);
    auto* rec = new CDMGDeviceInfoStruct;
    // The record claims 1016 sectors: 1000 whole sectors, one partial, and 15 beyond the file.
    rec->totalSectors = 1016;
    raw.SetPrivateData(CreateDMGDeviceData(rec));
    asyncread::Buffer buffer;
    // Room for exactly 1016 sectors, which is the limit tested below.
    buffer.Reserve(1016 * 512);
    // The ranges cover the whole file, an aligned block, an unaligned start, a range crossing the
    // end, ranges wholly past the file, and the whole record. Whatever ReadSector answers for each
    // is what ReadSectorsInto must match.
    for (auto [first, count] : {std::pair(0LL, 1000LL), std::pair(8LL, 8LL), std::pair(1LL, 8LL), std::pair(992LL, 16LL),
                                std::pair(1000LL, 8LL), std::pair(1008LL, 8LL), std::pair(0LL, 1016LL)}) {
        std::vector<unsigned char> plain(static_cast<std::size_t>(count) * 512, 0xAA);
        const int expected = raw.ReadSector(plain.data(), first, count);
        // Both buffers start as 0xAA, so bytes left unwritten compare equal only if neither path
        // wrote them.
        std::memset(buffer.data(), 0xAA, buffer.capacity());
        EXPECT_EQ(raw.ReadSectorsInto(buffer, first, count), expected) << first << "+" << count;
        EXPECT_EQ(std::memcmp(buffer.data(), plain.data(), plain.size()), 0) << first << "+" << count;
    }
    // 1017 sectors is one more than the 1016 reserved.
    EXPECT_EQ(raw.ReadSectorsInto(buffer, 0, 1017), 0) << "more than the buffer holds";
    EXPECT_EQ(Error(raw), kErrBadArgument);
    // Partition windows over it, aligned and not, read through it the same
    // way and cut at their end as ReadSector does.
    raw.SetPrivateData(DiskRecord(512, 1016));
    // Starts of 0 and 8 are aligned and 63 is not. Each window is 900 sectors long.
    for (long long start : {0LL, 8LL, 63LL}) {
        DevicePtr part(CreatePartitionDevice(&raw, start, 900));
        ASSERT_EQ(part->Open(nullptr), 1);
        // A partition window must also offer IDirectRead for this comparison.
        auto* into = dynamic_cast<IDirectRead*>(part.get());
        ASSERT_NE(into, nullptr);
        // 890+16 runs past the 900-sector end, and 900+8 starts exactly at it.
        for (auto [first, count] : {std::pair(0LL, 800LL), std::pair(890LL, 16LL), std::pair(900LL, 8LL)}) {
            std::vector<unsigned char> plain(static_cast<std::size_t>(count) * 512, 0xAA);
            const int expected = part->ReadSector(plain.data(), first, count);
            std::memset(buffer.data(), 0xAA, buffer.capacity());
            EXPECT_EQ(into->ReadSectorsInto(buffer, first, count), expected) << start << ": " << first << "+" << count;
            EXPECT_EQ(std::memcmp(buffer.data(), plain.data(), plain.size()), 0) << start << ": " << first;
        }
        EXPECT_EQ(into->ReadSectorsInto(buffer, 0, 1017), 0) << "more than the buffer holds";
        EXPECT_EQ(Error(*part), kErrBadArgument);
    }
    PieceCounter counter;
    // Replaces the counter's counting-only hook with one that also fails each piece. The counter's
    // destructor clears it at the end.
    asyncread::SetFaultHook([&](long long, long long) { return ++counter.pieces, true; });
    EXPECT_EQ(raw.ReadSectorsInto(buffer, 0, 8), 0);
    EXPECT_EQ(Error(raw), kErrRead);
    EXPECT_EQ(counter.pieces.load(), 1) << "a failed read is not made twice";
}

} // namespace

namespace {

// An EDI image of the stamped sectors behind a header recording data offset
// headerBytes (the header itself is never shorter than its fields); the
// recorded size is the file's plus skew.
std::string WriteEdi(const std::string& stamped, const std::string& path, const char* preamble,
                     std::uint64_t headerBytes, long long skew = 0) {
    // Reads the whole stamped image into body.
    std::ifstream in(stamped, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header is never shorter than EdiHeaderLayout::kBytes and starts zero-filled, so bytes
    // after the preamble are zero.
    std::string header(std::max<std::uint64_t>(headerBytes, EdiHeaderLayout::kBytes), '\0');
    // The preamble is copied without its terminating NUL.
    std::memcpy(header.data(), preamble, std::strlen(preamble));
    // A nonzero skew makes the recorded total differ from the real file size.
    const std::uint64_t total = header.size() + body.size() + static_cast<std::uint64_t>(skew);
    salvor::test::PutLe64(header, EdiHeaderLayout::kTotalSize, total);
    // The recorded offset is headerBytes even when the header was padded to kBytes, which is how a
    // test puts an offset inside the header.
    salvor::test::PutLe64(header, EdiHeaderLayout::kDataOffset, headerBytes);
    // The temporary stream is flushed and closed at the end of this statement, before path is
    // returned.
    std::ofstream(path, std::ios::binary) << header << body;
    return path;
}

TEST_F(StampedImage, ImageEntryPointsOpenCheckedImagesWithTheirRecords) {
    // A 1024-byte header, so image sector 0 is stamped sector 0 of the body.
    const std::string edi = WriteEdi(path, dir.file("good.edi"), "edi-img", 1024);
    DevicePtr device(CreateEdiDevice(edi.c_str()));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetType(), DEVICE_EDI);
    EXPECT_EQ(device->GetTotalSectors(), 1000u);
    SectorList got;
    EXPECT_EQ(Read(*device, 7, 2, &got), 1);
    EXPECT_EQ(got, Sectors(7, 2)) << "sector 0 starts after the header";
    EXPECT_STREQ(static_cast<CEdiDevice&>(*device).GetEDIInfo()->path, edi.c_str());

    // Refused: a size that differs from the file's, another preamble, a data
    // offset inside the header or past the file, a missing file.
    CEDIDeviceInfoStruct info;
    // The bad cases are a size one byte too large, preamble "ed1", a data offset of 16 inside the
    // header, and a file that does not exist.
    for (const std::string& bad : {WriteEdi(path, dir.file("skew"), "edi", 512, 1),
                                   WriteEdi(path, dir.file("pre"), "ed1", 512),
                                   WriteEdi(path, dir.file("short"), "edi", 16),
                                   dir.file("missing")}) {
        EXPECT_EQ(DevicePtr(CreateEdiDevice(bad.c_str())), nullptr) << bad;
        EXPECT_FALSE(EuFillEdiFileInfo(bad.c_str(), &info));
        EXPECT_STREQ(info.path, bad.c_str()) << "the path is kept for the message";
    }
    std::string past = WriteEdi(path, dir.file("past"), "edi", 512);
    {
        std::fstream f(past, std::ios::binary | std::ios::in | std::ios::out);
        // 2^40 bytes is far beyond the file. It overwrites the offset field of an otherwise
        // accepted header.
        const std::uint64_t offset = 1ULL << 40;
        f.seekp(EdiHeaderLayout::kDataOffset);
        f.write(reinterpret_cast<const char*>(&offset), 8);
    }
    EXPECT_EQ(DevicePtr(CreateEdiDevice(past.c_str())), nullptr);

    // A DMG is the whole file; the caller's record is filled.
    CDMGDeviceInfoStruct dmgInfo;
    // A DMG device spans the whole file, and the caller's record receives its geometry.
    DevicePtr dmg(CreateDmgDevice(path.c_str(), &dmgInfo));
    ASSERT_NE(dmg, nullptr);
    EXPECT_EQ(dmgInfo.totalSectors, 1000);
    EXPECT_EQ(dmg->GetType(), DEVICE_DMG);
    EXPECT_EQ(DevicePtr(CreateDmgDevice(dir.file("missing").c_str(), &dmgInfo)), nullptr);

    // From a record: only `size` bytes of it are taken and the path is the one given.
    CDMGDeviceInfoStruct given;
    given.dataOffset = 10 * 512;
    given.totalSectors = 990;
    // sizeof given passes the whole record, so its offset of 10 sectors and count of 990 both
    // apply.
    DevicePtr byInfo(CreateDmgDeviceByDmgInfo(&given, sizeof given, path.c_str()));
    ASSERT_NE(byInfo, nullptr);
    EXPECT_EQ(byInfo->GetTotalSectors(), 990u);
    // Image sector 0 reads stamped sector 10, the record's offset.
    EXPECT_EQ(Read(*byInfo, 0, 1, &got), 1);
    EXPECT_EQ(got, Sectors(10, 1));
    CEDIDeviceInfoStruct ediGiven;
    ediGiven.totalSectors = 5;
    // Only the bytes before dataOffset are passed, so the total of 5 set above is not taken.
    DevicePtr cut(CreateEdiDeviceByEdiInfo(&ediGiven, offsetof(CImageFileInfoStruct, dataOffset), path.c_str()));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->GetTotalSectors(), 0u) << "the count lies past the bytes taken";
    // A missing file is refused even with a full record.
    EXPECT_EQ(DevicePtr(CreateEdiDeviceByEdiInfo(&ediGiven, sizeof ediGiven, dir.file("missing").c_str())), nullptr);
}

} // namespace
