/*
 * Collects file and folder nodes reported by per-filesystem searchers, drops duplicates, holds
 * recycle-bin entries aside, and links each node under its parent so that finished branches can be
 * handed to a display sink. Each searcher type gets its own Tree, made by AddSearcherInfo, before
 * AddNode can feed it. AddNode records a node by id and queues it as pending. Timed or batched
 * BuildTree passes link pending nodes upward and hand out those that reach the root. FlashBuild
 * must end the adding: it returns held recycle-bin nodes, forces passes, spreads deletion, gathers
 * leftovers under a lost-files folder and frees unshown nodes. Every node the builder accepts
 * stays in m_owned until it is released.
 */
#include "engine/tree/DirectoryTreeBuilder.h"

#include "engine/common/FileNode.h"
#include "engine/include/RecoveryFilter.h"
#include "engine/tree/RecyclerFilter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

// Parent walks by id or by link stop here: a longer chain is a loop or damage.
constexpr int kMaxWalk = 1 << 16;

// Default clock on steady_clock: NowSeconds counts from an unspecified start, so only differences
// between its values mean anything.
class SystemClock : public ITreeBuilderClock {
public:
    long long NowSeconds() override {
        using namespace std::chrono;
        return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
    }
    void SleepSeconds(unsigned s) override { std::this_thread::sleep_for(std::chrono::seconds(s)); }
};

// Gives an empty string for a null node or a null name, so strcmp callers never receive null.
const char* NameOf(IFileNode* node) {
    const char* n = node ? node->GetFileName() : nullptr;
    return n ? n : "";
}

} // namespace

// A single function-local static, built on first call and shared by every builder that gets no
// clock of its own.
ITreeBuilderClock* SystemTreeBuilderClock() {
    static SystemClock clock;
    return &clock;
}

// The caller owns the result. replay turns off duplicate detection and the HFS+ private-data
// check, and turns on saved sibling order.
IDirecotryTreeBuilder* CreateTreeBuilder(bool replay, ITreeBuilderClock* clock) {
    return new CDirectoryTreeBuilder(replay, clock);
}

// ---- pending list ----------------------------------------------------------

bool CDirectoryTreeBuilder::PendingList::Add(CFileNode* node) {
    // Null and already-listed nodes are refused, so each node appears at most once; the index
    // keeps each node's std::list iterator, which stays valid as other entries come and go, so
    // Remove needs no scan.
    if (!node || m_index.count(node)) return false;
    m_order.push_back(node);
    m_index.emplace(node, std::prev(m_order.end()));
    return true;
}

// Erases from both containers together so they stay in step; an unlisted node returns false.
bool CDirectoryTreeBuilder::PendingList::Remove(CFileNode* node) {
    auto it = m_index.find(node);
    if (it == m_index.end()) return false;
    m_order.erase(it->second);
    m_index.erase(it);
    return true;
}

void CDirectoryTreeBuilder::PendingList::Clear() {
    m_order.clear();
    m_index.clear();
}

// ---- life -----------------------------------------------------------------

CDirectoryTreeBuilder::CDirectoryTreeBuilder(bool replay, ITreeBuilderClock* clock)
    : m_replay(replay), m_keepOrder(replay), m_clock(clock ? clock : SystemTreeBuilderClock()) {}

// Tree roots are held by unique_ptr and go with m_trees; the lost-files folder was moved into
// m_owned and is released here like any node.
CDirectoryTreeBuilder::~CDirectoryTreeBuilder() {
    // Node destructors touch no other node, so the order does not matter.
    for (CFileNode* node : m_owned) node->Release();
    m_owned.clear();
    m_trees.clear();
}

// Returns 0 and changes nothing when any argument is null; an empty name becomes "Disk", which
// prefixes every root name made afterwards.
int CDirectoryTreeBuilder::Initialize(const char* volumeName, IDrirectoryTree* sink, IRecoveryFilter* filter) {
    if (!volumeName || !sink || !filter) return 0;
    m_volumeName = *volumeName ? volumeName : "Disk";
    m_sink = sink;
    m_filter = filter;
    m_building = false;
    return 1;
}

// Only passed on to RestorFileName when recycle-bin names are restored.
void CDirectoryTreeBuilder::SetPartitonDevice(CSearchedPartitionInfo* partition, IStorageDevice* device) {
    m_partition = partition;
    m_device = device;
}

// Linear search; AddSearcherInfo reuses an existing tree, so each type has at most one.
CDirectoryTreeBuilder::Tree* CDirectoryTreeBuilder::FindTree(_tagSearcherType type) {
    for (auto& t : m_trees)
        if (t->type == type) return t.get();
    return nullptr;
}

