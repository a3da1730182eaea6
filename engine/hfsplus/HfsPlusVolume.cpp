/*
 * Reads an HFS+ volume from a storage device and gives access to its special files and B-trees.
 * Open reads the volume header, falling back to the alternate one at the device's end when the
 * first cannot be read, then builds the journal, the extents file and tree, the attributes tree
 * when there is one, and last the catalog, held in memory by a CHFSPlusFileCache. Special files
 * are read through CHFSPlusRawfile, which maps fork offsets onto the extents ForkExtents lists
 * from the fork data and the overflow tree. Device reads go through ReadAround, which records
 * unreadable stretches instead of failing. CHFSPlusVolumeAnalyze recognises a volume at a given
 * sector.
 */
#include "engine/hfsplus/HfsPlusVolume.h"

#include "engine/hfsplus/HfsPlusJournal.h"
#include "engine/include/StorageDevice.h"
#include "engine/utility/CatchExeception.h"
#include "engine/utility/SectorReads.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace bytes;

namespace hfsplus {

namespace {
// The largest catalog kept in memory.
constexpr std::uint64_t kMaxCache = 0x10000000;
// Overflow look-ups of one fork: far more than any real fork needs, and a
// bound on what a damaged extents tree can make the walk do.
constexpr unsigned kMaxOverflowRecords = 1u << 16;
} // namespace

// Answers the alternate header only when the whole device is the volume: the header must fit in
// one sector and its blocks must cover the device to within less than one block; anything else
// gives an empty vector.
std::vector<std::uint8_t> AlternateVolumeHeader(IStorageDevice* device) {
    const unsigned sectorSize = device ? device->GetSectorSize() : 0;
    if (sectorSize < 512 || sectorSize % 512 != 0 || sectorSize > (1u << 16)) return {};
    const std::uint64_t total = device->GetTotalSectors();
    // Guards the product total * sectorSize against overflow.
    if (total > UINT64_MAX / sectorSize) return {};
    const std::uint64_t volumeBytes = total * sectorSize;
    // Below this size the alternate header would overlap the primary one, which ends
    // kVolumeHeaderOffset + kVolumeHeaderSize bytes in.
    if (volumeBytes < 2 * kVolumeHeaderOffset + kVolumeHeaderSize) return {};
    const std::uint64_t at = volumeBytes - kVolumeHeaderOffset;
    std::vector<std::uint8_t> sector(sectorSize);
    // With the header 1024 bytes before the end and 4096-byte sectors it starts 3072 bytes into
    // the last sector and fits; only a header split across two sectors is refused.
    if (at % sectorSize + kVolumeHeaderSize > sectorSize ||
        device->ReadSector(sector.data(), static_cast<long long>(at / sectorSize), 1) == 0)
        return {};
    std::vector<std::uint8_t> header(sector.begin() + static_cast<std::ptrdiff_t>(at % sectorSize),
                                     sector.begin() +
                                         static_cast<std::ptrdiff_t>(at % sectorSize + kVolumeHeaderSize));
    if (!IsValidVolumeHeader(header.data(), kVolumeHeaderSize)) return {};
    const HFSPlusVolumeHeader h = ReadVolumeHeader(header);
    const std::uint64_t claimed = std::uint64_t{h.totalBlocks} * h.blockSize;
    // E.g. blockSize 4096 on a device of 1,000,000 bytes: 244 blocks (999,424 bytes, 576 short)
    // pass, 243 blocks (4,672 short) do not.
    if (claimed > volumeBytes || volumeBytes - claimed >= h.blockSize) return {};
    CatchExeception::WriteLog(
        "HFS+ volume header unreadable: the alternate header at byte %" PRIu64 " read instead\n", at);
    return header;
}

// Builds the bytes kept for a volume opened from its alternate header: from the start of the
// sector holding it to the volume's end, zeros but for the header in place. E.g. 1000 sectors of
// 512 with the header 1024 bytes before the end: at and from are both 510976, and 1024 bytes are
// kept with the header in the first 512.
std::string KeptAlternateHeader(const std::uint8_t* header, unsigned sectorSize, std::uint64_t volumeSectors) {
    if (!header || sectorSize < 512 || sectorSize % 512 != 0 || sectorSize > (1u << 16) ||
        volumeSectors > UINT64_MAX / sectorSize)
        return {};
    const std::uint64_t volumeBytes = volumeSectors * sectorSize;
    if (volumeBytes < 2 * kVolumeHeaderOffset + kVolumeHeaderSize) return {};
    const std::uint64_t at = volumeBytes - kVolumeHeaderOffset;
    const std::uint64_t from = at / sectorSize * sectorSize;
    std::string bytes(static_cast<std::size_t>(volumeBytes - from), '\0');
    std::memcpy(bytes.data() + (at - from), header, kVolumeHeaderSize);
    return bytes;
}

// ---- special files ----------------------------------------------------------

CHFSPlusRawfile::CHFSPlusRawfile(CHFSPlusVolume* volume, std::uint32_t fileId, const HFSPlusForkData& fork)
    : m_volume(volume), m_fileId(fileId) {
    if (!volume) {
        m_result = MakeResult(ResultLib::HfsPlus, 20, kErrNullArg);
        return;
    }
    // The extents come from the fork and the overflow tree only, never from deleted records; a
    // failed look-up leaves those found so far and puts its code in m_result.
    m_extents = volume->ForkExtents(fileId, 0, fork, false, &m_result);
}

std::uint64_t CHFSPlusRawfile::Read(std::uint64_t offset, unsigned char* buffer, std::uint64_t length) {
    return RawRead(offset, buffer, length);
}

// Maps a logical range onto the extents in order, base being the logical offset where the current
// extent starts. E.g. block size 4096, extents (10, 2) then (50, 1), offset 9000: the first covers
// 0 to 8192 and is skipped, and the read starts 808 bytes into block 50.
std::uint64_t CHFSPlusRawfile::RawRead(std::uint64_t offset, unsigned char* buffer, std::uint64_t length,
                                       std::vector<std::pair<std::uint64_t, std::uint64_t>>* lost) {
    if (!m_volume || !m_volume->Header() || !buffer) {
        m_result = MakeResult(ResultLib::HfsPlus, 21, kErrMissing);
        return 0;
    }
    const std::uint64_t blockSize = m_volume->Header()->blockSize;
    std::uint64_t done = 0, base = 0;
    for (const HFSPlusExtentDescriptor& e : m_extents) {
        if (done == length) break;
        const std::uint64_t bytes = e.blockCount * blockSize;
        const std::uint64_t at = offset + done;
        if (at >= base + bytes) {
            base += bytes;
            continue;
        }
        const std::uint64_t inside = at - base;
        const std::uint64_t n = std::min(bytes - inside, length - done);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> missed;
        std::uint64_t got = m_volume->ReadAround(e.startBlock * blockSize + inside, buffer + done, n, missed);
        // Without a list to take the unreadable stretches, only the bytes before the first of them
        // count, so the loop ends there as a short read.
        if (!missed.empty() && !lost) got = missed.front().first;
        for (const auto& [from, bytes] : missed)
            if (lost) lost->emplace_back(at + from, bytes);
        done += got;
        if (got != n) {
            m_result = MakeResult(ResultLib::HfsPlus, 22, kErrShortRead);
            CatchExeception::WriteLog("Location%" PRIu64 "Size%" PRIu64 "\n", offset, length - done);
            return done;
        }
        base += bytes;
    }
    // Extents that end before the range does leave done short of length.
    if (done != length) {
        m_result = MakeResult(ResultLib::HfsPlus, 23, kErrInvalid);
        CatchExeception::WriteLog("Location%" PRIu64 "Size%" PRIu64 "\n", offset, length - done);
    }
    return done;
}

CHFSPlusFileCache::CHFSPlusFileCache(CHFSPlusVolume* volume, std::uint32_t fileId, const HFSPlusForkData& fork)
    : CHFSPlusRawfile(volume, fileId, fork) {
    // Without a header no cache is built and every Read goes to the device.
    if (!volume || !volume->Header()) return;
    std::uint64_t listed = 0;
    for (const HFSPlusExtentDescriptor& e : m_extents) listed += e.blockCount;
    // Never more than the device holds, whatever the fork claims.
    const std::uint64_t deviceBytes = volume->DeviceBytes();
    const std::uint64_t want = std::min({listed * volume->Header()->blockSize, kMaxCache, deviceBytes});
    m_cache.resize(want);
    // Unreadable stretches do not fail the fill, they are kept in m_lost; only a short count drops
    // the cache, after which every Read goes to RawRead.
    if (RawRead(0, m_cache.data(), want, &m_lost) != want) {
        std::vector<std::uint8_t>().swap(m_cache);
        m_lost.clear();
    }
}

std::uint64_t CHFSPlusFileCache::Read(std::uint64_t offset, unsigned char* buffer, std::uint64_t length) {
    // Ranges that begin past the cache, which kMaxCache or the device size may have cut, are read
    // from the device.
    if (m_cache.empty() || offset >= m_cache.size() || !buffer) return RawRead(offset, buffer, length);
    // What could not be read is not read again: the read fails where it first lies.
    std::uint64_t end = offset + std::min<std::uint64_t>(length, m_cache.size() - offset);
    // E.g. a cache of 8192 bytes with (4096, 512) lost: 200 bytes at 4000 stop at 4096 and 96 come
    // back; a read running past the cache's end also comes back short with the same code.
    for (const auto& [from, bytes] : m_lost)
        if (from < end && offset < from + bytes) end = std::max(offset, from);
    if (end < offset + length) {
        m_result = MakeResult(ResultLib::HfsPlus, 24, kErrShortRead);
        if (end > offset) std::memcpy(buffer, m_cache.data() + offset, end - offset);
        return end - offset;
    }
    const std::uint64_t n = std::min<std::uint64_t>(length, m_cache.size() - offset);
    std::memcpy(buffer, m_cache.data() + offset, n);
    return n;
}

// ---- volume -------------------------------------------------------------------

CHFSPlusVolume::CHFSPlusVolume(IStorageDevice* device, bool noCatalogCache)
    : m_device(device), m_result(MakeResult(ResultLib::HfsPlus, 30, kErrMissing)) {
    m_result = Open(noCatalogCache);
}

CHFSPlusVolume::~CHFSPlusVolume() = default;

ResultCode CHFSPlusVolume::Open(bool noCatalogCache) {
    if (!m_device) return HFS_ERROR(kErrNullArg);
    m_sectorSize = m_device->GetSectorSize();
    if (m_sectorSize == 0) return HFS_ERROR(kErrInvalid);
    std::vector<std::uint8_t> raw(kVolumeHeaderSize);
    // A header that cannot be read is answered by the alternate one at the
    // device's end (the device is the volume); one that reads but is not a
    // volume's is not: that is no HFS+ volume.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;
    // A read that had to skip any stretch counts as unreadable too.
    if (ReadAround(kVolumeHeaderOffset, raw.data(), raw.size(), lost) != raw.size() || !lost.empty()) {
        raw = AlternateVolumeHeader(m_device);
        if (raw.empty()) return HFS_ERROR(kErrShortRead);
        // Kept so callers can tell the volume was opened from its alternate header.
        m_alternate = raw;
    }
    // Everything below divides by and multiplies with the header's sizes.
    if (!IsOpenableVolumeHeader(raw.data(), static_cast<unsigned short>(raw.size()))) return HFS_ERROR(kErrInvalid);
    m_header = ReadVolumeHeader(raw);
    if (m_header->IsJournaled() && m_header->journalInfoBlock >= m_header->totalBlocks)
        CatchExeception::WriteLog("HFS+ journal info block %u past the volume's %u blocks: opened without its journal\n",
                                  m_header->journalInfoBlock, m_header->totalBlocks);
    if (m_header->catalogFile.logicalSize != std::uint64_t{m_header->blockSize} * m_header->catalogFile.totalBlocks)
        CatchExeception::WriteLog("HFS+ catalog size %" PRIu64 " differs from its %u blocks: read by its extents\n",
                                  m_header->catalogFile.logicalSize, m_header->catalogFile.totalBlocks);

    // Extents and attributes come before the catalog: the catalog fork may continue in the extents
    // overflow tree, which ForkExtents searches through m_extentsTree.
    m_journal = std::make_unique<CHFSPlusJournal>(this);
    m_extentsFile = std::make_unique<CHFSPlusRawfile>(this, kExtentsFileId, m_header->extentsFile);
    m_extentsTree = std::make_unique<CHFSPlusExtents>(m_extentsFile.get());
    if (m_header->attributesFile.totalBlocks != 0) {
        m_attributesFile = std::make_unique<CHFSPlusRawfile>(this, kAttributesFileId, m_header->attributesFile);
        m_attributesTree = std::make_unique<CHFSPlusAttribute>(m_attributesFile.get());
        // An attributes file whose header record cannot be read leaves the volume without an
        // attributes tree rather than failing the open.
        if (!m_attributesTree->GetHeaderRec()) m_attributesTree.reset();
    }
    // Asked for no catalog, the open stops with a failing code once extents and attributes are set
    // up, and Tree(kCatalogFileId) then answers null.
    if (noCatalogCache) return HFS_ERROR(kErrInvalid);
    m_catalogFile = std::make_unique<CHFSPlusFileCache>(this, kCatalogFileId, m_header->catalogFile);
    m_catalogTree = std::make_unique<CHFSPlusCatalog>(m_catalogFile.get());
    if (!m_catalogTree->GetHeaderRec()) return HFS_ERROR(kErrInvalid);
    // Kept for FindDeleteCatalog, which compares keys the way this catalog does.
    m_keyCompareType = m_catalogTree->GetHeaderRec()->keyCompareType;
    return 0;
}

// Reads any byte range: a partial head sector and a partial tail through a one-sector buffer, the
// whole sectors between straight into the caller's buffer. E.g. 512-byte sectors, offset 700,
// length 1500: 324 bytes from sector 1, sectors 2 and 3 whole, then 152 bytes from sector 4. Any
// failed device read stops it, answering the bytes done so far.
std::uint64_t CHFSPlusVolume::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (!m_device || !buffer || m_sectorSize == 0) {
        m_result = MakeResult(ResultLib::HfsPlus, 31, kErrDevice);
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t done = 0;
    // One device sector of bounce buffer, whatever the sector size.
    std::vector<unsigned char> sector;
    auto fail = [&](std::uint32_t error) {
        m_result = MakeResult(ResultLib::HfsPlus, 32, error);
        CatchExeception::WriteLog("Location%" PRIu64 "Size:%" PRIu64 "\n", offset, length - done);
        return done;
    };
    auto readPartial = [&](std::uint64_t at, std::uint64_t n) {
        sector.resize(m_sectorSize);
        if (m_device->ReadSector(sector.data(), static_cast<long long>(at / m_sectorSize), 1) == 0) return false;
        std::memcpy(out + done, sector.data() + at % m_sectorSize, n);
        done += n;
        return true;
    };
    if (length == 0) return 0;
    if (offset % m_sectorSize != 0) {
        // Capped at length, so a range inside one sector is finished here.
        const std::uint64_t n = std::min<std::uint64_t>(m_sectorSize - offset % m_sectorSize, length);
        if (!readPartial(offset, n)) return fail(kErrDevice);
    }
    const std::uint64_t whole = (length - done) / m_sectorSize;
    if (whole > 0) {
        if (m_device->ReadSector(out + done, static_cast<long long>((offset + done) / m_sectorSize),
                                 static_cast<long long>(whole)) == 0)
            return fail(kErrDevice);
        done += whole * m_sectorSize;
    }
    if (done < length && !readPartial(offset + done, length - done)) return fail(kErrDevice);
    return done;
}

// Always answers length; the stretches that could not be read are appended to lost as (start,
// size) relative to offset, a stretch that continues the last one being merged into it.
std::uint64_t CHFSPlusVolume::ReadAround(std::uint64_t offset, void* buffer, std::uint64_t length,
                                         std::vector<std::pair<std::uint64_t, std::uint64_t>>& lost) {
    if (!m_device || !buffer || m_sectorSize == 0) {
        m_result = MakeResult(ResultLib::HfsPlus, 39, kErrDevice);
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    // Pieces of at most 1 MiB, so a large structure needs no second copy of itself.
    const std::uint64_t pieceSectors = std::max<std::uint64_t>(1, (1u << 20) / m_sectorSize);
    std::vector<unsigned char> sectors;
    std::vector<bool> bad;
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t at = offset + done;
        const std::uint64_t first = at / m_sectorSize;
        const std::uint64_t count =
            std::min(pieceSectors, (at % m_sectorSize + (length - done) + m_sectorSize - 1) / m_sectorSize);
        sectors.assign(count * m_sectorSize, 0);
        // Past the device's end nothing is read (nor counted as unreadable): a
        // cut image or a damaged extent, not a failing sector.
        const std::uint64_t total = m_device->GetTotalSectors();
        const std::uint64_t there = first < total ? std::min(count, total - first) : 0;
        salvor::ReadAroundBadSectors(m_device, sectors.data(), static_cast<long long>(first),
                                     static_cast<long long>(there), &bad);
        bad.resize(count, true);
        const std::uint64_t skip = at % m_sectorSize;
        const std::uint64_t n = std::min(count * m_sectorSize - skip, length - done);
        std::memcpy(out + done, sectors.data() + skip, n);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!bad[i]) continue;
            // The sector's bytes within [done, done + n).
            const std::uint64_t from = std::max(i * m_sectorSize, skip) - skip;
            const std::uint64_t to = std::min((i + 1) * m_sectorSize - skip, n);
            // Adjacent unreadable sectors, in this piece or across pieces, make one stretch.
            if (!lost.empty() && lost.back().first + lost.back().second == done + from)
                lost.back().second += to - from;
            else
                lost.emplace_back(done + from, to - from);
        }
        done += n;
    }
    if (!lost.empty())
        CatchExeception::WriteLog("HFS+ structure at byte %" PRIu64 " read around %zu unreadable stretches\n", offset,
                                  lost.size());
    return length;
}

