/*
 * Reads the directory entries of FAT folders and turns each listed entry into a CFATFileNode
 * handed to the tree builder. BuildRoot and BuildChildren read the root area or a folder's cluster
 * chain; ParseAround splits each read around unreadable sectors; ParseEntries walks the 32-byte
 * entries, joins long-name runs to their short entry, builds properties and data runs, and queues
 * live sub-folders for the caller to list next. On FAT32, ReverseDelFileFirstNum rebuilds the high
 * word of deleted entries' first clusters, using state kept across folders (m_preRead, the name
 * maps). With cluster claims set, files may wait in m_waiting until AddWaitingFiles runs after
 * every folder is listed.
 */
#include "engine/fat/FatBuildChildren.h"

#include "engine/common/FormatTable.h"
#include "engine/fat/FatBuildDataRun.h"
#include "engine/fat/FatDirEntry.h"
#include "engine/fat/FatFileNode.h"
#include "engine/fat/FatFileProperties.h"
#include "engine/fat/FatFolderAnalyser.h"
#include "engine/fat/FatTable.h"
#include "engine/fat/IniFile.h"
#include "engine/include/Owned.h"
#include "engine/include/StorageDevice.h"
#include "engine/utility/FileUtils.h"
#include "engine/utility/SectorReads.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>

using namespace fat;

namespace {
constexpr std::uint64_t kHighWindow = 0x10000;       // one value of the high word
constexpr std::uint64_t kLowMask = 0xFFFF;
constexpr std::uint64_t kDeepPreRead = 0x310000;     // a hint this high steers deleted folders too
// Each count is one more than the number of candidates TryGetRealFirstNum tests: 10 gives the low
// word plus 8 higher windows.
constexpr unsigned kFileTries = 10, kFileWideTries = 35, kFileClaimTries = 40, kFolderTries = 50;
// Bounds the loop of bInDelFileOrDIRMap, so clashing names cannot send it round forever.
constexpr int kClaimPasses = 10;

// Keeps only the bits above the low 16, e.g. High(0x12345) is 0x10000.
std::uint64_t High(std::uint64_t c) { return c & ~kLowMask; }

// The switch of the revision; a missing file, section or key turns it on.
bool ReadReviseSwitch() {
    const char* work = GetAppWorkPath();
    CIniFile ini;
    std::string value;
    if (!work || ini.Init(std::string(work) + "/UIConfig.ini") != 0) return true;
    if (ini.ReadItem("UserExperience", "bRevise", value) != 0) return true;
    // Any value other than "0", including an empty one, leaves the switch on.
    return value != "0";
}
} // namespace

CFATBuildChildren::CFATBuildChildren(IDirecotryTreeBuilder* treeBuilder, IProgress* progress,
                                     CSearchedPartitionInfo* partition, IStorageDevice* device,
                                     FatVisitedClusters& visited, FatFolderMap& folders, IFATTable* fat,
                                     const FatBuildGeometry& geometry)
    : m_builder(treeBuilder), m_progress(progress), m_partition(partition), m_device(device), m_visited(visited),
      m_folders(folders), m_fat(fat), m_geo(geometry) {
    // Clamped so that the cluster byte size in ReverseDelFileFirstNum is never zero and sector
    // arithmetic stays sane.
    if (m_geo.sectorSize < 512) m_geo.sectorSize = 512;
    if (m_geo.sectorsPerCluster == 0) m_geo.sectorsPerCluster = 1;
    // m_revise stays false for FAT12/16; the ini file is read only for FAT32.
    if (m_geo.kind == FS_FAT32) m_revise = ReadReviseSwitch();
}

CFATBuildChildren::~CFATBuildChildren() {
    // Only files still waiting are owned here; AddWaitingFiles swaps the list out before handing
    // them on, so none is released twice.
    for (CFATFileNode* node : m_waiting) node->Release();
}

// Marks accumulate over calls: held only grows with zeros and flags once set are never cleared.
void FatLiveChainWatch::Mark(IDataRunList& runs) {
    if (clusters.empty()) return;
    // A copy walks the runs: the node's own list keeps its position.
    Owned<IDataRunList> copy(runs.Clone());
    if (!copy) return;
    held.resize(clusters.size(), 0);
    for (DataRun* r = copy->GetFirst(); r; r = copy->GetNext()) {
        // A run's start counts clusters from the data area, so cluster numbers are start + 2:
        // start 10, length 3 covers clusters 12, 13 and 14 (lo 12, hi 15).
        if (r->start < 0 || r->length < 1) continue;
        const std::uint64_t lo = static_cast<std::uint64_t>(r->start) + 2;
        const std::uint64_t hi = lo + static_cast<std::uint64_t>(r->length); // exclusive
        // clusters is sorted, so lower_bound finds the first watched cluster of the run and the
        // walk stops at the first one past it.
        for (auto it = std::lower_bound(clusters.begin(), clusters.end(), lo);
             it != clusters.end() && *it < hi; ++it)
            held[static_cast<std::size_t>(it - clusters.begin())] = 1;
    }
}