const CDirectoryTreeBuilder::Tree* CDirectoryTreeBuilder::FindTree(_tagSearcherType type) const {
    for (const auto& t : m_trees)
        if (t->type == type) return t.get();
    return nullptr;
}

// An unknown type gives default-built stats. pending covers the pending list, parked nodes and
// every waiting list; held covers the three recycle-bin lists.
CDirectoryTreeBuilder::TreeStats CDirectoryTreeBuilder::Stats(_tagSearcherType type) const {
    TreeStats s;
    if (const Tree* t = FindTree(type)) {
        s.added = t->added;
        s.shownWhileAdding = t->shownWhileAdding;
        s.pending = t->pending.Size() + t->parked.size();
        for (const auto& [id, nodes] : t->waiting) s.pending += nodes.size();
        s.held = t->recycledFiles.size() + t->recycleFolders.size() + t->recycleIndexes.size();
        s.trashId = t->trashId;
    }
    return s;
}

// A repeat call for a known type only renumbers the root and wakes nodes waiting on the new id. A
// first call names the root volume name plus searcher suffix and starts the build timer. Both
// return 1.
int CDirectoryTreeBuilder::AddSearcherInfo(_tagSearcherType type, long long rootId) {
    if (Tree* t = FindTree(type)) {
        t->rootId = rootId;
        t->root->SetNodeID(rootId);
        Wake(*t, rootId);
        return 1;
    }
    auto t = std::make_unique<Tree>();
    t->type = type;
    t->rootId = rootId;
    t->root = std::make_unique<CFilesystemNode>(type, m_volumeName + SearcherRootSuffix(type), m_volumeName, rootId);
    t->lastBuild = m_clock->NowSeconds();
    m_trees.push_back(std::move(t));
    return 1;
}

// Does nothing for null or unowned nodes, so calling it twice on one node releases it once; the
// ordering maps lose the node as a key before Release.
void CDirectoryTreeBuilder::ReleaseOwned(CFileNode* node) {
    if (!node || !m_owned.erase(node)) return;
    m_replayOrder.erase(node);
    m_lastChild.erase(node);
    node->Release();
}

// ---- adding ---------------------------------------------------------------

bool CDirectoryTreeBuilder::IsTrashName(const char* name) {
    // Exact, case-sensitive match on the two names only.
    return name && (std::strcmp(name, ".Trashes") == 0 || std::strcmp(name, ".Trash") == 0);
}

// Returns 1 when the builder owns the node and 0 when it refuses, leaving the node with the
// caller. The counters below also count nodes refused after them.
int CDirectoryTreeBuilder::AddNode(IFileNode* inode, _tagSearcherType type) {
    if (!inode || !m_filter) return 0;
    auto* node = dynamic_cast<CFileNode*>(inode);
    if (!node) return 0; // only the node model can be linked
    // A node handed in twice is already ours: refusing it would make the
    // caller free what the builder holds.
    if (m_owned.count(node)) return 1;
    if (!m_filter->IsFileNodeValid(node)) return 0;
    if (node->GetCurrentNodeID() == node->GetParentNodeID()) return 0;
    Tree* tree = FindTree(type);
    if (!tree) return 0;

    // While FlashBuild runs, nothing is held, so the nodes GiveBackRecycleBin re-adds take the
    // normal path.
    if (!m_building && IsRecycleBinMember(*tree, node)) {
        node->MarkDeleted();
        HoldRecycleBinNode(*tree, node);
        return 1;
    }

    ++tree->added;
    ++tree->addedSinceBuild;
    const long long id = node->GetCurrentNodeID();
    const long long parentId = node->GetParentNodeID();
    const char* name = NameOf(node);
    const bool isDir = node->IsDirectory() != 0;

    // Only the first "HFS+ Private Data" directly under the root is taken, and the node itself is
    // refused. Folders already pending inside it are dropped, and later folders inside it are
    // refused below.
    if (!m_replay && tree->privateDataIds.empty() && type == SEARCHER_HFSPLUS &&
        std::strcmp(name, "HFS+ Private Data") == 0 && parentId == tree->rootId) {
        tree->privateDataIds.push_back(id);
        DropPendingFoldersInside(*tree, id);
        return 0;
    }

    bool trashCandidate = false;
    // Trash is detected only until FlashBuild sets trashFound. A trash folder under the root, or
    // one whose parent path equals $HOME, is taken at once; any other becomes a candidate judged
    // again at FlashBuild, when more ancestors are recorded.
    if (!tree->trashFound && isDir && IsTrashName(name)) {
        if (parentId == tree->rootId || IsUserTrashFolder(*tree, node)) {
            tree->trashId = id;
            node->MarkDeleted();
        } else {
            trashCandidate = true;
        }
    }

    // A folder's own "." and ".." entries are links, not finds; every other
    // name is kept as it was, leading dots and all (.bashrc, .fseventsd).
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;

    if (isDir) {
        if (!tree->privateDataIds.empty() && parentId == tree->privateDataIds.front()) return 0;
        // A duplicate is refused with 0, though its runs may already have been merged into the
        // recorded node.
        if (!Record(*tree, tree->dirs, node)) return 0;
        if (trashCandidate) tree->trashCandidates.push_back(node);
        // A newly recorded folder brings back the nodes that waited for its id.
        Wake(*tree, id);
    } else {
        if (!Record(*tree, tree->files, node)) return 0;
    }

    // Ownership starts only here, after every refusal.
    m_owned.insert(node);
    KeepReplayOrder(node);
    tree->pending.Add(node);
    std::vector<CFileNode*> out;
    // An unforced pass usually declines until enough nodes or seconds have gone by; nodes it hands
    // out are shown at once and counted.
    if (BuildTree(*tree, false, out) && !out.empty()) {
        tree->shownWhileAdding += static_cast<long long>(out.size());
        ShowNodes(*tree, out, 0);
    }
    return 1;
}

