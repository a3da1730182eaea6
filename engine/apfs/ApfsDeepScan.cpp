/*
 * Finds APFS structures on a device by content and hands the file nodes found to a tree builder.
 * AnalyzeBlock turns a sector range into 4096-byte blocks and reads them in groups, either lent in
 * place by the device or copied into m_buffer. AnalyzeOne then tries each block first as a new
 * container superblock, then as a lone volume superblock, and otherwise offers it to every known
 * container reader as a stale node. The readers call back through ReadBlocks, AddFileNode and
 * IsContinue. After each range the readers flush nodes pending up to its end block, and EndSearch
 * flushes them all before asking the builder to build.
 */
#include "engine/apfs/ApfsDeepScan.h"

#include "engine/apfs/ApfsFileNode.h"
#include "engine/common/Bytes.h"
#include "engine/include/BlockView.h"
#include "engine/include/StorageDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace apfs {

namespace {
constexpr long long kRootFolderId = 2; // the parent of a volume's top entries

// Clamping to UINT64_MAX turns a byte offset past 2^64 into a value beyond any device end instead
// of letting it wrap to a small block number.
std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
} // namespace

APFSDeepScan::APFSDeepScan() : m_buffer(kGroupBlocks * kBlockSize, 0) {}

// The readers release their references to the nodes; nodes the tree builder
// still holds live on until the builder goes.
APFSDeepScan::~APFSDeepScan() = default;

void APFSDeepScan::SetDevice(IStorageDevice* device) {
    m_device = device;
    const unsigned s = device ? device->GetSectorSize() : 0;
    // A missing device or a reported size of 0 falls back to 512-byte sectors.
    m_sectorSize = s >= 1 ? s : 512;
}

// Without a sink the scan never stops by itself; a sink whose Continued() returns 0 stops it.
bool APFSDeepScan::IsContinue() { return !m_sink || m_sink->Continued() != 0; }

int APFSDeepScan::AddFileNode(APFSFileNode* node) {
    // The flag is set even when there is no builder, so a node handed in twice, or before a
    // builder is set, never reaches a builder a second time.
    if (node->Has(APFSFileNode::kDelivered)) return 0;
    node->Set(APFSFileNode::kDelivered);
    if (!m_builder) return 0;
    // The builder's own reference; a refused node is not its.
    node->AddRef();
    if (m_builder->AddNode(node, SEARCHER_APFS)) return 1;
    node->Release();
    return 0;
}

