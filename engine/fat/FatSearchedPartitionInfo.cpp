/*
 * Gives the deep search a separate copy of a found FAT partition's record, built with the same
 * sector size and carrying its geometry, root information, flag and saved boundary bytes.
 */
#include "engine/fat/FatSearchedPartitionInfo.h"

// Returns a new heap object the caller must delete; any field not assigned below keeps the value
// the constructor gives it.
CSearchedPartitionInfo* CFATSearchedPartitionInfo::Clone() const {
    auto* c = new CFATSearchedPartitionInfo(m_sectorSize);
    c->m_partitionIndex = m_partitionIndex;
    c->m_fileSystemType = m_fileSystemType;
    c->m_sectorsPerCluster = m_sectorsPerCluster;
    c->m_clusterOrigin = m_clusterOrigin;
    c->m_startSector = m_startSector;
    c->m_totalSectors = m_totalSectors;
    c->m_reservedSectors = m_reservedSectors;
    c->m_sectorsPerFat = m_sectorsPerFat;
    c->m_totalClusters = m_totalClusters;
    c->m_rootInfo = m_rootInfo;
    c->m_flag = m_flag;
    c->m_firstBytes = m_firstBytes;
    c->m_lastBytes = m_lastBytes;
    return c;
}