bool FatLiveChainWatch::Held(std::uint32_t cluster) const {
    const auto it = std::lower_bound(clusters.begin(), clusters.end(), cluster);
    if (it == clusters.end() || *it != cluster) return false;
    const auto i = static_cast<std::size_t>(it - clusters.begin());
    // held may be shorter than clusters (empty when Mark never ran); such clusters count as not
    // held.
    return i < held.size() && held[i];
}

std::uint64_t CFATBuildChildren::ConvertClusterNumToSector(std::uint64_t cluster) const {
    if (cluster < 2) return 0;
    // E.g. cluster 5 with 8 sectors per cluster and data starting at sector 1000 gives 1000 + 3 *
    // 8 = 1024.
    return (cluster - 2) * m_geo.sectorsPerCluster + m_geo.firstDataSector;
}

IDataRunList* CFATBuildChildren::BuildDataRunList(std::uint64_t firstCluster, std::uint64_t size, bool deleted) {
    // A fresh builder with no claims and no unknown mode: the runs follow the table alone.
    CFATBuildDataRun runs(m_fat, m_geo.sectorSize, m_geo.sectorsPerCluster, m_geo.clusterCount);
    return runs.BuildDataRunList(firstCluster, size, deleted);
}

// Answers 1 once the root was read, even if no entry was added; 0 also when the root was rejected
// or lost.
int CFATBuildChildren::BuildRoot(FatFolderQueue& queue, int show, int doRoot) {
    if (!doRoot) return 0;
    if (m_geo.kind == FS_FAT32) {
        // A root cluster outside the partition (0, 1, an end or bad mark) lists
        // nothing: the root is lost, not empty.
        if (!IsLimitCluster(m_geo.rootCluster)) return 0;
        // isRoot 1 makes BuildChildren reject a first cluster that opens with "." or "..".
        return BuildChildren(nullptr, m_geo.rootCluster, queue, 1, show);
    }
    if (!m_device || m_geo.rootSectors == 0) return 0;
    std::vector<std::uint8_t> root(std::size_t{m_geo.rootSectors} * m_geo.sectorSize);
    std::vector<bool> bad;
    // The FAT12/16 root is a fixed area read whole; a zero answer from the read means nothing
    // usable came back.
    if (salvor::ReadAroundBadSectors(m_device, root.data(), static_cast<long long>(m_geo.rootStart),
                                     m_geo.rootSectors, &bad) == 0)
        return 0;
    bool highKept = false;
    // A third dot entry in the root makes ParseEntries stop, which counts as an unreadable root
    // here.
    return ParseAround(root.data(), 0, m_geo.rootSectors, bad, nullptr, queue, 0, highKept) == kStopFolder ? 0 : 1;
}

std::uint32_t CFATBuildChildren::ParseAround(std::uint8_t* buffer, std::size_t carry, std::size_t sectors,
                                             const std::vector<bool>& bad, IFileNode* parent, FatFolderQueue& queue,
                                             int stopOnInvalid, bool& highKept) {
    const std::size_t ss = m_geo.sectorSize;
    // Covers the carried bytes and the new read; offsets answered are from buffer, not from buffer
    // + carry.
    const auto length = static_cast<std::uint32_t>(carry + sectors * ss);
    if (bad.empty()) return ParseEntries(buffer, length, parent, queue, stopOnInvalid, highKept);
    std::uint32_t r = 0;
    for (std::size_t s = 0; s < sectors;) {
        if (bad[s]) {
            // If the read ends in this sector, r stays at length, so no pending long-name run is
            // carried over the gap.
            r = length; // nothing is carried past an unreadable sector
            ++s;
            continue;
        }
        std::size_t e = s;
        while (e < sectors && !bad[e]) ++e;
        // Bytes carried from the previous read belong only to the stretch that follows them.
        const std::size_t from = s == 0 ? 0 : carry + s * ss;
        const auto to = static_cast<std::uint32_t>(carry + e * ss);
        const std::uint32_t got =
            ParseEntries(buffer + from, to - static_cast<std::uint32_t>(from), parent, queue, stopOnInvalid, highKept);
        if (got == kStopFolder) return kStopFolder;
        // The pending offset of this stretch, made relative to buffer; a later stretch overwrites
        // it.
        r = static_cast<std::uint32_t>(from) + got;
        s = e;
    }
    return r;
}