std::uint64_t CHFSPlusVolume::DeviceBytes() const {
    return m_device ? m_device->GetTotalSectors() * m_sectorSize : 0;
}

// Only the three B-tree files have trees; the catalog's or attributes' may be null when the open
// stopped early or found none.
CHFSPlusBTreeOptionBase* CHFSPlusVolume::Tree(std::uint32_t fileId) {
    switch (fileId) {
    case kExtentsFileId: return m_extentsTree.get();
    case kCatalogFileId: return m_catalogTree.get();
    case kAttributesFileId: return m_attributesTree.get();
    default: return nullptr;
    }
}

ResultCode CHFSPlusVolume::Search(std::uint32_t fileId, const BTKey& key, HFSPlusSearchResult& result,
                                  std::vector<std::uint8_t>* data) {
    // Cleared first, so a failing call never leaves an earlier find in result.
    result = {};
    if (!m_header) return MakeResult(ResultLib::HfsPlus, 33, kErrNullArg);
    if (fileId != kExtentsFileId && fileId != kCatalogFileId && fileId != kAttributesFileId)
        return MakeResult(ResultLib::HfsPlus, 34, kErrFileId);
    CHFSPlusBTreeOptionBase* tree = Tree(fileId);
    if (!tree) return MakeResult(ResultLib::HfsPlus, 35, kErrMissing);
    return tree->Search(key, result, data);
}

