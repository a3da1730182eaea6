/*
 * Exposes a run of a parent device's sectors as a device of its own: each sector number is shifted
 * by the window's start, and reads stop at the window's end. CWindowDevice does the shared work.
 * Open settles the sector size from the parent and its disk record. Read and ReadSectorsInto check
 * the range, forward the read to the parent, zero the part past the window and keep the first
 * sector read for KeptFirstSector. The partition and virtual-volume kinds differ in their error
 * site and in how SetPrivateData resizes the window from the info it is given, and the two Create
 * functions check the range before building them.
 */
#include "engine/device/DeviceCheck.h"
#include "engine/device/StorageDevices.h"

#include <climits>
#include <cstring>

namespace {

constexpr std::uint16_t kSitePartition = 0x30;
constexpr std::uint16_t kSiteVirtualVolume = 0x40;

// Null for a null device, for private data that is not disk data, or for data without disk info;
// Open treats each of these as a missing record.
CCollectDiskDeviceInfoStruct* DiskRecordOf(IStorageDevice* device) {
    auto* disk = device ? dynamic_cast<IDiskDeviceData*>(device->GetPrivateData()) : nullptr;
    return disk ? disk->GetDiskInfo() : nullptr;
}

} // namespace

using namespace device_detail;

CWindowDevice::CWindowDevice(IStorageDevice* parent, long long start, long long count, std::uint16_t site)
    : m_parent(parent), m_start(start), m_count(count), m_site(site) {}

CWindowDevice::~CWindowDevice() = default;

int CWindowDevice::Open(char*) {
    m_lastError = 0;
    CCollectDiskDeviceInfoStruct* disk = DiskRecordOf(m_parent);
    if (!disk) {
        m_lastError = DeviceResult(m_site + kOpen, device_error::kNoRecord);
        return 0;
    }
    // Reads go to the parent in its own sectors: its answer wins over a record
    // that disagrees with it.
    unsigned parentSize = m_parent->GetSectorSize();
    // Nested so the parent's size is preferred, then the record's, then the size already held.
    m_sectorSize = SaneSectorSize(parentSize, SaneSectorSize(disk->sectorSize, m_sectorSize));
    return 1;
}

ResultCode CWindowDevice::IOCtl(unsigned long long, void*) {
    m_lastError = DeviceResult(m_site + kIoctl, device_error::kNotSupported);
    return 0;
}

int CWindowDevice::ReadSector(void* buffer, long long firstSector, long long count) {
    return Read(buffer, nullptr, firstSector, count);
}

int CWindowDevice::ReadSectorsInto(asyncread::Buffer& buffer, long long firstSector, long long count) {
    // The buffer must hold all count sectors: with 512-byte sectors, a 4096-byte buffer takes at
    // most 8.
    if (count < 1 || buffer.capacity() / m_sectorSize < static_cast<unsigned long long>(count)) {
        m_lastError = DeviceResult(m_site + kRead, device_error::kBadArgument);
        return 0;
    }
    // Straight into the buffer when the parent reads so, in the same sectors.
    const bool direct = m_parent && dynamic_cast<IDirectRead*>(m_parent) && m_parent->GetSectorSize() == m_sectorSize;
    return Read(buffer.data(), direct ? &buffer : nullptr, firstSector, count);
}

int CWindowDevice::Read(void* buffer, asyncread::Buffer* owned, long long firstSector, long long count) {
    m_lastError = 0;
    const std::uint16_t site = m_site + kRead;
    if (!m_parent) {
        m_lastError = DeviceResult(site, device_error::kNoRecord);
        return 0;
    }
    // count may exceed the sectors left after firstSector but never the whole window, and count
    // times the sector size must fit in bytes.
    if (!buffer || firstSector < 0 || firstSector >= m_count || count < 1 || count > m_count ||
        !ByteRangeFits(0, count, m_sectorSize)) {
        m_lastError = DeviceResult(site, device_error::kBadArgument);
        return 0;
    }
    // With m_count 100, firstSector 98 and count 5, n is 2: the parent reads m_start+98 and
    // m_start+99, and the three sectors after them are zeroed.
    const long long n = count > m_count - firstSector ? m_count - firstSector : count;
    // owned is non-null only on ReadSectorsInto's direct path, which has already checked that the
    // parent is an IDirectRead.
    const int result = owned ? dynamic_cast<IDirectRead*>(m_parent)->ReadSectorsInto(*owned, m_start + firstSector, n)
                             : m_parent->ReadSector(buffer, m_start + firstSector, n);
    if (!result) {
        m_lastError = m_parent->GetLastError();
        return 0;
    }
    // The part past the window's end is zeros, never the caller's old bytes.
    if (n < count)
        std::memset((owned ? owned->data() : static_cast<unsigned char*>(buffer)) + n * m_sectorSize, 0,
                    static_cast<std::size_t>((count - n) * m_sectorSize));
    // Only the first successful read of sector 0 is kept, under the lock, so later reads never
    // replace it.
    if (firstSector == 0) {
        const std::lock_guard<std::mutex> lock(m_firstLock);
        if (m_firstSector.empty())
            m_firstSector.assign(reinterpret_cast<const char*>(owned ? owned->data() : buffer), m_sectorSize);
    }
    return result;
}

