/*
 * Keeps one table of file-system entries for the whole process, each with a name no other entry
 * has and, apart from SEARCHER_NONE, a searcher type no other entry has; each entry carries
 * factories for deep and quick searchers, a recogniser and a resident-data reader. The Create
 * functions find the entry by searcher type and call its factory, answering null when there is no
 * such entry or factory. Lookups find only entries added before them, and ResetFactories empties
 * the table.
 */
#include "engine/include/FactoryRegistry.h"

#include <algorithm>

// Refuses an empty name, a name already present, or a searcher type already taken. SEARCHER_NONE
// may repeat. The entry is moved in only when true is returned.
bool FileSystemTable::Add(FileSystemEntry entry) {
    if (entry.name.empty()) return false;
    for (const FileSystemEntry& e : m_entries)
        if (e.name == entry.name || (entry.searcherType != SEARCHER_NONE && e.searcherType == entry.searcherType))
            return false;
    m_entries.push_back(std::move(entry));
    return true;
}

std::vector<const FileSystemEntry*> FileSystemTable::DeepTeam() const {
    std::vector<const FileSystemEntry*> team;
    for (const FileSystemEntry& e : m_entries)
        if (e.deep) team.push_back(&e);
    // stable_sort keeps entries with equal deepTurn in the order they were added: A, B, C with
    // turns 2, 1, 1 come out B, C, A.
    std::stable_sort(team.begin(), team.end(),
                     [](const FileSystemEntry* a, const FileSystemEntry* b) { return a->deepTurn < b->deepTurn; });
    return team;
}

// The first entry whose volumeKinds lists kind wins; null when none does.
const FileSystemEntry* FileSystemTable::ForVolumeKind(unsigned kind) const {
    for (const FileSystemEntry& e : m_entries)
        if (std::find(e.volumeKinds.begin(), e.volumeKinds.end(), kind) != e.volumeKinds.end()) return &e;
    return nullptr;
}

// Add keeps every other type unique, so only SEARCHER_NONE can match several entries; the first of
// them is answered.
const FileSystemEntry* FileSystemTable::ForSearcher(int searcherType) const {
    for (const FileSystemEntry& e : m_entries)
        if (e.searcherType == searcherType) return &e;
    return nullptr;
}

const FileSystemEntry* FileSystemTable::Named(const std::string& name) const {
    for (const FileSystemEntry& e : m_entries)
        if (e.name == name) return &e;
    return nullptr;
}

FileSystemTable& FileSystems() {
    // Never destroyed: a disk's listing that a hung device keeps past the
    // program's end still looks file systems up while the process exits.
    static FileSystemTable* const table = new FileSystemTable;
    return *table;
}

void ResetFactories() { FileSystems().Clear(); }

namespace {
// Deep, Quick and Recognise answer null for an unknown type or an entry lacking that factory.
ICompleteFileSystemSearchController* Deep(int type) {
    const FileSystemEntry* e = FileSystems().ForSearcher(type);
    return e && e->deep ? e->deep() : nullptr;
}
IQuickFileSystemSearchController* Quick(int type) {
    const FileSystemEntry* e = FileSystems().ForSearcher(type);
    return e && e->quick ? e->quick() : nullptr;
}
IVolumeAnalyze* Recognise(int type, IStorageDevice* device, unsigned long long start) {
    const FileSystemEntry* e = FileSystems().ForSearcher(type);
    return e && e->recognise ? e->recognise(device, start) : nullptr;
}
} // namespace

ICompleteFileSystemSearchController* CreateHFSPlusSearcher() { return Deep(SEARCHER_HFSPLUS); }
ICompleteFileSystemSearchController* CreateEXFatSearcher() { return Deep(SEARCHER_EXFAT); }
ICompleteFileSystemSearchController* CreateFATSearcher() { return Deep(SEARCHER_FAT); }
ICompleteFileSystemSearchController* CreateRAWSearcher() { return Deep(SEARCHER_RAW); }
ICompleteFileSystemSearchController* CreateNTFSSearcher() { return Deep(SEARCHER_NTFS); }
ICompleteFileSystemSearchController* CreateAPFSDeepSearcher() { return Deep(SEARCHER_APFS); }

IQuickFileSystemSearchController* CreateFATQuickSearcher() { return Quick(SEARCHER_FAT); }
IQuickFileSystemSearchController* CreateNTFSQuickSearcher() { return Quick(SEARCHER_NTFS); }
IQuickFileSystemSearchController* CreateEXFatQuickSearcher() { return Quick(SEARCHER_EXFAT); }
IQuickFileSystemSearchController* CreateHFSPlusQuickSearcher() { return Quick(SEARCHER_HFSPLUS); }
IQuickFileSystemSearchController* CreateAPFSQuickSearcher() { return Quick(SEARCHER_APFS); }

IVolumeAnalyze* CreateFatVolumeAnalyze(IStorageDevice* d, unsigned long long s) { return Recognise(SEARCHER_FAT, d, s); }
IVolumeAnalyze* CreateExfatVolumeAnalyze(IStorageDevice* d, unsigned long long s) {
    return Recognise(SEARCHER_EXFAT, d, s);
}
IVolumeAnalyze* CreateNTFSVolumeAnalyze(IStorageDevice* d, unsigned long long s) {
    return Recognise(SEARCHER_NTFS, d, s);
}
IVolumeAnalyze* CreateHFSPlusVolumeAnalyze(IStorageDevice* d, unsigned long long s) {
    return Recognise(SEARCHER_HFSPLUS, d, s);
}
IVolumeAnalyze* CreateAPFSVolumeAnalyze(IStorageDevice* d, unsigned long long s) {
    return Recognise(SEARCHER_APFS, d, s);
}

// True as soon as any entry has a resident reader.
bool HasResidentReader() {
    for (const FileSystemEntry& e : FileSystems().Entries())
        if (e.readResident) return true;
    return false;
}

// Only the first entry with a resident reader is asked, whatever file system the node comes from;
// 0 when no entry has one.
unsigned ReadResidentData(IStorageDevice* device, IFileNode* node, long long offset, char* buffer, unsigned size) {
    for (const FileSystemEntry& e : FileSystems().Entries())
        if (e.readResident) return e.readResident(device, node, offset, buffer, size);
    return 0;
}