// Lists a fork's extents: those in the fork data, then, while blocks remain, the overflow records
// keyed by fork type, file id and the blocks listed so far, falling back to deleted extent records
// when useDeleted is set. On failure the extents found so far are still returned and failure, when
// given, gets the code.
std::vector<HFSPlusExtentDescriptor> CHFSPlusVolume::ForkExtents(std::uint32_t fileId, std::uint8_t forkType,
                                                                 const HFSPlusForkData& fork, bool useDeleted,
                                                                 ResultCode* failure) {
    std::vector<HFSPlusExtentDescriptor> out;
    std::uint32_t remaining = fork.totalBlocks, listed = 0;
    HFSPlusExtentRecord record = fork.extents;
    for (unsigned lookups = 0; remaining > 0; ++lookups) {
        // An extent that covers the rest ends the walk, whatever its count says.
        const std::uint32_t added = AppendExtents(record, remaining, out);
        listed += added;
        // AppendExtents takes the blocks it adds off remaining, so zero means the fork is fully
        // listed.
        if (remaining == 0) break;
        // The extents file cannot continue in itself; a record that adds
        // nothing, or too many records, is damage.
        if (fileId == kExtentsFileId || (lookups > 0 && added == 0) || lookups >= kMaxOverflowRecords) {
            if (failure) *failure = MakeResult(ResultLib::HfsPlus, 36, kErrInvalid);
            break;
        }
        BTKey key;
        // E.g. after 80 blocks of the data fork (forkType 0) of file 42, the look-up key holds 0,
        // 42 and start block 80.
        key.keyLength = 10;
        key.forkType = forkType;
        key.parentID = fileId;
        key.startBlock = listed;
        HFSPlusSearchResult found;
        std::vector<std::uint8_t> data;
        if (m_extentsTree && m_extentsTree->Search(key, found, &data) == 0 && found.found) {
            record = ReadExtentRecord(data, 0);
        } else if (!useDeleted || !FindDeleteExtent(key, found, record)) {
            if (failure) *failure = MakeResult(ResultLib::HfsPlus, 37, kErrInvalid);
            break;
        }
    }
    return out;
}