int CFATBuildChildren::BuildChildren(IFileNode* parent, std::uint32_t firstCluster, FatFolderQueue& queue,
                                     int isRoot, int /*show*/) {
    if (!m_device || !m_fat) return 0;
    const unsigned ss = m_geo.sectorSize, spc = m_geo.sectorsPerCluster;
    // Sized for the largest contiguous read plus the carried long-name bytes ahead of it.
    std::vector<std::uint8_t> buffer(std::size_t{kFolderReadSectors} * ss + kMaxCarryBytes + 1);
    std::size_t carry = 0;
    bool firstRun = true;
    bool highKept = false;
    std::uint32_t c = firstCluster;
    // Stops at a free (0) entry, an end-of-chain or bad mark, or any cluster outside the
    // partition.
    while (c != 0 && c < kEndOfChain && IsLimitCluster(c)) {
        // A run of contiguous clusters, read at once.
        std::uint32_t n = 1, last = c, next = m_fat->GetNextCluster(c);
        // Grows the read while the chain stays contiguous and in the partition, stopping once the
        // run holds kFolderReadSectors sectors or more.
        while (next == last + 1 && n * spc < kFolderReadSectors && IsLimitCluster(next)) {
            ++n;
            last = next;
            next = m_fat->GetNextCluster(last);
        }
        // A chain loop, or a folder already listed.
        if (m_visited.count(c)) return 0;
        const std::size_t bytes = std::size_t{n} * spc * ss;
        // A failed read leaves zeros, never the previous run's entries again;
        // a failed sector costs only itself.
        std::vector<bool> bad;
        // Its answer is not checked: bad alone says which sectors to skip, and unread bytes are
        // parsed as zeros.
        salvor::ReadAroundBadSectors(m_device, buffer.data() + carry,
                                     static_cast<long long>(ConvertClusterNumToSector(c)),
                                     static_cast<long long>(n) * spc, &bad);
        // Only the first run of the chain is tested; carry is still 0 there, so the buffer starts
        // at the first cluster.
        if (firstRun) {
            // A sub-folder opens with "." then "..", a root with neither (an
            // unreadable first sector cannot tell).
            const bool d1 = CFATFolderAnalyser::IsCurDirFileName(Bytes(buffer.data(), 32));
            const bool d2 = CFATFolderAnalyser::IsParentDirFileName(Bytes(buffer.data() + 32, 32));
            if (bad.empty() || !bad[0])
                if (static_cast<int>(d1) == isRoot || static_cast<int>(d2) == isRoot) return 0;
            firstRun = false;
        }
        // Claimed only once accepted: a rejected start must not hide the
        // clusters from the folder that really owns them.
        for (std::uint32_t i = 0; i < n; ++i) m_visited.insert(c + i);
        // Children of a deleted folder are not claimed, so a stale folder cannot take clusters
        // from a live one.
        if (m_claims && (!parent || !parent->IsDeleted())) m_claims->Add(c, n);
        const auto length = static_cast<std::uint32_t>(carry + bytes);
        const std::uint32_t r = ParseAround(buffer.data(), carry, std::size_t{n} * spc, bad, parent, queue, 0, highKept);
        // A stop ends the chain but the folder still counts as listed (answer 1).
        if (r == kStopFolder) break;
        // E.g. length 4096 and r 4000 leave 96 bytes that move to the front; the next read lands
        // after them.
        const std::size_t rest = length - std::min(r, length);
        // A pending run longer than the carry room is dropped rather than overflow the buffer.
        if (rest == 0 || rest > kMaxCarryBytes) {
            carry = 0;
        } else {
            std::memmove(buffer.data(), buffer.data() + r, rest);
            carry = rest;
        }
        c = next;
    }
    return 1;
}

std::uint32_t CFATBuildChildren::BuildChildrenFromBuffer(std::uint8_t* buffer, std::uint32_t length,
                                                         IFileNode* parent, FatFolderQueue& queue, int stopOnInvalid,
                                                         int /*show*/, const std::vector<bool>* bad) {
    bool highKept = false;
    // The flags are used only when they describe exactly the given length, one per sector;
    // otherwise the whole buffer is parsed as readable.
    if (bad && !bad->empty() && bad->size() * m_geo.sectorSize == length)
        return ParseAround(buffer, 0, bad->size(), *bad, parent, queue, stopOnInvalid, highKept);
    return ParseEntries(buffer, length, parent, queue, stopOnInvalid, highKept);
}

