/*
 * Runs the HFS+ quick scan over a device that is itself the volume. QuickSearchFiles opens a
 * CHFSPlusVolume, hands it to a CHFSPlusPrivateData that keeps it alive for the readers of the
 * found files, keeps the header's sectors, then calls QuickSearchVolume. That function lets the
 * journal list the deleted catalog records, hands each to the builder as a deleted node, then
 * walks the live catalog and hands over every file and folder record. A progress object counts
 * both passes against a total that grows once the deleted records are known.
 * GetSearchedPartitionInfo afterwards describes the one volume found, starting at sector 0.
 */
#include "engine/hfsplus/HfsPlusQuickSearch.h"

#include "engine/hfsplus/HfsPlusFileNode.h"
#include "engine/hfsplus/HfsPlusJournal.h"
#include "engine/hfsplus/HfsPlusVolume.h"
#include "engine/include/StorageDevice.h"

#include <new>

namespace hfsplus {

CHFSPlusQuickFileSystemSearchProgress::CHFSPlusQuickFileSystemSearchProgress(IProgress* sink, bool quiet)
    : m_sink(sink), m_record(MakeProgress(PROGRESS_RUNNING, 0, 0)), m_quiet(quiet) {}

// Reports the finished state when the scan's progress object goes out of scope, so every return
// path of the scan ends the progress; a quiet one reports nothing.
CHFSPlusQuickFileSystemSearchProgress::~CHFSPlusQuickFileSystemSearchProgress() {
    if (m_quiet || !m_sink) return;
    m_record.state = PROGRESS_FINISHED;
    m_sink->UpdateProgress(&m_record);
}

// Each call counts one record; the sink sees the running count against whatever total SetTotal set
// last.
void CHFSPlusQuickFileSystemSearchProgress::UpdateProgress() {
    if (m_quiet) return;
    ++m_record.current;
    if (m_sink) m_sink->UpdateProgress(&m_record);
}

// With no sink the scan never stops early; otherwise any nonzero answer from the sink means go on.
bool CHFSPlusQuickFileSystemSearchProgress::Continued() { return !m_sink || m_sink->Continued() != 0; }

CHFSPlusPrivateData::CHFSPlusPrivateData(std::unique_ptr<CHFSPlusVolume> volume) : m_volume(std::move(volume)) {}
CHFSPlusPrivateData::~CHFSPlusPrivateData() = default;

namespace {
// Hands one node to the builder; answers whether it was taken.
bool AddNode(IDirecotryTreeBuilder* builder, CHFSPlusVolume& volume, const BTKey& key,
             const HFSPlusCatalogRecord& record, bool deleted, CHFSPlusQuickFileSystemSearchProgress& progress) {
    // The journal's own files hold the file system's log, nothing of the user's.
    if (volume.Header() && volume.Journal() && IsJournalFile(*volume.Header(), volume.Journal()->Info(), key, record)) {
        // A live journal file is still counted though not handed over, so the count can still
        // reach the total taken from the header's counts.
        if (!deleted) progress.UpdateProgress();
        return false;
    }
    auto* node = new CHFSPlusFileNode(&volume, key, record, deleted);
    // A node whose id comes out as -1 is dropped before it is counted or offered to the builder.
    if (node->GetCurrentNodeID() == -1) {
        node->Release();
        return false;
    }
    // A deleted record was counted when the journal gave it: counting it
    // again would take the progress past its total.
    if (!deleted) progress.UpdateProgress();
    // The builder keeps the node only when it takes it; a refused node is released here.
    if (!builder->AddNode(node, SEARCHER_HFSPLUS)) {
        node->Release();
        return false;
    }
    return true;
}
} // namespace

ResultCode QuickSearchVolume(CHFSPlusVolume& volume, IDirecotryTreeBuilder* builder,
                             CHFSPlusQuickFileSystemSearchProgress& progress) {
    if (!volume.Journal() || !volume.Header()) return MakeResult(ResultLib::HfsPlus, 50, kErrMissing);
    // The header's file and folder counts plus one make the first total; 10 files and 3 folders
    // give 14.
    const std::uint64_t counts = std::uint64_t{volume.Header()->fileCount} + volume.Header()->folderCount + 1;
    progress.SetTotal(counts);
    std::uint64_t deletedCount = 0;
    // The journal calls back once per deleted catalog record it finds, asking the sink whether to
    // go on; each one is counted here, so the total set next includes them.
    volume.Journal()->GetDeleteRecord([&] { return progress.Continued(); },
                                      [&] {
                                          ++deletedCount;
                                          progress.UpdateProgress();
                                      });
    progress.SetTotal(deletedCount + counts);
    // Drains the volume's deleted catalog list front to back; on a stop the rest is cleared below,
    // so afterwards the list is empty either way and FindDeleteCatalog finds nothing in it.
    while (!volume.m_deletedCatalog.empty()) {
        if (!progress.Continued()) break;
        const auto& entry = volume.m_deletedCatalog.front();
        if (builder) AddNode(builder, volume, entry.key, entry.record, true, progress);
        volume.m_deletedCatalog.pop_front();
    }
    volume.m_deletedCatalog.clear();
    CHFSPlusBTreeOptionBase* catalog = volume.Tree(kCatalogFileId);
    // A volume with no catalog tree ends the scan with the volume's own error.
    if (!catalog) return volume.GetLastError();
    return catalog->Traverse(
        [&](const BTKey& key, bytes::Bytes data) {
            HFSPlusCatalogRecord record;
            if (!builder) {
                // Without a builder the walk is a listing for diagnosis.
                catalog->KeyPrint(key);
                catalog->DataPrint(data);
                return true;
            }
            // Only file and folder records become nodes; thread records and records that do not
            // parse are passed over without stopping the walk.
            if (ReadCatalogRecord(data, record) &&
                (record.recordType == kFileRecord || record.recordType == kFolderRecord))
                AddNode(builder, volume, key, record, false, progress);
            return true;
        },
        [&] { return progress.Continued(); });
}

CHFSPlusQuickFileSystemSearchController::~CHFSPlusQuickFileSystemSearchController() = default;

CHFSPlusVolume* CHFSPlusQuickFileSystemSearchController::Volume() const {
    return m_privateData ? m_privateData->Volume() : nullptr;
}

ResultCode CHFSPlusQuickFileSystemSearchController::QuickSearchFiles(IStorageDevice* device, IProgress* sink) {
    m_device = device;
    m_sink = sink;
    // Made before the argument checks, so even an early return reports the progress finished.
    CHFSPlusQuickFileSystemSearchProgress progress(sink, false);
    if (!device) return HFS_ERROR(kErrNullArg);
    if (!m_builder) return HFS_ERROR(kErrMissing);
    auto volume = std::make_unique<CHFSPlusVolume>(device, false);
    if (ResultCode rc = volume->GetLastError()) return FormatError(rc, __FILE__, __LINE__, __func__);
    CHFSPlusVolume& v = *volume;
    // The private data takes ownership before KeepFirstBytes, which finds the volume through
    // Volume().
    m_privateData = std::make_unique<CHFSPlusPrivateData>(std::move(volume));
    m_blockSize = v.Header()->blockSize;
    KeepFirstBytes();
    m_builder->AddSearcherInfo(SEARCHER_HFSPLUS, kRootFolderId);
    QuickSearchVolume(v, m_builder, progress);
    m_builder->SetPartitonDevice(nullptr, device);
    m_builder->FlashBuild(SEARCHER_HFSPLUS);
    return 0;
}

void CHFSPlusQuickFileSystemSearchController::KeepFirstBytes() {
    m_firstBytes.clear();
    m_lastBytes.clear();
    const unsigned sectorSize = m_device->GetSectorSize();
    // Sector sizes outside 512 bytes to 64 KiB keep nothing.
    if (sectorSize < 512 || sectorSize > (1u << 16)) return;
    // Opened from its alternate header, its first one unreadable: that
    // header tells the volume, not a read of the first again.
    if (const CHFSPlusVolume* v = Volume(); v && !v->AlternateRead().empty()) {
        m_lastBytes = KeptAlternateHeader(v->AlternateRead().data(), sectorSize, m_device->GetTotalSectors());
        return;
    }
    // Only the sectors of the header, which opening the volume has just
    // read: the boot blocks before it are not read for this (a bad one
    // would cost a read the scan never needed) and stay zeros, which tells
    // the volume alike, since its identity is taken from its header.
    const long long first = static_cast<long long>(kVolumeHeaderOffset / sectorSize);
    // For a header 1024 bytes in and 512 long, 512-byte sectors give first and last 2, so three
    // sectors are kept with the first two zeros; 4096-byte sectors give 0 and 0, one sector read
    // whole.
    const long long last = static_cast<long long>((kVolumeHeaderOffset + kVolumeHeaderSize - 1) / sectorSize);
    std::string bytes(static_cast<std::size_t>(last + 1) * sectorSize, '\0');
    // A failed read keeps nothing rather than a zero-filled header.
    if (m_device->ReadSector(bytes.data() + static_cast<std::size_t>(first) * sectorSize, first, last - first + 1) == 0)
        return;
    m_firstBytes = std::move(bytes);
}

int CHFSPlusQuickFileSystemSearchController::GetSearchedPartitionInfo(CSearchedPartitionInfo** records, int n) {
    // Answers 1, the number of records, without filling anything when there is no room.
    if (!records || n < 1) return 1;
    const unsigned sectorSize = m_device ? m_device->GetSectorSize() : 512;
    auto* record = new (std::nothrow) CSearchedPartitionInfo(sectorSize);
    if (!record) return 0;
    record->m_privateData = m_privateData.get();
    record->m_partitionIndex = 0;
    record->m_fileSystemType = FS_HFSPLUS;
    // Block size over sector size, e.g. 4096 / 512 = 8; a zero sector size gives 0 instead of
    // dividing by it.
    record->m_sectorsPerCluster = sectorSize ? m_blockSize / sectorSize : 0;
    record->m_clusterOrigin = 0;
    record->m_startSector = 0;
    record->SetTotalSectors(m_device ? m_device->GetTotalSectors() : 0);
    record->m_firstBytes = m_firstBytes;
    record->m_lastBytes = m_lastBytes;
    records[0] = record;
    return 1;
}

IQuickFileSystemSearchController* CreateHFSPlusQuickSearcher() {
    return new (std::nothrow) CHFSPlusQuickFileSystemSearchController();
}

} // namespace hfsplus