// Answers the inline data of the named attribute, from the attributes tree or else from the
// deleted attribute records; any other record type, or no record, gives an empty vector.
std::vector<std::uint8_t> CHFSPlusVolume::getAttribute(std::uint32_t fileId, const char* name) {
    if (!m_header || !name) return {};
    BTKey key;
    key.name = ASCIIToUnicode(name);
    // Twice the name's UTF-16 units plus 12: a three-character name gives 18.
    key.keyLength = static_cast<std::uint16_t>(2 * key.name.size() + 12);
    key.parentID = fileId;
    HFSPlusAttrRecord record;
    HFSPlusSearchResult found;
    std::vector<std::uint8_t> data;
    if (m_attributesTree && m_attributesTree->Search(key, found, &data) == 0 && found.found) {
        if (!ReadAttributeRecord(data, record)) return {};
    } else if (!FindDeleteAttribute(key, found, record)) {
        return {};
    }
    if (record.recordType != kAttrInlineData) {
        return {};
    }
    return record.data;
}

// True when the volume byte offset lies inside one of the fork's extents, overflow included; block
// size 4096 and an extent (10, 2) hold offsets 40960 to 49151.
bool CHFSPlusVolume::IsBelongToFile(std::uint32_t fileId, const HFSPlusForkData& fork, std::uint64_t offset) {
    if (!m_header) return false;
    const std::uint64_t blockSize = m_header->blockSize;
    for (const HFSPlusExtentDescriptor& e : ForkExtents(fileId, 0, fork, false))
        if (e.startBlock * blockSize <= offset && offset < (std::uint64_t{e.startBlock} + e.blockCount) * blockSize)
            return true;
    return false;
}

