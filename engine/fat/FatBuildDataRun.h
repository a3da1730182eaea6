#pragma once
// Data runs of FAT files: a live file's runs follow its cluster chain, a
// deleted file's are assumed contiguous from its first cluster. Runs count
// clusters from cluster 2 (start = cluster - 2), the partition's cluster origin.
#include "engine/include/FileNode.h"

#include <cstdint>
#include <utility>
#include <vector>

class IFATTable;

namespace fat {
// The first pseudo cluster: above every real (28-bit) cluster number.
inline constexpr std::uint64_t kFirstPseudoCluster = 0x100000000ull;
} // namespace fat

// Pseudo first clusters for empty files, which own no cluster but need
// distinct node ids within one tree build.
class CEmptyFileVirtualClusterNum {
public:
    void ResetVirtualClusterNum() { m_next = fat::kFirstPseudoCluster; }
    std::uint64_t GetVirtualClusterNum() { return m_next++; }

private:
    std::uint64_t m_next = fat::kFirstPseudoCluster;
};

// The process-wide counter (tree builds run one at a time on the scan thread).
CEmptyFileVirtualClusterNum* GetEmptyFileVirtualClusterNumObject();

// Clusters the volume is known to give to files: the first clusters of live
// entries, the clusters their readable chains reach, those of live folders.
// A run assumed where the table cannot tell never takes one of another file.
class FatClusterClaims {
public:
    void Add(std::uint64_t first, std::uint64_t count = 1);
    // The clusters of a run list (a run's start is its cluster - 2).
    void Add(IDataRunList& runs);
    // Whether some cluster of [first, end) is held.
    bool AnyHeld(std::uint64_t first, std::uint64_t end) const;
    bool Held(std::uint64_t cluster) const { return AnyHeld(cluster, cluster + 1); }

private:
    void Sort() const;
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> m_spans; // [first, end)
    mutable bool m_sorted = true;
};

class CFATBuildDataRun {
public:
    // How runs go on past a table entry that could not be read: over the
    // clusters that follow (Contiguous), over those that follow while no
    // other file holds one (Unclaimed: a live file then ends where its chain
    // is known to, a deleted one steps over them), or not at all (Known: a
    // live file ends where its chain is known to).
    enum class Unknown { Contiguous, Unclaimed, Known };

    // clusterCount: the partition's data clusters (numbers 2 .. count + 1);
    // every run lies inside them. clusterUse, when given, gets a mark for every
    // cluster of the runs built.
    CFATBuildDataRun(IFATTable* fat, unsigned sectorSize, unsigned sectorsPerCluster, std::uint64_t clusterCount,
                     std::vector<bool>* clusterUse = nullptr);

    // Null without a table or geometry, for a first cluster outside the
    // partition, or when a run would leave it. The caller owns the list.
    IDataRunList* BuildDataRunList(std::uint64_t firstCluster, std::uint64_t size, bool deleted);
    // Contiguous unless set; claims (borrowed) serve Unclaimed.
    void SetUnknown(Unknown how, const FatClusterClaims* claims = nullptr) {
        m_unknown = how;
        m_claims = claims;
    }
    // Whether the last list built met a table entry that could not be read.
    bool MetUnknown() const { return m_metUnknown; }
    // Adds the runs of a deleted file: the table is followed while it links
    // the clusters, then the following free clusters (those the table gives to
    // other files, or claims hold, are stepped over), until the size is
    // covered. metUnknown, when given, is set when an entry could not be read.
    static void BuildDeleteFileDataRunList(IDataRunList& list, std::uint64_t firstCluster, std::uint64_t size,
                                           IFATTable* fat, unsigned sectorsPerCluster, std::uint64_t clusterCount,
                                           unsigned sectorSize, const FatClusterClaims* claims = nullptr,
                                           bool* metUnknown = nullptr);

private:
    IDataRunList* BuildLive(std::uint64_t firstCluster, std::uint64_t size);
    void MarkUse(IDataRunList& list);

    IFATTable* m_fat;
    unsigned m_sectorSize;
    unsigned m_sectorsPerCluster;
    std::uint64_t m_clusterCount;
    std::vector<bool>* m_clusterUse;
    Unknown m_unknown = Unknown::Contiguous;
    const FatClusterClaims* m_claims = nullptr;
    bool m_metUnknown = false;
};