namespace {
// A hash of what makes two nodes duplicates: equal nodes always share it.
std::uint64_t DuplicateKey(CFileNode* node) {
    // Name, id, parent id and the folder flag always enter the key; files of searchers other than
    // HFS+ also mix their partition plus one.
    std::uint64_t h = std::hash<std::string_view>{}(NameOf(node));
    auto mix = [&h](std::uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
    const bool dir = node->IsDirectory() != 0;
    mix(static_cast<std::uint64_t>(node->GetCurrentNodeID()));
    mix(static_cast<std::uint64_t>(node->GetParentNodeID()));
    mix(dir);
    // Folders are equal by name alone, HFS+ files by creation time and size.
    mix(dir || node->GetSearcheType() == SEARCHER_HFSPLUS ? 0 : node->GetBelongedPartition() + 1u);
    return h;
}
bool IsFatFolder(CFileNode* node) { return node->GetSearcheType() == SEARCHER_FAT && node->IsDirectory(); }
} // namespace

// tree.duplicates allows many entries per key, so lookups still compare the nodes themselves.
void CDirectoryTreeBuilder::Index(Tree& tree, const Recorded& r) { tree.duplicates.emplace(DuplicateKey(r.node), r); }

// The key is recomputed from the node, so this must run before the node's name or ids change, or
// its entry is no longer found.
void CDirectoryTreeBuilder::Unindex(Tree& tree, CFileNode* node) {
    const auto range = tree.duplicates.equal_range(DuplicateKey(node));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.node != node) continue;
        tree.duplicates.erase(it);
        return;
    }
}

void CDirectoryTreeBuilder::ForgetRecorded(Tree& tree, CFileNode* node) {
    Unindex(tree, node);
    if (!IsFatFolder(node)) return;
    auto twins = tree.fatFolderTwins.find({node->GetCurrentNodeID(), node->GetParentNodeID()});
    if (twins == tree.fatFolderTwins.end()) return;
    std::erase_if(twins->second, [node](const Recorded& r) { return r.node == node; });
    if (twins->second.empty()) tree.fatFolderTwins.erase(twins);
}