std::uint32_t CHFSPlusVolume::GetNodeBelongToFile(std::uint64_t offset) {
    if (!m_header) {
        m_result = MakeResult(ResultLib::HfsPlus, 38, kErrMissing);
        return 0;
    }
    // Checked in this order, so an offset two forks claim goes to the first; 0 answers none.
    const std::pair<std::uint32_t, const HFSPlusForkData*> order[] = {
        {kCatalogFileId, &m_header->catalogFile},
        {kExtentsFileId, &m_header->extentsFile},
        {kAttributesFileId, &m_header->attributesFile},
        {kAllocationFileId, &m_header->allocationFile},
        {kStartupFileId, &m_header->startupFile}};
    for (auto [id, fork] : order)
        if (IsBelongToFile(id, *fork, offset)) return id;
    return 0;
}

namespace {
// Linear search: the first entry in list order whose key compares equal wins.
template <typename Record>
bool FindDeleted(const std::list<DeletedEntry<Record>>& list, const BTKey& key,
                 const std::function<int(const BTKey&, const BTKey&)>& compare, HFSPlusSearchResult& result,
                 Record& record) {
    result.found = 0;
    for (const DeletedEntry<Record>& e : list)
        if (compare(e.key, key) == 0) {
            record = e.record;
            result.found = 1;
            return true;
        }
    return false;
}
} // namespace