bool CWindowDevice::KeptFirstSector(std::string& bytes) {
    {
        const std::lock_guard<std::mutex> lock(m_firstLock);
        if (!m_firstSector.empty()) {
            bytes = m_firstSector;
            return true;
        }
    }
    // Outside the lock: when sector 0 has not been read yet, a window that starts at the parent's
    // sector 0 can use what the parent kept.
    return m_start == 0 && DeviceKeptFirstSector(m_parent, bytes);
}

CPartitionDevice::CPartitionDevice(IStorageDevice* parent, long long start, long long count)
    : CWindowDevice(parent, start, count, kSitePartition) {}

// Holds data from now on, dropping the data held before, then fits the window to the partition's
// info.
void CPartitionDevice::SetPrivateData(IStorageDeviceData* data) {
    m_data.reset(data);
    auto* part = dynamic_cast<IPartitionDeviceData*>(data);
    if (CCollectedPartitionDeviceInfoStruct* info = part ? part->GetPartitionInfo() : nullptr) {
        m_sectorSize = SaneSectorSize(info->sectorSize, m_sectorSize);
        // A count that is not positive, or that would make m_start plus it overflow, leaves the
        // window's count as it was built.
        if (info->sectorCount > 0 && info->sectorCount <= LLONG_MAX - m_start)
            m_count = info->sectorCount;
    }
}

CCollectedPartitionDeviceInfoStruct* CPartitionDevice::GetPartitionInfo() {
    auto* part = dynamic_cast<IPartitionDeviceData*>(m_data.get());
    CCollectedPartitionDeviceInfoStruct* info = part ? part->GetPartitionInfo() : nullptr;
    if (!info)
        m_lastError = DeviceResult(m_site + kInfo, device_error::kNoRecord);
    return info;
}

CPartitionVirtualVolumeDevice::CPartitionVirtualVolumeDevice(IStorageDevice* disk, long long start, long long count)
    : CWindowDevice(disk, start, count, kSiteVirtualVolume) {
    // Starts from the disk's sector size; the volume's own info can only raise it later.
    if (disk)
        m_sectorSize = SaneSectorSize(disk->GetSectorSize(), m_sectorSize);
}

void CPartitionVirtualVolumeDevice::SetPrivateData(IStorageDeviceData* data) {
    m_data.reset(data);
    auto* volume = dynamic_cast<IVolumeDeviceData*>(data);
    if (CCollectedVolumeDeviceInfoStruct* info = volume ? volume->GetVolumeInfo() : nullptr) {
        if (info->totalSectors > 0 && info->totalSectors <= LLONG_MAX - m_start)
            m_count = info->totalSectors;
        unsigned size = SaneSectorSize(info->sectorSize, m_sectorSize);
        // The volume's sector size raises the size taken from the disk but never lowers it.
        if (size > m_sectorSize)
            m_sectorSize = size;
    }
}

CCollectedVolumeDeviceInfoStruct* CPartitionVirtualVolumeDevice::GetVolumeInfo() {
    auto* volume = dynamic_cast<IVolumeDeviceData*>(m_data.get());
    CCollectedVolumeDeviceInfoStruct* info = volume ? volume->GetVolumeInfo() : nullptr;
    if (!info)
        m_lastError = DeviceResult(m_site + kInfo, device_error::kNoRecord);
    return info;
}

IStorageDevice* CreatePartitionDevice(IStorageDevice* parent, long long start, long long count) {
    // The last check keeps start plus count within long long, so every window sector maps to a
    // representable parent sector.
    if (!parent || start < 0 || count < 1 || start > LLONG_MAX - count)
        return nullptr;
    return new CPartitionDevice(parent, start, count);
}

IStorageDevice* CreatePartitionVirtualVolumeDevice(IStorageDevice* partitionDevice) {
    if (!partitionDevice || partitionDevice->GetType() != DEVICE_PARTITION)
        return nullptr;
    auto* part = dynamic_cast<IPartitionDeviceData*>(partitionDevice->GetPrivateData());
    CCollectedPartitionDeviceInfoStruct* info = part ? part->GetPartitionInfo() : nullptr;
    // Only a partition whose info has kind 0 and names its disk gets a volume; the volume reads
    // that disk at the partition's start rather than going through the partition device.
    if (!info || info->kind != 0 || !info->disk)
        return nullptr;
    if (info->startSector < 0 || info->sectorCount < 1 || info->startSector > LLONG_MAX - info->sectorCount)
        return nullptr;
    return new CPartitionVirtualVolumeDevice(info->disk, info->startSector, info->sectorCount);
}