// The nodes of an id are compared with the new one in recording order, and
// the first equal one drops it. The index finds that one directly; the FAT
// folders recorded before it under the same parent still meet the new node,
// since the duplicate test may hand them its properties (and so its name).
bool CDirectoryTreeBuilder::Record(Tree& tree, NodeMap& map, CFileNode* node) {
    // operator[] leaves an empty vector under the id even when the node is refused. Order numbers
    // are used up on refusal too, so they rise with gaps.
    auto& recorded = map[node->GetCurrentNodeID()];
    const Recorded self{tree.recordings++, node};
    if (!m_replay) {
        const Recorded* equal = nullptr;
        // Among the entries sharing the key, the earliest-recorded node that compares equal wins.
        const auto range = tree.duplicates.equal_range(DuplicateKey(node));
        for (auto it = range.first; it != range.second; ++it)
            if ((!equal || it->second.order < equal->order) && *it->second.node == *node) equal = &it->second;
        // Twins recorded before this order are visited; with no equal node that means all of them.
        const std::uint64_t before = equal ? equal->order : self.order;
        CFileNode* const same = equal ? equal->node : nullptr;
        // fatFolderTwins holds FAT folders only, grouped by id and parent id.
        if (node->IsDirectory()) {
            auto twins = tree.fatFolderTwins.find({node->GetCurrentNodeID(), node->GetParentNodeID()});
            if (twins != tree.fatFolderTwins.end()) {
                for (const Recorded& twin : twins->second) {
                    // Twins are stored in rising order, so the first one at or past the bound ends
                    // the loop.
                    if (twin.order >= before) break;
                    // A same-named twin shares the key and was already compared above.
                    if (std::strcmp(NameOf(twin.node), NameOf(node)) == 0) continue;
                    // Taken out of the index before the comparison may rename it, then indexed
                    // again under its current key; the comparison's result is not needed.
                    Unindex(tree, twin.node);
                    (void)(*twin.node == *node);
                    Index(tree, twin);
                }
            }
        }
        // The new node is always refused. The recorded node takes its runs and size only when the
        // new one has a nonzero size and the recorded one's modification time is the later of the
        // two.
        if (same) {
            if (node->GetFileSize() != 0 &&
                same->GetModificationTime().Value() > node->GetModificationTime().Value())
                MergeNode(same, node);
            return false;
        }
    }
    // In replay every node is kept, and nothing is indexed.
    recorded.push_back(node);
    if (m_replay) return true;
    Index(tree, self);
    if (IsFatFolder(node)) tree.fatFolderTwins[{node->GetCurrentNodeID(), node->GetParentNodeID()}].push_back(self);
    return true;
}

void CDirectoryTreeBuilder::MergeNode(CFileNode* recorded, CFileNode* newer) {
    // The newer node goes back to its searcher, which releases it with its
    // runs: the recorded node keeps a copy of them.
    IDataRunList* runs = newer->GetDataRunList();
    // A null run list leaves the recorded node with none.
    recorded->SetDataRunList(runs ? runs->Clone() : nullptr);
    recorded->UpdateFileSize(newer->GetFileSize());
}

// Waking first returns the nodes that waited on the private-data id to pending, so the snapshot
// sees them.
void CDirectoryTreeBuilder::DropPendingFoldersInside(Tree& tree, long long privateDataId) {
    Wake(tree, privateDataId);
    // Iterates a copy, since Remove changes the list.
    for (CFileNode* node : tree.pending.Snapshot()) {
        if (!node->IsDirectory() || node->GetParentNodeID() != privateDataId) continue;
        // Shown nodes are kept until the builder goes, so they are never freed here.
        if (tree.shownSet.count(node)) continue;
        // Forget it everywhere it is held before it is freed.
        tree.pending.Remove(node);
        ForgetRecorded(tree, node);
        auto it = tree.dirs.find(node->GetCurrentNodeID());
        if (it != tree.dirs.end()) {
            std::erase(it->second, node);
            if (it->second.empty()) tree.dirs.erase(it);
        }
        std::erase(tree.trashCandidates, node);
        if (CFileNode* parent = node->GetParentNode()) parent->RemoveChild(node);
        while (CFileNode* child = node->FirstChildNode()) node->RemoveChild(child);
        ReleaseOwned(node);
    }
}

// ---- recycle bins ---------------------------------------------------------

bool CDirectoryTreeBuilder::IsRecycleBinMember(Tree& tree, CFileNode* node) const {
    // Holds by the filter's own tests or by a parent id that is already a held recycle folder, so
    // a folder's contents are held only when the folder came first.
    const char* name = NameOf(node);
    return CRecyclerFilter::IsInRecycleBin(node) || CRecyclerFilter::IsIndexName(name) ||
           CRecyclerFilter::IsRecycledDataName(name) || tree.recycleFolderIds.count(node->GetParentNodeID());
}

// Ownership starts here, and the replay place is taken at hold time. Names beginning "$I" are kept
// only as name sources for the later restore.
void CDirectoryTreeBuilder::HoldRecycleBinNode(Tree& tree, CFileNode* node) {
    m_owned.insert(node);
    KeepReplayOrder(node);
    if (node->IsDirectory()) {
        tree.recycleFolders.push_back(node);
        tree.recycleFolderIds.insert(node->GetCurrentNodeID());
    } else if (std::strncmp(NameOf(node), "$I", 2) == 0) {
        tree.recycleIndexes.push_back(node);
    } else {
        tree.recycledFiles.push_back(node);
    }
}