bool CHFSPlusVolume::FindDeleteCatalog(const BTKey& key, HFSPlusSearchResult& result,
                                       HFSPlusCatalogRecord& record) const {
    // Copied so the comparison captures a value, not the volume.
    const std::uint8_t type = m_keyCompareType;
    return FindDeleted(
        m_deletedCatalog, key, [type](const BTKey& a, const BTKey& b) { return CompareCatalogKey(a, b, type); }, result,
        record);
}

bool CHFSPlusVolume::FindDeleteExtent(const BTKey& key, HFSPlusSearchResult& result,
                                      HFSPlusExtentRecord& record) const {
    return FindDeleted(m_deletedExtents, key, CompareExtentKey, result, record);
}

bool CHFSPlusVolume::FindDeleteAttribute(const BTKey& key, HFSPlusSearchResult& result,
                                         HFSPlusAttrRecord& record) const {
    return FindDeleted(m_deletedAttributes, key, CompareAttributeKey, result, record);
}

void CHFSPlusVolume::DumpMap() const {
    CatchExeception::WriteLog("###Begin Dump Find Records###\n");
    for (const auto& e : m_deletedCatalog)
        CatchExeception::WriteLog("parent %u name %s\n", static_cast<unsigned>(e.key.parentID),
                                  CatalogNameToUtf8(e.key.name).c_str());
    CatchExeception::WriteLog("###End Dump Find Records###\n");
    CatchExeception::WriteLog("Dump Find Extents %zu, attributes %zu\n", m_deletedExtents.size(),
                              m_deletedAttributes.size());
}