std::uint32_t CFATBuildChildren::ParseEntries(std::uint8_t* buffer, std::uint32_t length, IFileNode* parent,
                                              FatFolderQueue& queue, int stopOnInvalid, bool& highKept) {
    if (!buffer) return kStopFolder;
    std::uint64_t P = 0;
    bool parentDeleted = false;
    Carry carry;
    if (parent) {
        // A parent that is not a FAT node, or has no properties, stops the listing at once.
        auto* node = dynamic_cast<CFATFileNode*>(parent);
        if (!node || !node->GetFileProperties()) return kStopFolder;
        const CFATFileProperties& pp = *node->GetFileProperties();
        P = static_cast<std::uint64_t>(pp.GetFirstClusterNum());
        const std::uint8_t state = static_cast<std::uint8_t>(node->GetFileProperties()->GetState());
        parentDeleted = state & CFATFileProperties::kStateDeleted;
        // The folder's own first cluster seeds both the carry and the hint of the FAT32 revision.
        carry.R = carry.H = P;
        if ((state & CFATFileProperties::kStateDeleted) && (state & CFATFileProperties::kStateLostFolder)) {
            // A deleted, lost folder's cluster is no guide to its children's high words, so both
            // are cleared and lostParent steers the revision to search instead.
            carry.R = carry.H = 0;
            carry.lostParent = true;
        }
    }
    const std::uint16_t partitionIndex = m_partition ? m_partition->m_partitionIndex : 0;
    // The byte offset of the first long-name entry waiting for its short entry; any entry that is
    // neither a long name nor a short one drops it.
    long long s = -1; // start of a pending long-name run
    unsigned dots = 0;
    // A trailing part shorter than one entry is ignored.
    for (std::uint32_t i = 0; i + dirent::kSize <= length; i += dirent::kSize) {
        std::uint8_t* raw = buffer + i;
        CTempFATDirEntry entry(raw);
        if (!entry.IsValidListedEntry()) {
            s = -1;
            // With stopOnInvalid the whole buffer counts as consumed: nothing is carried.
            if (stopOnInvalid) return length;
            continue;
        }
        if (entry.IsLongFileNameEntry()) {
            if (s < 0) s = i;
            continue;
        }
        if (entry.IsVolumeLabel()) {
            s = -1;
            continue;
        }
        if (raw[0] == '.') {
            s = -1;
            // The first two dot entries are skipped; a third one means these bytes are not one
            // folder's listing and the folder stops.
            if (++dots <= 2) continue;
            return kStopFolder;
        }
        const std::uint32_t fc = entry.GetFirstClusterNO();
        // A first cluster of 0 or 1 passes here; only numbers past the partition reject the entry.
        if (fc >= 2 && !IsLimitCluster(fc)) {
            s = -1;
            if (stopOnInvalid) return length;
            continue;
        }
        // An entry naming its own folder's first cluster would list the folder inside itself, so
        // it is skipped.
        if (fc == P && P != 0) {
            s = -1;
            continue;
        }
        // E.g. long-name entries at 64 and 96 and the short entry at 128 build the properties from
        // bytes 64..160.
        const std::size_t from = s >= 0 ? static_cast<std::size_t>(s) : i;
        s = -1;
        std::unique_ptr<CFATFileProperties> props(
            CFATFilePropertiesBuilder::BuildFATFilePropertyFromDirEntryBuffer(Bytes(buffer + from, i + 32 - from)));
        if (!props) continue;
        // Every child of a deleted folder is marked deleted, whatever its own entry says.
        if (parentDeleted) props->SetState(props->GetState() | CFATFileProperties::kStateDeleted);
        props->SetParentFirstClusterNum(static_cast<long long>(P));
        // For the root (P 0) the sector is 0.
        props->SetMetaDataSector(static_cast<long long>(ConvertClusterNumToSector(P)));
        if (m_geo.kind == FS_FAT32) {
            // highKept is passed by value, so an entry that sets it below affects only the entries
            // after it.
            ReverseDelFileFirstNum(entry, carry, *props, highKept);
            // A deleted entry that still names a cluster above 0x10000 shows
            // that this folder's deleter keeps high words.
            if (entry.IsErased() && fc >= kHighWindow) highKept = true;
        }
        // A revised cluster equal to the parent's own first cluster would point the entry at its
        // folder; the stored value fc is put back.
        if (entry.GetFirstClusterNO() == P) {
            entry.SetFirstClusterNO(fc);
            props->SetFirstClusterNum(fc);
        }

        const bool isFolder = (props->GetAttribute() & dirent::kAttrDirectory) != 0;
        const std::uint32_t first = entry.GetFirstClusterNO();
        IDataRunList* runs = nullptr;
        bool wait = false;
        if (!isFolder && props->GetFileSize() < 1) {
            // A file of size 0 gets the shared virtual cluster number and no runs.
            props->SetFirstClusterNum(
                static_cast<long long>(GetEmptyFileVirtualClusterNumObject()->GetVirtualClusterNum()));
        } else {
            props->SetFirstClusterNum(first);
            const bool deleted = (props->GetState() & CFATFileProperties::kStateDeleted) != 0;
            if (m_claims && !deleted && IsLimitCluster(first)) m_claims->Add(first);
            // Folders get no runs here; their chain is read when BuildChildren lists them from the
            // queue.
            if (!isFolder)
                runs = FileRuns(first, static_cast<std::uint64_t>(props->GetFileSize()), deleted, wait);
            // Only a live file's runs follow its chain; a deleted one's are a guess.
            if (runs && !deleted && m_liveChains) m_liveChains->Mark(*runs);
        }
        auto* node = new CFATFileNode();
        // The node takes the properties; runs may be null.
        node->SetFileProperties(props.release());
        node->SetDataRunList(runs);
        node->SetBelongedPartition(partitionIndex);
        if (wait) {
            // A waiting file is neither added nor registered until AddWaitingFiles; the destructor
            // releases it if that never runs.
            m_waiting.push_back(node);
            continue;
        }
        if (isFolder && m_deferred && node->IsDeleted()) {
            // A deferred deleted folder goes neither to the tree builder, to m_folders nor to the
            // queue; the owner handles it.
            m_deferred->push_back(node);
            continue;
        }
        if (!Add(node)) continue;
        if (isFolder) {
            // emplace leaves an existing entry for this cluster in place.
            m_folders.emplace(first, node);
            queue.push_back(node);
        }
    }
    // A long-name run still pending at the end is answered as its offset, so the caller carries it
    // into the next read.
    return s >= 0 ? static_cast<std::uint32_t>(s) : length;
}