// Folders are given back before files, so the folders' ids are recorded before the files inside
// them return.
void CDirectoryTreeBuilder::GiveBackRecycleBin(Tree& tree, _tagSearcherType type) {
    for (auto* list : {&tree.recycleFolders, &tree.recycledFiles}) {
        std::list<CFileNode*> held;
        // Swapping empties the held list whatever AddNode decides.
        held.swap(*list);
        for (CFileNode* node : held) {
            // Out of the holding and back in as a new find.
            m_owned.erase(node);
            // Whatever node RestorFileName returns is released if the builder owns it; a null or
            // unowned result is ignored.
            ReleaseOwned(CRecyclerFilter::RestorFileName(node, tree.recycleIndexes, type, m_device, m_partition));
            // A refused node is no longer owned by anyone here, so it is freed and its replay
            // place is dropped.
            if (AddNode(node, type)) continue;
            m_replayOrder.erase(node);
            node->Release();
        }
    }
    tree.recycleFolderIds.clear();
    // Index files are only read for names, never shown.
    for (CFileNode* index : tree.recycleIndexes) ReleaseOwned(index);
    tree.recycleIndexes.clear();
}

// ---- parents --------------------------------------------------------------

bool CDirectoryTreeBuilder::IsInTrash(const Tree& tree, CFileNode* folder) const {
    // Walks linked parents, not ids; false until a trash id is known.
    if (!tree.trashId) return false;
    CFileNode* n = folder;
    for (int i = 0; n && i < kMaxWalk; ++i, n = n->GetParentNode())
        if (n->GetCurrentNodeID() == *tree.trashId) return true;
    return false;
}

CFileNode* CDirectoryTreeBuilder::GetCorrectParent(const Tree& tree, const std::vector<CFileNode*>& candidates,
                                                   CFileNode* node) const {
    // Example: node on partition 2, two folders with id 40 on partitions 1 and 2. The partition-2
    // folder wins in the first loop if it has children or is a live folder in the trash, else in
    // the second loop anyway; the other-partition loops run only when no same-partition folder
    // exists.
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates.front();
    // A folder of the node's own volume first: two volumes number their
    // folders alike, and one's folder never holds the other's files.
    for (CFileNode* c : candidates) {
        if (!c->IsDirectory() || c->GetBelongedPartition() != node->GetBelongedPartition()) continue;
        if (c->FirstChildNode() || (IsInTrash(tree, c) && !c->IsDeleted())) return c;
    }
    for (CFileNode* c : candidates)
        if (c->IsDirectory() && c->GetBelongedPartition() == node->GetBelongedPartition()) return c;
    for (CFileNode* c : candidates) {
        if (!c->IsDirectory()) continue;
        if (c->FirstChildNode()) return c;
    }
    return candidates.front();
}

CFileNode* CDirectoryTreeBuilder::ChooseParent(const Tree& tree, CFileNode* node) const {
    // Goes by ids, so it works before anything is linked; it returns null when the parent id was
    // never recorded as a folder.
    if (node->GetParentNodeID() == tree.rootId) return tree.root.get();
    auto it = tree.dirs.find(node->GetParentNodeID());
    if (it == tree.dirs.end()) return nullptr;
    return GetCorrectParent(tree, it->second, node);
}

bool CDirectoryTreeBuilder::IsUserTrashFolder(const Tree& tree, CFileNode* node) const {
    // Example: HOME=/home/u gives "/home/u/". A folder whose recorded ancestors are named home and
    // u builds "/home/u/" and matches; the folder's own name is not part of the path.
    const char* home = std::getenv("HOME");
    if (!home || !node) return false;
    std::string want = home;
    if (want.empty() || want.back() != '/') want += '/';

    std::vector<std::string> names;
    std::unordered_set<CFileNode*> seen{node};
    CFileNode* cur = node;
    while (cur->GetParentNodeID() != tree.rootId) {
        CFileNode* parent = ChooseParent(tree, cur);
        // A missing ancestor, or ids that lead round in a circle.
        if (!parent || !seen.insert(parent).second || names.size() >= static_cast<std::size_t>(kMaxWalk))
            return false;
        names.emplace_back(NameOf(parent));
        cur = parent;
    }
    std::string location = "/";
    for (auto it = names.rbegin(); it != names.rend(); ++it) location += *it + "/";
    return location == want;
}

