/*
 * Builds the directory tree of one FAT volume from a geometry fixed at construction. Cluster and
 * sector numbers convert through the first data sector and the cluster size. Run lists come from a
 * fresh CFATBuildDataRun on each call. QuickBuildDirectoryTree drains a queue of live folders
 * through CFATBuildChildren, and only once that queue is empty takes the deferred deleted folders
 * one at a time, so m_visited already holds every cluster read as part of a live folder.
 * IsFullValidDBR checks a boot sector against the first sectors of its FAT copies.
 */
#include "engine/fat/FatBuildWorker.h"

#include "engine/fat/FatBootSector.h"
#include "engine/fat/FatBuildDataRun.h"
#include "engine/fat/FatFileNode.h"
#include "engine/fat/FatFileProperties.h"
#include "engine/fat/FatFolderAnalyser.h"
#include "engine/fat/FatTable.h"
#include "engine/include/FileNode.h"
#include "engine/include/StorageDevice.h"

#include <algorithm>
#include <vector>

CFATBuildWorker::CFATBuildWorker(IDirecotryTreeBuilder* treeBuilder, IProgress* progress,
                                 CSearchedPartitionInfo* partition, IStorageDevice* device,
                                 enumFILE_SYSTEM_TYPE kind, std::uint64_t partitionStart, unsigned sectorsPerCluster,
                                 std::uint64_t rootStart, std::uint32_t rootSectors, std::uint32_t rootCluster,
                                 int buildRoot, std::uint64_t firstDataSector, std::uint64_t clusterCount,
                                 IFATTable* fat)
    : m_builder(treeBuilder), m_progress(progress), m_partition(partition), m_device(device),
      m_partitionStart(partitionStart), m_buildRoot(buildRoot), m_fat(fat) {
    m_geo.kind = kind;
    // Without a device, or when it reports fewer than 512 bytes per sector, 512 is used.
    m_geo.sectorSize = device && device->GetSectorSize() >= 512 ? device->GetSectorSize() : 512;
    // A zero cluster size becomes 1, so the divisions and modulos below never divide by zero.
    m_geo.sectorsPerCluster = sectorsPerCluster ? sectorsPerCluster : 1;
    m_geo.clusterCount = clusterCount;
    m_geo.rootCluster = rootCluster;
    m_geo.rootStart = rootStart;
    m_geo.rootSectors = rootSectors;
    m_geo.firstDataSector = firstDataSector;
}

// Example: with firstDataSector 1000 and 8 sectors per cluster, cluster 5 maps to 3 * 8 + 1000 =
// 1024. Clusters 0 and 1 map to 0.
std::uint64_t CFATBuildWorker::ConvertClusterNumToSector(std::uint64_t cluster) const {
    if (cluster < 2) return 0;
    return (cluster - 2) * m_geo.sectorsPerCluster + m_geo.firstDataSector;
}

// This is the inverse mapping, rounding down: sectors 1024 to 1031 all give cluster 5. Sectors
// before the data area give 0.
std::uint64_t CFATBuildWorker::ConvertSectorToClusterNum(std::uint64_t sector) const {
    if (sector < m_geo.firstDataSector) return 0;
    return (sector - m_geo.firstDataSector) / m_geo.sectorsPerCluster + 2;
}

// With the geometry above, 1024 and 1032 are first sectors; 1025 is not.
bool CFATBuildWorker::IsFirsectorInCluster(std::uint64_t sector) const {
    return sector >= m_geo.firstDataSector && (sector - m_geo.firstDataSector) % m_geo.sectorsPerCluster == 0;
}

// This builder has no cluster-use vector and no claims, so an unreadable entry is handled as
// Contiguous.
IDataRunList* CFATBuildWorker::BuildDataRunList(std::uint64_t firstCluster, std::uint64_t size, bool deleted) {
    CFATBuildDataRun runs(m_fat, m_geo.sectorSize, m_geo.sectorsPerCluster, m_geo.clusterCount);
    return runs.BuildDataRunList(firstCluster, size, deleted);
}

int CFATBuildWorker::BuildSubDirChild(CFATBuildChildren& builder, CFATFileNode* node, FatFolderQueue& queue,
                                      int isRoot, int show) {
    if (!node || node->GetCurrentNodeID() < 0) return 0;
    const auto first = static_cast<std::uint64_t>(node->GetCurrentNodeID());
    // The low 16 bits of the first cluster are kept; candidates differ only in the high part.
    const std::uint64_t low = first & 0xFFFF, high = (first >> 16) & 0xFFFF;
    // A negative file size counts as 0.
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<long long>(node->GetFileSize(), 0));
    const bool deleted = node->IsDeleted() != 0;
    // The loop tries i from 0 to high + 49 and stops at the partition's end. Example: id 0x20005
    // gives low 5 and high 2, so it tries 0x5, 0x10005, 0x20005 and on, up to 52 values. The first
    // candidate whose children build is kept as the node's id.
    for (std::uint64_t i = 0; i < high + 50; ++i) {
        const std::uint64_t c = low + i * 0x10000;
        if (c >= m_geo.clusterCount + 2) break;
        node->SetCurrentNodeID(static_cast<long long>(c));
        node->SetDataRunList(BuildDataRunList(c, size, deleted));
        if (builder.BuildChildren(node, static_cast<std::uint32_t>(c), queue, isRoot, show)) return 1;
    }
    // When no candidate builds children, the original id and its run list are restored.
    node->SetCurrentNodeID(static_cast<long long>(first));
    node->SetDataRunList(BuildDataRunList(first, size, deleted));
    return 0;
}