int APFSDeepScan::ReadBlocks(APFSContainerReader* reader, std::uint64_t block, int byteCount, std::uint8_t* buffer) {
    const std::uint64_t s = m_sectorSize;
    // A 4096-byte block must be whole sectors.
    if (!m_device || byteCount <= 0 || s > kBlockSize || kBlockSize % s != 0) return 0;
    const std::uint64_t start = reader ? reader->StartSector() : 0;
    std::uint64_t offset = 0, sector = 0;
    // For block 10 at 512 bytes and a reader starting at sector 2048: offset 80, sector 2128.
    // Sectors above INT64_MAX are refused because ReadSector takes a signed sector.
    if (__builtin_mul_overflow(block, kBlockSize / s, &offset) || __builtin_add_overflow(start, offset, &sector) ||
        sector > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    // Bytes short of a whole sector are dropped, so a byteCount below one sector reads nothing and
    // fails.
    const auto count = static_cast<long long>(static_cast<std::uint64_t>(byteCount) / s);
    if (count == 0) return 0;
    const std::uint64_t total = m_device->GetTotalSectors();
    // Written as total - sector so the bound test cannot overflow; the whole run must lie on the
    // device.
    if (sector >= total || total - sector < static_cast<std::uint64_t>(count)) return 0;
    return m_device->ReadSector(buffer, static_cast<long long>(sector), count);
}

std::unique_ptr<APFSContainerReader> APFSDeepScan::NewReader(std::uint32_t index, std::uint64_t startSector) {
    auto reader = std::make_unique<APFSContainerReader>(this, index, startSector);
    reader->SetSectorSize(m_sectorSize);
    // Only the first reader made registers the APFS searcher, with folder 2 as the root.
    if (m_containers.empty() && m_builder) m_builder->AddSearcherInfo(SEARCHER_APFS, kRootFolderId);
    return reader;
}

bool APFSDeepScan::ClaimContainer(std::uint64_t sector, Block data) {
    if (!IsContainerSuperblock(data)) return false;
    // A copy in the checkpoint area of a container already read.
    for (const auto& [key, r] : m_containers)
        if (sector - r->StartSector() < r->RangeSectors() &&
            std::memcmp(r->Uuid().data(), data.data() + nx::kUuid, r->Uuid().size()) == 0)
            return true;
    if (m_containers.count(sector)) return true;
    auto reader = NewReader(static_cast<std::uint32_t>(m_containers.size()), sector);
    APFSContainerReader* r = reader.get();
    m_containers.emplace(sector, std::move(reader));
    // Kept for GetSearchedPartitionInfo, which copies it into each record's m_firstBytes.
    m_firstBlocks[sector].assign(reinterpret_cast<const char*>(data.data()), data.size());
    r->ReadContainer();
    return true;
}

bool APFSDeepScan::ClaimLoneVolume(std::uint64_t sector, Block data) {
    // Only while no container is known; claiming one fills m_containers, so a scan takes at most
    // one lone volume.
    if (!m_containers.empty() || bytes::Le32(data, apsb::kMagic) != apsb::kMagicValue) return false;
    auto reader = NewReader(0, 0);
    APFSContainerReader* r = reader.get();
    m_containers.emplace(sector, std::move(reader));
    // Sector 16 at 512 bytes is byte 8192, block 2.
    r->ReadLoneVolume(SaturatingMul(sector, m_sectorSize) / kBlockSize, m_device ? m_device->GetTotalSectors() : 0);
    // Whatever the scan finds for it later is older than its live tree.
    r->SetHistory();
    return true;
}

void APFSDeepScan::AnalyzeOne(std::uint64_t block, Block data) {
    if (!PassesObjectHeader(data)) return;
    const std::uint64_t sector = SaturatingMul(block, kBlockSize) / m_sectorSize;
    if (ClaimContainer(sector, data) || ClaimLoneVolume(sector, data)) return;
    for (auto& [key, reader] : m_containers) {
        if (!IsContinue()) return;
        reader->AnalyzeStaleNode(sector, block, data);
    }
}

int APFSDeepScan::AnalyzeBlock(long long firstSector, long long sectorCount) {
    if (!m_device || firstSector < 0 || sectorCount <= 0) return 1;
    const unsigned __int128 s = m_sectorSize;
    // Range ends are rounded down: sectors 100 to 149 at 512 bytes give blocks 12 to 17, and block
    // 18, cut by the range end, becomes the first block of a range starting at sector 150.
    const auto first = static_cast<std::uint64_t>(firstSector * s / kBlockSize);
    auto end = static_cast<std::uint64_t>((static_cast<unsigned __int128>(firstSector) + sectorCount) * s / kBlockSize);
    // Only blocks that exist are read: a group reaching past the device end
    // would fail whole and leave its first blocks untested.
    end = std::min<std::uint64_t>(end, SaturatingMul(m_device->GetTotalSectors(), m_sectorSize) / kBlockSize);
    if (IsContinue() && first < end) {
        for (std::uint64_t b = first; b < end; b += kGroupBlocks) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kGroupBlocks, end - b));
            // Blocks are examined in place where the device lends them.
            const bool whole = m_sectorSize > 0 && m_sectorSize <= kBlockSize && kBlockSize % m_sectorSize == 0;
            const std::uint8_t* data =
                whole ? ViewSectors(m_device, static_cast<long long>(b * (kBlockSize / m_sectorSize)),
                                    static_cast<long long>(n * (kBlockSize / m_sectorSize)))
                      : nullptr;
            // A group that can be neither lent nor read is skipped whole, with none of its blocks
            // tested.
            if (!data && !ReadBlocks(nullptr, b, static_cast<int>(n * kBlockSize), m_buffer.data())) continue;
            if (!IsContinue()) continue;
            if (!data) data = m_buffer.data();
            for (std::size_t i = 0; i < n; ++i) {
                AnalyzeOne(b + i, Block(data + i * kBlockSize, kBlockSize));
                if (!IsContinue()) break;
            }
            if (!IsContinue()) break;
        }
    }
    for (auto& [key, reader] : m_containers) {
        if (!IsContinue()) break;
        // Clamped because FlushPendingNodes takes a signed block number.
        reader->FlushPendingNodes(static_cast<long long>(std::min<std::uint64_t>(end, INT64_MAX)));
    }
    return 1;
}

void APFSDeepScan::EndSearch(int build) {
    if (build == 0 || m_containers.empty() || !m_builder) return;
    // -1 flushes every pending node whatever its block.
    for (auto& [key, reader] : m_containers) reader->FlushPendingNodes(-1);
    m_builder->SetPartitonDevice(nullptr, m_device);
    m_builder->FlashBuild(SEARCHER_APFS);
}

int APFSDeepScan::GetSearchedPartitionInfo(CSearchedPartitionInfo** records, int n) {
    // The number of containers, whatever the array holds: a caller with too
    // small an array asks again for them all.
    const int count = static_cast<int>(std::min<std::size_t>(m_containers.size(), INT32_MAX));
    // Nothing is allocated when the array is null or short, only the count is returned.
    if (!records || n < count) return count;
    int filled = 0;
    for (const auto& [key, reader] : m_containers) {
        auto* p = new CSearchedPartitionInfo(m_sectorSize);
        // Indexes follow map order, that is ascending start sector.
        p->m_partitionIndex = static_cast<std::uint16_t>(filled);
        p->m_fileSystemType = FS_APFS;
        p->m_sectorsPerCluster = 1;
        p->m_clusterOrigin = static_cast<std::int64_t>(reader->StartSector());
        p->m_startSector = static_cast<std::int64_t>(reader->StartSector());
        p->SetTotalSectors(reader->RangeSectors());
        if (const auto kept = m_firstBlocks.find(reader->StartSector()); kept != m_firstBlocks.end())
            p->m_firstBytes = kept->second;
        records[filled++] = p;
    }
    return filled;
}

ICompleteFileSystemSearchController* CreateAPFSDeepSearcher() { return new APFSDeepScan; }

IQuickFileSystemSearchController* CreateAPFSQuickSearcher() { return nullptr; }

} // namespace apfs