bool CDirectoryTreeBuilder::HasFileBelow(CFileNode* folder) {
    // Linked children form a tree (linking refuses loops), so a plain
    // depth-first search ends; it stops at the first file.
    std::vector<CFileNode*> stack;
    for (CFileNode* c = folder->FirstChildNode(); c; c = c->NextNode()) stack.push_back(c);
    while (!stack.empty()) {
        CFileNode* n = stack.back();
        stack.pop_back();
        if (!n->IsDirectory()) return true;
        for (CFileNode* c = n->FirstChildNode(); c; c = c->NextNode()) stack.push_back(c);
    }
    return false;
}

// ---- build passes ---------------------------------------------------------

CDirectoryTreeBuilder::Walk CDirectoryTreeBuilder::LinkUpward(Tree& tree, CFileNode* node) {
    // Returns NoParent when the node's own parent is unknown, Hidden when the node itself is a
    // normal file that the filter hides, and otherwise Done. Example: file f in folder d under the
    // root links f to d, climbs to d, then links d to the root.
    CFileNode* cur = node;
    for (int step = 0; step < kMaxWalk; ++step) {
        CFileNode* parent = ChooseParent(tree, cur);
        if (!parent) return cur == node ? Walk::NoParent : Walk::Done;
        // Deletion passes down at link time.
        if (parent->IsDeleted() && !cur->IsDeleted()) cur->MarkDeleted();
        if (tree.type != SEARCHER_APFS) {
            // Outside APFS a folder without a file below is not linked yet, so an empty folder
            // waits until a file arrives under it.
            if (cur->IsDirectory() && !HasFileBelow(cur)) return Walk::Done;
            if (!cur->IsDirectory() && !cur->IsDeleted() && !m_filter->ShowNormalFiles())
                return cur == node ? Walk::Hidden : Walk::Done;
        }
        // Refused when it would close a loop of ids: the walk ends here.
        if (!Link(parent, cur)) return Walk::Done;
        // Stops once the parent is already linked or is the root, since the chain above it is
        // complete.
        if (parent->GetParentNode() || parent == tree.root.get()) return Walk::Done;
        cur = parent;
    }
    return Walk::Done;
}

void CDirectoryTreeBuilder::KeepReplayOrder(CFileNode* node) {
    // A node a recycle bin held keeps the place it was added at.
    if (m_keepOrder) m_replayOrder.emplace(node, m_replayAdded++);
}

int CDirectoryTreeBuilder::Link(CFileNode* parent, CFileNode* child) {
    const auto order = [this](const CFileNode* n) -> std::optional<std::uint64_t> {
        const auto it = m_replayOrder.find(n);
        if (it == m_replayOrder.end()) return std::nullopt;
        return it->second;
    };
    // Without a saved place, the plain AddChild result is returned.
    const std::optional<std::uint64_t> mine = m_keepOrder ? order(child) : std::nullopt;
    if (!mine) return parent->AddChild(child);
    // Children are linked as their folders come to hold files, not in the
    // order they were added; the numbers a recovery gives to files of one
    // name follow the sibling order, so it must be the saved one. Most
    // children come in order and go last; the others are placed by a walk.
    CFileNode* after = nullptr;
    const auto last = m_lastChild.find(parent);
    CFileNode* tail = last == m_lastChild.end() ? nullptr : last->second;
    // The cached tail is used only if it is still owned (released nodes can leave stale cache
    // values), still this parent's last child, and ordered before the new child; a tail without a
    // place counts as 0.
    if (tail && m_owned.count(tail) && tail->GetParentNode() == parent && !tail->NextNode() &&
        order(tail).value_or(0) < *mine) {
        after = tail;
    } else {
        // Example: children with places 1, 3, 7 and a new child with 5 go after 3; children
        // without a place are passed over.
        for (CFileNode* c = parent->FirstChildNode(); c; c = c->NextNode()) {
            const std::optional<std::uint64_t> theirs = order(c);
            if (theirs && *theirs > *mine) break;
            after = c;
        }
    }
    if (!parent->AddChildAfter(after, child)) return 0;
    // The cache is updated only when the child went to the end.
    if (!child->NextNode()) m_lastChild[parent] = child;
    return 1;
}

void CDirectoryTreeBuilder::Wake(Tree& tree, long long parentId) {
    auto it = tree.waiting.find(parentId);
    if (it == tree.waiting.end()) return;
    // PendingList::Add skips nodes already pending.
    for (CFileNode* n : it->second) tree.pending.Add(n);
    tree.waiting.erase(it);
}

void CDirectoryTreeBuilder::WakeAll(Tree& tree) {
    for (auto& [id, nodes] : tree.waiting)
        for (CFileNode* n : nodes) tree.pending.Add(n);
    tree.waiting.clear();
    // Parked hidden files come back too, so forced passes see every node.
    for (CFileNode* n : tree.parked) tree.pending.Add(n);
    tree.parked.clear();
}