void CFATBuildWorker::Report(std::uint64_t current) {
    if (!m_progress) return;
    _PROGRESS_INFO info = MakeProgress(PROGRESS_RUNNING, 100, current);
    m_progress->UpdateProgress(&info);
}

ResultCode CFATBuildWorker::QuickBuildDirectoryTree(int show) {
    FatFolderQueue queue;
    std::deque<CFATFileNode*> deleted;
    // Empty-file pseudo ids start again above every real cluster for each build.
    GetEmptyFileVirtualClusterNumObject()->ResetVirtualClusterNum();
    CFATBuildChildren children(m_builder, m_progress, m_partition, m_device, m_visited, m_folders, m_fat, m_geo);
    children.SetQuickScan(false);
    children.SetFileSectorMap(m_fileSectorMap);
    children.SetDeferredDeletedFolders(&deleted);
    FatClusterClaims claims;
    // The claims live in this frame and are handed over only when the table reports unreadable
    // entries.
    if (m_fat && m_fat->HasUnknownEntries()) children.SetClusterClaims(&claims);

    ResultCode result = 0;
    if (!children.BuildRoot(queue, show, m_buildRoot)) {
        result = fat::kRootUnreadable;
    } else {
        std::uint32_t done = 0, lastSent = 0;
        while (!queue.empty() || !deleted.empty()) {
            if (m_progress) {
                if (!m_progress->Continued()) {
                    result = fat::kSearchStopped;
                    break;
                }
                ++done;
                // The figure is done out of done plus what is still queued. Example: the 3rd
                // folder with 7 still waiting sends 30. A value is sent only when it rises.
                const std::uint32_t p = static_cast<std::uint32_t>(
                    std::uint64_t{done} * 100 / (done + queue.size() + deleted.size()));
                if (p > lastSent) {
                    lastSent = p;
                    Report(p);
                }
            }
            IFileNode* node = nullptr;
            if (!queue.empty()) {
                node = queue.front();
                queue.pop_front();
            } else {
                // Deleted folders are taken only after the live queue is empty.
                node = AddDeletedFolder(deleted.front());
                deleted.pop_front();
                // Null means the folder was rejected by the builder or was stale; neither is read.
                if (!node) continue;
            }
            // A folder that already has children is not read again.
            if (!node->GetFirstChild())
                children.BuildChildren(node, static_cast<std::uint32_t>(node->GetCurrentNodeID()), queue, 0, show);
        }
    }
    // Deleted folders not listed (after a stop) are still shown.
    for (CFATFileNode* d : deleted)
        if (!m_builder || !m_builder->AddNode(d, SEARCHER_FAT)) d->Release();
    // This runs after a stop too, once the remaining deleted folders have been handed over.
    children.AddWaitingFiles();
    if (m_progress) Report(100);
    return result;
}

// Live folders are read first. A deleted folder whose first cluster has since
// been read as part of a live folder is an old entry of that folder (moved or
// deleted and reused): it keeps no claim on the cluster, so it gets an id of
// its own and is not listed; children found there belong to the live folder.
CFATFileNode* CFATBuildWorker::AddDeletedFolder(CFATFileNode* folder) {
    const auto cluster = static_cast<std::uint32_t>(folder->GetCurrentNodeID());
    const bool stale = m_visited.count(cluster) != 0;
    if (stale) {
        const auto pseudo = static_cast<long long>(GetEmptyFileVirtualClusterNumObject()->GetVirtualClusterNum());
        folder->GetFileProperties()->SetFirstClusterNum(pseudo);
        folder->SetCurrentNodeID(pseudo);
    }
    if (!m_builder || !m_builder->AddNode(folder, SEARCHER_FAT)) {
        // A rejected folder is released here, so the caller must not use it after a null.
        folder->Release();
        return nullptr;
    }
    if (stale) return nullptr;
    m_folders.emplace(cluster, folder);
    return folder;
}

bool CFATBuildWorker::IsFullValidDBR(fat::Bytes sector, std::uint64_t startSector, IStorageDevice* device) {
    if (!device) return false;
    const unsigned ss = device->GetSectorSize();
    const CTempFATDBR boot(sector, ss);
    if (!boot.IsValidDBR()) return false;
    // The total must hold at least every FAT copy.
    const std::uint64_t fats = std::uint64_t{boot.GetNumberOfFat()} * boot.GetSectorsPerFat();
    if (boot.GetTotalSectors() < fats) return false;
    // The buffer is at least 512 bytes, even for smaller sectors.
    std::vector<std::uint8_t> buf(ss < 512 ? 512 : ss);
    // The second copy is taken to start one FAT length after the first.
    const std::uint64_t copies[2] = {startSector + boot.GetReservedSector(),
                                     startSector + boot.GetReservedSector() + boot.GetSectorsPerFat()};
    bool anyRead = false;
    for (std::uint64_t at : copies) {
        // A zero return is a failed read; that copy is skipped.
        if (device->ReadSector(buf.data(), static_cast<long long>(at), 1) == 0) continue;
        anyRead = true;
        enumFILE_SYSTEM_TYPE kind = FS_UNKNOWN;
        if (CFATTableAnalyser::IsValidFATTableFirstSector(buf, ss, kind)) return true;
        // The table analyser knows only the FAT16 and FAT32 headers.
        if (boot.GetFileSystemType() == FS_FAT12 && fat::IsFat12Header(buf)) return true;
    }
    // Tables whose first sectors cannot be read say nothing against the boot
    // sector; their other entries are still read.
    return !anyRead;
}