bool CFATBuildChildren::Add(CFATFileNode* node) {
    if (!m_builder || !m_builder->AddNode(node, SEARCHER_FAT)) {
        // Refused nodes are released here, so callers must not touch them after false.
        node->Release();
        return false;
    }
    ++m_added;
    return true;
}

IDataRunList* CFATBuildChildren::FileRuns(std::uint64_t first, std::uint64_t size, bool deleted, bool& wait) {
    wait = false;
    CFATBuildDataRun build(m_fat, m_geo.sectorSize, m_geo.sectorsPerCluster, m_geo.clusterCount);
    // Without claims, runs follow the table alone and nothing ever waits.
    if (!m_claims) return build.BuildDataRunList(first, size, deleted);
    if (m_claimsComplete) {
        // After listing, entries that could not be read are taken as the clusters no one claims.
        build.SetUnknown(CFATBuildDataRun::Unknown::Unclaimed, m_claims);
        IDataRunList* runs = build.BuildDataRunList(first, size, deleted);
        // Live files' runs join the claims, so later files step around them.
        if (runs && !deleted) m_claims->Add(*runs);
        return runs;
    }
    // While folders are still being listed, a live file holds what its chain
    // is known to give it; a file that meets an entry that could not be read waits.
    if (!deleted) build.SetUnknown(CFATBuildDataRun::Unknown::Known);
    IDataRunList* runs = build.BuildDataRunList(first, size, deleted);
    if (runs && !deleted) m_claims->Add(*runs);
    if (!build.MetUnknown()) return runs;
    // The runs built on incomplete knowledge are dropped; AddWaitingFiles builds them again.
    if (runs) runs->Release();
    wait = true;
    return nullptr;
}

void CFATBuildChildren::AddWaitingFiles() {
    // Set first, so files listed after this call take the complete branch of FileRuns.
    m_claimsComplete = true;
    std::vector<CFATFileNode*> waiting;
    // Empties m_waiting, so the destructor does not release nodes handed on here.
    waiting.swap(m_waiting);
    auto build = [&](CFATFileNode* node) {
        CFATFileProperties* p = node->GetFileProperties();
        CFATBuildDataRun runs(m_fat, m_geo.sectorSize, m_geo.sectorsPerCluster, m_geo.clusterCount);
        runs.SetUnknown(CFATBuildDataRun::Unknown::Unclaimed, m_claims);
        node->SetDataRunList(runs.BuildDataRunList(static_cast<std::uint64_t>(p->GetFirstClusterNum()),
                                                   static_cast<std::uint64_t>(p->GetFileSize()),
                                                   node->IsDeleted() != 0));
    };
    // Each live file's assumption is weighed against what is known, not
    // against another's assumption; deleted files then step over them all.
    for (CFATFileNode* node : waiting)
        if (!node->IsDeleted()) build(node);
    for (CFATFileNode* node : waiting) {
        IDataRunList* runs = node->GetDataRunList();
        if (node->IsDeleted() || !runs) continue;
        if (m_claims) m_claims->Add(*runs);
        if (m_liveChains) m_liveChains->Mark(*runs);
    }
    for (CFATFileNode* node : waiting)
        if (node->IsDeleted()) build(node);
    // Every waiting node is offered to the tree builder, refused ones being released by Add.
    for (CFATFileNode* node : waiting) Add(node);
}