bool CDirectoryTreeBuilder::ReachesRoot(const Tree& tree, CFileNode* node) const {
    CFileNode* n = node;
    for (int i = 0; n && i < kMaxWalk; ++i, n = n->GetParentNode())
        if (n == tree.root.get()) return true;
    return false;
}

bool CDirectoryTreeBuilder::BuildTree(Tree& tree, bool force, std::vector<CFileNode*>& out) {
    const long long now = m_clock->NowSeconds();
    if (!force) {
        // An unforced pass runs after kBuildBatchNodes additions or kBuildIntervalSeconds, and for
        // HFS+ only once the private-data id is known. false means no pass ran; an empty pending
        // list still returns true.
        if (tree.addedSinceBuild < kBuildBatchNodes && now - tree.lastBuild < kBuildIntervalSeconds) return false;
        if (tree.type == SEARCHER_HFSPLUS && tree.privateDataIds.empty()) return false;
    }
    tree.addedSinceBuild = 0;
    tree.lastBuild = now;
    if (tree.pending.Empty()) return true;

    const std::vector<CFileNode*> pending = tree.pending.Snapshot();
    for (CFileNode* node : pending) {
        // Linked earlier, or linked during this pass as some node's parent.
        if (node->GetParentNode()) continue;
        const Walk walk = LinkUpward(tree, node);
        // A forced pass keeps unlinked nodes pending. An unforced one moves them aside: hidden
        // files to parked, and parentless nodes to waiting under their parent id until that folder
        // is recorded.
        if (force || walk == Walk::Done) continue;
        tree.pending.Remove(node);
        if (walk == Walk::Hidden)
            tree.parked.push_back(node);
        else
            tree.waiting[node->GetParentNodeID()].push_back(node);
    }
    // Readiness is judged after every link of the pass, so a folder that
    // came before its first file leaves together with it.
    for (CFileNode* node : pending) {
        if (node->GetParentNode() && ReachesRoot(tree, node)) {
            tree.pending.Remove(node);
            out.push_back(node);
        }
    }
    return true;
}

void CDirectoryTreeBuilder::FlushPasses(Tree& tree) {
    // Each pass that hands out nodes removes them from pending, so the loop ends when a pass hands
    // out none.
    for (;;) {
        std::vector<CFileNode*> out;
        BuildTree(tree, true, out);
        if (out.empty()) return;
        ShowNodes(tree, out, 0);
    }
}

void CDirectoryTreeBuilder::ShowNodes(Tree& tree, std::vector<CFileNode*>& nodes, int lostBatch) {
    if (nodes.empty()) return;
    // Handed out means kept until the builder goes, sink or not.
    for (CFileNode* n : nodes)
        if (tree.shownSet.insert(n).second) tree.shown.push_back(n);
    // Nodes are marked shown even without a sink, so ReleaseUnshown keeps them.
    if (!m_sink) return;
    // The root goes to the sink once per tree, followed by a pause before its first batch.
    if (!tree.rootAnnounced) {
        tree.rootAnnounced = true;
        m_sink->ShowFilesystemNode(tree.root.get());
        m_clock->SleepSeconds(kRootPauseSeconds);
    }
    std::vector<IFileNode*> batch(nodes.begin(), nodes.end());
    m_sink->ShowNodes(batch.data(), static_cast<unsigned>(batch.size()), lostBatch);
}

// ---- flushing a tree ------------------------------------------------------