// ---- recogniser -----------------------------------------------------------------

CHFSPlusVolumeAnalyze::CHFSPlusVolumeAnalyze(IStorageDevice* device, unsigned long long startSector) {
    // Leaves m_kind unset when no openable header is found at startSector; otherwise takes the
    // volume's size in sectors and a serial from the header.
    const unsigned sectorSize = device ? device->GetSectorSize() : 0;
    if (sectorSize < 512 || sectorSize % 512 != 0 || sectorSize > (1u << 16)) return;
    std::vector<std::uint8_t> sector(sectorSize);
    // The header's byte within the sector holding its start: 512-byte sectors read sector
    // startSector + 2 from byte 0.
    std::size_t at = kVolumeHeaderOffset % sectorSize;
    if (device->ReadSector(sector.data(),
                           static_cast<long long>(startSector + kVolumeHeaderOffset / sectorSize), 1) == 0) {
        // Only a device that is the volume (startSector 0: a partition's,
        // or a volume listed whole) has its end where the volume's is.
        if (startSector != 0) return;
        sector = AlternateVolumeHeader(device);
        if (sector.empty()) return;
        // AlternateVolumeHeader answers the header alone, so it starts at byte 0.
        at = 0;
    }
    if (sector.size() - at < kVolumeHeaderSize || !IsOpenableVolumeHeader(sector.data() + at, kVolumeHeaderSize))
        return;
    const HFSPlusVolumeHeader h = ReadVolumeHeader(Bytes(sector).subspan(at));
    m_kind = FS_HFSPLUS;
    // E.g. 244 blocks of 4096 on 512-byte sectors give 1952 sectors.
    m_totalSectors = std::uint64_t{h.totalBlocks} * h.blockSize / sectorSize;
    // The creation date fills both halves of a 64-bit value before the XOR with the volume id.
    m_serial = h.VolumeId() ^ (std::uint64_t{h.createDate} << 32 | h.createDate);
}

void CHFSPlusVolumeAnalyze::GetLabel(char* buffer, int size) {
    // Zeroes at most 100 bytes: an HFS+ volume is given no label here.
    if (buffer && size >= 1) std::memset(buffer, 0, static_cast<std::size_t>(std::min(size, 100)));
}

IVolumeAnalyze* CreateHFSPlusVolumeAnalyze(IStorageDevice* device, unsigned long long startSector) {
    return new CHFSPlusVolumeAnalyze(device, startSector);
}

} // namespace hfsplus