// ---- FAT32 first-cluster revision ------------------------------------------
// Windows clears the high word of a deleted entry's first cluster. The lost
// high part is sought from where the folder's previous entries ended (R) and
// from the folder itself (H), checked against the content at each candidate.

void CFATBuildChildren::ReverseDelFileFirstNum(CTempFATDirEntry& entry, Carry& carry, CFATFileProperties& props,
                                               bool highKept) {
    const std::uint64_t c = entry.GetFirstClusterNO();
    const std::uint64_t clusterBytes = std::uint64_t{m_geo.sectorSize} * m_geo.sectorsPerCluster;
    const std::uint64_t size = entry.GetSize();
    // The entry's size in whole clusters, rounded up: 5000 bytes with 4096-byte clusters gives k
    // 2.
    const std::uint64_t k = size / clusterBytes + (size % clusterBytes != 0);
    const bool isFolder = entry.IsDirectory();
    const std::string name = props.GetFileName();
    bool found = false;

    // Only a deleted file whose stored start fits in the low word can have lost its high word.
    if (!isFolder && entry.IsErased() && c < kHighWindow) {
        const auto dot = name.rfind('.');
        // Remembered for the file-sector map test of bReviseFAT32FileFirstClu; a name without a
        // dot keeps the previous extension.
        if (name.size() > 1 && dot != std::string::npos) m_extension = name.substr(dot + 1);
        std::uint64_t result = c;
        // When the carry and the folder disagree on the high part, or there is no folder hint, the
        // start is searched for: first in the carry's window, then upward from the low word alone.
        if (carry.H == 0 || High(carry.R) != High(carry.H) || carry.lostParent) {
            result = TryGetRealFirstNum(High(carry.R) | c, found, kFileTries, false);
            if (!found) result = TryGetRealFirstNum(c, found, kFileWideTries, false);
            if (!found) {
                result = c;
                // Without a found candidate, the carry's high part is tried before the folder's,
                // each only if the sum lies in the partition.
                if (carry.R > kHighWindow && IsLimitCluster(result + High(carry.R)))
                    result += High(carry.R);
                else if (carry.H > kHighWindow && !carry.lostParent && IsLimitCluster(result + High(carry.H)))
                    result += High(carry.H);
                result = KeepFreeLowWord(c, result, highKept);
            }
        } else {
            // The file lies where its folder lies: same high part.
            const std::uint64_t withHigh = c + High(carry.H);
            if (IsLimitCluster(withHigh)) result = withHigh;
            // True only when the folder's high part is 0; then a start found in a higher window is
            // taken if no other deleted name holds it.
            if (withHigh < kHighWindow) {
                bool f = false;
                std::uint64_t cand = TryGetRealFirstNum(withHigh, f, kFileWideTries, false);
                if (f && High(cand) != High(carry.H)) {
                    bInDelFileOrDIRMap(cand, entry, props, found, false);
                    if (found) result = cand;
                }
            }
            if (!found) result = KeepFreeLowWord(c, result, highKept);
        }
        entry.SetFirstClusterNO(static_cast<std::uint32_t>(result));
    } else if (isFolder) {
        if (!entry.IsErased()) {
            // Live folders record their name by first cluster, so a deleted folder claiming the
            // same cluster later must look elsewhere.
            m_folderNames[c] = name;
        } else if (bEffectiveDIRFDT(c)) {
            std::uint64_t cand = c;
            // The stored cluster still opens a folder; it is kept unless another name holds it.
            bInDelFileOrDIRMap(cand, entry, props, found, true);
        } else if (c < kHighWindow) {
            // Only a start that may have lost its high word is sought elsewhere;
            // a full one that no longer holds a folder stays as it is.
            bool f = false;
            std::uint64_t cand = TryGetRealFirstNum(c, f, kFolderTries, true);
            if (f) {
                bInDelFileOrDIRMap(cand, entry, props, found, true);
            } else if (m_preRead > kDeepPreRead) {
                cand = TryGetRealFirstNum(c + High(m_preRead), f, kFolderTries, true);
                if (f) {
                    entry.SetFirstClusterNO(static_cast<std::uint32_t>(cand));
                    m_preRead = cand;
                }
            }
        }
    }

    const std::uint64_t result = entry.GetFirstClusterNO();
    // The next entry's carry is just past this one's clusters, e.g. start 0x20010 with k 3 gives
    // 0x20013.
    carry.R = result + k;
    // Only files whose start was found or is above the low word move the hint.
    if (!isFolder && (found || result > kHighWindow)) m_preRead = carry.R;
    // The carry never falls below the folder's own first cluster.
    if (carry.R < carry.H) carry.R = carry.H;
    props.SetFirstClusterNum(static_cast<long long>(result));
}