void CDirectoryTreeBuilder::BuildLostNodes(Tree& tree) {
    std::printf("CDirectoryTreeBuilder::BuildLostNodes entry\n");
    // Uses id -1 under the tree's root id.
    auto lost = std::make_unique<CFilesystemNode>(tree.type, "Other lost files", "LostFiles", -1);
    lost->SetParentNodeID(tree.rootId);

    // Whether the parentless top of a chain goes to the lost folder; what
    // hangs below a top that stays behind stays behind with it.
    std::unordered_map<CFileNode*, bool> topTaken;
    auto takeTop = [&](CFileNode* top) {
        auto it = topTaken.find(top);
        // Each top is decided and linked once; the memo stops a second link.
        if (it != topTaken.end()) return it->second;
        // A top is taken only if it is pending itself. A folder needs a file below it; a file
        // needs a nonzero size and must be deleted or shown by the filter.
        bool take = tree.pending.Contains(top);
        if (take) {
            if (top->IsDirectory())
                take = HasFileBelow(top);
            else
                take = top->GetFileSize() != 0 && (top->IsDeleted() || m_filter->ShowNormalFiles());
        }
        if (take) Link(lost.get(), top);
        topTaken.emplace(top, take);
        return take;
    };

    std::vector<CFileNode*> batch;
    for (CFileNode* node : tree.pending.Snapshot()) {
        CFileNode* top = node;
        for (int i = 0; top->GetParentNode() && i < kMaxWalk; ++i) top = top->GetParentNode();
        // Chains ending at the root are handed out too, as are those below a top that was just
        // linked under the lost folder.
        if (top == tree.root.get() || top == lost.get() || takeTop(top)) {
            tree.pending.Remove(node);
            batch.push_back(node);
        }
    }
    std::printf("CDirectoryTreeBuilder BuildLostNodes nodsNotify.size() = %ld.\n", static_cast<long>(batch.size()));
    if (batch.empty()) return; // the lost folder is freed unused

    // Ownership moves to m_owned, so the destructor releases it; the folder goes to the sink last
    // in the batch, with lostBatch set to 1.
    CFileNode* folder = lost.release();
    m_owned.insert(folder);
    tree.root->AddChild(folder);
    batch.push_back(folder);
    ShowNodes(tree, batch, 1);
}

void CDirectoryTreeBuilder::ReleaseUnshown(Tree& tree) {
    int released = 0;
    for (NodeMap* map : {&tree.files, &tree.dirs}) {
        for (auto& [id, nodes] : *map) {
            for (CFileNode* n : nodes) {
                // Unowned nodes were already released elsewhere and are skipped.
                if (tree.shownSet.count(n) || !m_owned.count(n)) continue;
                // Children left linked to it are unshown too and go with it.
                ReleaseOwned(n);
                ++released;
            }
        }
        // Emptied maps mean later records start from nothing.
        map->clear();
    }
    tree.duplicates.clear();
    tree.fatFolderTwins.clear();
    tree.trashCandidates.clear();
    std::printf("CDirectoryTreeBuilder::ReleaseNodeByFilter --- nReleasedCount = %d\n", released);
}

// Returns 0 for an unknown type and 1 otherwise; m_building stays set for the whole flush.
int CDirectoryTreeBuilder::FlashBuild(_tagSearcherType type) {
    Tree* tree = FindTree(type);
    if (!tree) return 0;
    m_building = true;

    WakeAll(*tree);
    // Runs after WakeAll; with m_building set, no node is held again.
    GiveBackRecycleBin(*tree, type);
    FlushPasses(*tree);

    if (tree->root) {
        // Candidates are checked now, when more of their ancestors are recorded; the first with a
        // $HOME parent path becomes the trash.
        if (!tree->trashId) {
            for (CFileNode* c : tree->trashCandidates) {
                if (!IsUserTrashFolder(*tree, c)) continue;
                tree->trashId = c->GetCurrentNodeID();
                c->MarkDeleted();
                break;
            }
        }
        // Later AddNode calls skip trash detection.
        tree->trashFound = true;
        // For each id, only the first recorded file that is unlinked and not shown goes back to
        // pending.
        for (auto& [id, nodes] : tree->files)
            if (!nodes.empty() && !nodes.front()->GetParentNode() && !tree->shownSet.count(nodes.front()))
                tree->pending.Add(nodes.front());
        // Deletion spreads down one level per round; each round marks at least
        // one more node or ends, so the rounds are bounded by the pending count.
        const std::size_t maxRounds = tree->pending.Size() + 1;
        for (std::size_t round = 0; round < maxRounds; ++round) {
            bool marked = false;
            for (CFileNode* n : tree->pending.Snapshot()) {
                if (n->IsDeleted()) continue;
                CFileNode* parent = ChooseParent(*tree, n);
                if (!parent || !parent->IsDeleted()) continue;
                n->MarkDeleted();
                // Counts only marks that took effect.
                marked = marked || n->IsDeleted();
            }
            if (!marked) break;
        }
    }

    // Newly deleted files now get past the ShowNormalFiles check in LinkUpward.
    FlushPasses(*tree);
    BuildLostNodes(*tree);
    // Whatever is still pending is dropped before ReleaseUnshown frees the unshown nodes.
    tree->pending.Clear();
    ReleaseUnshown(*tree);

    std::printf("CDirectoryTreeBuilder::FlashBuild  searcherType : %d, total files: %lld\n", static_cast<int>(type),
                tree->shownWhileAdding);
    std::printf("CDirectoryTreeBuilder::FlashBuild  searcherType : %d, total added files: %lld\n",
                static_cast<int>(type), tree->added);
    m_building = false;
    return 1;
}