// A guessed high part that lands in a cluster the table gives to a live file
// would recover that file's bytes under this name; when the entry's own
// cluster is free, nothing shows the high word was lost, so it is kept.
// Where both are free, the guess stands (the high word was cleared), unless an
// earlier deleted entry of the folder kept its high word: that deleter keeps
// high words, so a zero one is real.
std::uint64_t CFATBuildChildren::KeepFreeLowWord(std::uint64_t low, std::uint64_t guess, bool highKept) {
    // E.g. low 0x0123 and guess 0x30123: a used 0x0123 keeps the guess; a free 0x0123 keeps the
    // low word when 0x30123 is used or highKept is set.
    if (guess == low || InUse(low)) return guess;
    return InUse(guess) || highKept ? low : guess;
}

bool CFATBuildChildren::InUse(std::uint64_t cluster) {
    // A number outside the partition counts as in use, so a guess there is never preferred.
    if (!IsLimitCluster(cluster)) return true;
    // A non-zero table entry means the cluster is allocated; with no table every cluster counts as
    // free.
    return m_fat && m_fat->GetNextCluster(static_cast<std::uint32_t>(cluster)) != 0;
}

std::uint64_t CFATBuildChildren::TryGetRealFirstNum(std::uint64_t candidate, bool& found, unsigned tries,
                                                    bool isFolder) {
    found = false;
    // tries - 1 values: the candidate, then one more per 0x10000 clusters.
    for (unsigned i = 0; i + 1 < tries; ++i) {
        // E.g. candidate 0x0123 with 10 tries tests 0x0123, 0x10123, ... up to 0x90123.
        const std::uint64_t c = candidate + std::uint64_t{i} * kHighWindow;
        // Candidates only ever grow: past the partition's clusters none is left.
        if (c >= m_geo.clusterCount + 2) break;
        if (!IsLimitCluster(c)) continue;
        // A file start passes when the content test does not reject it; a folder start must open
        // with "." and "..".
        const bool pass = isFolder ? bEffectiveDIRFDT(c) : !bReviseFAT32FileFirstClu(c, false);
        if (pass) {
            found = true;
            return c;
        }
    }
    // When nothing passes, the candidate comes back unchanged with found false.
    return candidate;
}

void CFATBuildChildren::bInDelFileOrDIRMap(std::uint64_t& cluster, CTempFATDirEntry& entry,
                                           CFATFileProperties& props, bool& found, bool isFolder) {
    // Live and deleted folders share one map; deleted files have their own.
    auto& names = isFolder ? m_folderNames : m_deletedNames;
    const std::string name = props.GetFileName();
    std::uint64_t c = cluster;
    bool taken = true;
    for (int pass = 0; pass < kClaimPasses; ++pass) {
        const auto it = names.find(c);
        if (it == names.end()) {
            // The name is recorded only at a cluster reached by a successful search or the first
            // one tried.
            if (taken) names[c] = name;
            break;
        }
        taken = false;
        // A cluster already held under the same name leaves the entry as it is, with found false.
        if (it->second == name) break;
        bool f = false;
        // Another name holds c, so the search moves on from the next window up.
        const std::uint64_t cand = TryGetRealFirstNum(c + kHighWindow, f, isFolder ? kFolderTries : kFileClaimTries,
                                                      isFolder);
        if (f) {
            taken = true;
            c = cand;
            continue;
        }
        if (cand < m_preRead) {
            // No start found: jump into m_preRead's window with the same low word; that cluster is
            // adopted only if a later pass finds it by search.
            c = High(m_preRead) | (cand & kLowMask);
            continue;
        }
        break;
    }
    if (taken && IsLimitCluster(c)) {
        cluster = c;
        found = true;
        entry.SetFirstClusterNO(static_cast<std::uint32_t>(c));
    }
}

bool CFATBuildChildren::ReadClusterSector(std::uint64_t cluster) {
    if (!m_device || !IsLimitCluster(cluster)) return false;
    const std::uint64_t sector = ConvertClusterNumToSector(cluster);
    const std::uint64_t total = m_device->GetTotalSectors();
    // Refuses cluster sector 0, devices under 10 sectors, and the last 10 sectors of the device.
    if (sector == 0 || total < 10 || sector > total - 10) return false;
    // One byte beyond the sector, zero-filled before each read.
    m_sector.assign(std::size_t{m_geo.sectorSize} + 1, 0);
    // A non-zero answer from the device means the sector was read.
    return m_device->ReadSector(m_sector.data(), static_cast<long long>(sector), 1) != 0;
}

bool CFATBuildChildren::bEffectiveDIRFDT(std::uint64_t cluster) {
    if (!ReadClusterSector(cluster)) return false;
    // Both of the sector's first two entries must be the "." and ".." names.
    return CFATFolderAnalyser::IsCurDirFileName(Bytes(m_sector.data(), 32)) &&
           CFATFolderAnalyser::IsParentDirFileName(Bytes(m_sector.data() + 32, 32));
}

void CFATBuildChildren::IniRawDllValue() {
    // The registry's analysers are copied once and reused for every later test.
    if (m_analysersCopied) return;
    m_analysersCopied = true;
    CRawFileAnalyserListSingle* registry = CRawFileAnalyserListSingle::CreateInstance();
    m_analyserList = registry->GetAnalyserList(1);
    m_analyserMap = registry->GetAnalyserMap(1);
    m_analyserMultimap = registry->GetAnalyserMultimap(1);
}

bool CFATBuildChildren::bReviseFAT32FileFirstClu(std::uint64_t cluster, bool acceptHigh) {
    IniRawDllValue();
    // With acceptHigh, any cluster above 0x10000 is rejected.
    if (acceptHigh && cluster >= kHighWindow + 1) return false;
    if (!m_checkMode) {
        // In content mode, an unreadable sector rejects the cluster.
        if (!ReadClusterSector(cluster)) return true;
        const Bytes sector(m_sector.data(), m_geo.sectorSize);
        // A known 32-bit signature at the sector start accepts the cluster without running its
        // analyser; 16-bit keys need their analyser to confirm.
        if (m_analyserMap.count(Le32(sector, 0))) return false;
        const auto range = m_analyserMultimap.equal_range(Le16(sector, 0));
        for (auto it = range.first; it != range.second; ++it) {
            CRawFileInfo info;
            if (it->second && it->second->AnalyseBuffer(m_sector.data(), info)) return false;
        }
        for (IRawFileAnalyser* a : m_analyserList) {
            CRawFileInfo info;
            if (a && a->AnalyseBuffer(m_sector.data(), info)) return false;
        }
        // A sector no analyser recognises is accepted only if it starts an executable image.
        return !bWindowsPEFiles(sector);
    }
    // In map mode, a missing or empty map, or a cluster outside the partition, rejects.
    if (!m_fileSectorMap || m_fileSectorMap->empty() || !IsLimitCluster(cluster)) return true;
    const auto it = m_fileSectorMap->find(static_cast<long long>(ConvertClusterNumToSector(cluster)));
    if (it == m_fileSectorMap->end() || m_extension.empty()) return true;
    // Accepted only when the carved file there has the deleted entry's remembered extension,
    // compared without case.
    return strcasecmp(m_extension.c_str(), FormatExtension(it->second)) != 0;
}

bool CFATBuildChildren::bWindowsPEFiles(Bytes sector) {
    // Needs the first 0x40 bytes and the "MZ" signature before reading the header offset at 0x3C.
    if (!Has(sector, 0, 0x40) || sector[0] != 'M' || sector[1] != 'Z') return false;
    const std::uint64_t o = Le32(sector, 0x3C);
    // The offset is checked against the sector before "PE" is read there, so a header outside this
    // sector fails.
    return o + 3 <= sector.size() && Has(sector, static_cast<std::size_t>(o), 2) && sector[o] == 'P' &&
           sector[o + 1] == 'E';
}

int CFATBuildChildren::bContainFileNode(FatFolderMap& map, CFATFileNode* node) {
    if (!node) return 0;
    // The node's current ID serves as its first cluster key.
    const auto cluster = static_cast<std::uint32_t>(node->GetCurrentNodeID());
    const auto [it, added] = map.emplace(cluster, node);
    if (added) return 0;
    // E.g. ".." already held by cluster 7 gives way to a real folder named "docs" at 7; a second
    // "docs" does not replace the first.
    if (it->second && IsBeginWithDot(it->second->GetFileName()) && !IsBeginWithDot(node->GetFileName()))
        it->second = node;
    return 1;
}
