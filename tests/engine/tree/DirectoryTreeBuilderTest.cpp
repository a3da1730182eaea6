/*
 * Exercises CDirectoryTreeBuilder through a fixture that owns one builder, a fake clock, a fake
 * filter and a RecordingTree sink, and checks only what reaches the sink or the builder's
 * counters. Each test registers a tree root per searcher type with AddSearcherInfo, feeds nodes
 * through AddNode, and calls FlashBuild for that type to finish its tree. Passes that run while
 * adding are driven either by advancing the fake clock or by crossing a node count, so batches can
 * be checked before the flush. Results are read back as sorted paths, batch lists, Stats values
 * and OwnedCount.
 */
#include "engine/tree/DirectoryTreeBuilder.h"

#include "engine/common/DataRunList.h"
#include "tests/engine/tree/TreeFakes.h"
#include "tests/support/RecordingSinks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

using namespace salvor::test;

namespace {

// Root id for most trees: a node whose parent id is 5 sits directly below the tree root.
constexpr long long kRoot = 5;

class TreeBuilderTest : public ::testing::Test {
protected:
    // Every test starts with a non-replay builder; tests that need replay or a changed HOME call
    // Make again.
    void SetUp() override { Make(false); }

    // Replaces both builder and sink, so the old builder and everything it still holds are
    // destroyed first. Initialize returns 1 on success; because this helper returns void, a
    // failing ASSERT only leaves Make and the test goes on.
    void Make(bool replay) {
        builder = std::make_unique<CDirectoryTreeBuilder>(replay, &clock);
        sink = std::make_unique<RecordingTree>();
        ASSERT_EQ(builder->Initialize("Card", sink.get(), &filter), 1);
    }

    // Adds and, when refused, releases the node as a searcher does.
    int Add(IFileNode* node, _tagSearcherType type = SEARCHER_FAT) {
        // AddNode returns 1 when the builder keeps the node and 0 when it does not; on 0 the node
        // is still the caller's.
        const int taken = builder->AddNode(node, type);
        if (!taken) node->Release();
        return taken;
    }
    void AddAll(std::initializer_list<IFileNode*> nodes, _tagSearcherType type = SEARCHER_FAT) {
        for (IFileNode* n : nodes) Add(n, type);
    }

    // Every shown node as its path below its tree's root, "*" marking deleted
    // names, sorted; no node may reach the sink twice.
    std::vector<std::string> Paths() const {
        auto all = sink->AllNodes();
        std::sort(all.begin(), all.end());
        // The pointers are sorted first so that a node recorded twice sits next to its copy, where
        // adjacent_find finds it.
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a node was shown twice";
        std::vector<std::string> paths;
        for (IFileNode* n : all) {
            std::string path;
            // The walk stops at a node without a parent, so the tree root's own name never enters
            // the path. The 100-step bound keeps a parent cycle from looping forever.
            for (int i = 0; n && n->GetParent() && i < 100; ++i, n = n->GetParent())
                path = std::string("/").append(n->GetFileName()).append(n->IsDeleted() ? "*" : "") + path;
            paths.push_back(path);
        }
        // Sorted again because the order of the pointers says nothing about the order of the
        // paths.
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    using Strings = std::vector<std::string>;

    // Tests move now forward to make the next add run a timed pass; slept counts the pauses the
    // builder takes.
    FakeClock clock;
    FakeFilter filter;
    std::unique_ptr<RecordingTree> sink;
    std::unique_ptr<CDirectoryTreeBuilder> builder;
};

TEST_F(TreeBuilderTest, InitializeAndAddNodeRefuseWhatTheyCannotUse) {
    CDirectoryTreeBuilder b(false, &clock);
    // A null volume name, sink or filter is refused with 0. An empty name is accepted and makes
    // the volume name "Disk".
    EXPECT_EQ(std::vector({b.Initialize(nullptr, sink.get(), &filter), b.Initialize("x", nullptr, &filter),
                           b.Initialize("x", sink.get(), nullptr), b.Initialize("", sink.get(), &filter)}),
              std::vector({0, 0, 0, 1}));
    EXPECT_EQ(b.VolumeName(), "Disk");

    EXPECT_EQ(Add(File(10, kRoot, "a.jpg")), 0) << "no tree for the type yet";
    // From here on the fixture's builder is used, since the local one has no tree registered.
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    filter.rejected.insert("no.doc");
    // No node, its own id as parent id, what the filter refuses, a folder's "." and ".." links.
    EXPECT_EQ(std::vector({builder->AddNode(nullptr, SEARCHER_FAT), Add(File(11, 11, "self.jpg")),
                           Add(File(12, kRoot, "no.doc")), Add(Dir(13, kRoot, ".")), Add(Dir(14, kRoot, ".."))}),
              std::vector({0, 0, 0, 0, 0}));
    // Nothing refused above is kept, so the builder owns no node.
    EXPECT_EQ(builder->OwnedCount(), 0u);
}

TEST_F(TreeBuilderTest, NamesBeginningWithADotAreKeptAsTheyAre) {
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    AddAll({File(10, kRoot, ".bashrc"), File(11, kRoot, "..dots.."), Dir(12, kRoot, ".fseventsd"),
            File(13, 12, ".journal"), Dir(14, kRoot, ". hidden"), File(15, 14, "x")});
    // FlashBuild shows what is held for the type; names that begin with one or two dots, or with
    // ". ", are neither dropped nor taken as links.
    builder->FlashBuild(SEARCHER_FAT);
    EXPECT_EQ(Paths(), (Strings{"/. hidden", "/. hidden/x", "/..dots..", "/.bashrc", "/.fseventsd",
                                "/.fseventsd/.journal"}));
}

TEST_F(TreeBuilderTest, RootsAreNamedAfterVolumeAndType) {
    const std::pair<_tagSearcherType, long long> trees[] = {
        {SEARCHER_NTFS, 5}, {SEARCHER_RAW_LABEL, 1000}, {SEARCHER_NONE, 1}};
    for (auto [type, root] : trees) {
        builder->AddSearcherInfo(type, root);
        Add(File(10 + root, root, "a.txt"), type);
    }
    for (auto [type, root] : trees) builder->FlashBuild(type);
    std::vector<std::tuple<std::string, std::string, long long>> roots;
    for (IFileNode* r : sink->Roots()) roots.emplace_back(r->GetFileName(), r->GetVolumeName(), r->GetCurrentNodeID());
    // Each root is named as the volume plus a suffix for its type, such as "Card(NTFS)";
    // SEARCHER_NONE gets the bare volume name. Each root keeps the id given to AddSearcherInfo.
    EXPECT_EQ(roots, (decltype(roots){{"Card(NTFS)", "Card", 5}, {"Card(Label RAW Files)", "Card", 1000},
                                      {"Card", "Card", 1}}));
    EXPECT_EQ(clock.slept, 3u) << "one pause per tree root, on the fake clock";
    EXPECT_EQ(sink->LostBatchCount(), 0u) << "every file found its parent";
}

TEST_F(TreeBuilderTest, ChildBeforeParentIsShownOnlyAfterTheParentArrives) {
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    auto* file = File(10, 7, "photo.jpg");
    ASSERT_EQ(Add(file), 1);
    // Ten seconds is past the three-second wait, so the add runs a pass; photo.jpg stays held
    // because no node has id 7 yet.
    clock.now += 10; // a pass runs at the next add, but the parent is unknown
    ASSERT_EQ(Add(File(11, 8, "other.jpg")), 1);
    EXPECT_TRUE(sink->Batches().empty());

    clock.now += 10;
    // Once id 7 arrives, this add runs the next pass and shows DCIM and photo.jpg in one batch.
    // other.jpg stays held, since id 8 never comes.
    ASSERT_EQ(Add(Dir(7, kRoot, "DCIM")), 1);
    ASSERT_EQ(sink->Batches().size(), 1u);
    EXPECT_EQ(sink->Batches()[0].lostBatch, 0);
    EXPECT_EQ(Paths(), (Strings{"/DCIM", "/DCIM/photo.jpg"}));
    EXPECT_EQ(file->GetParent()->GetParent(), sink->Roots().at(0));
    // Both nodes of that batch were shown by a pass during adding, not by a flush.
    EXPECT_EQ(builder->Stats(SEARCHER_FAT).shownWhileAdding, 2);
}

TEST_F(TreeBuilderTest, PassesWaitFor1024NodesOrThreeSeconds) {
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    // 1023 files stay one below the count that starts a pass.
    for (int i = 0; i < 1023; ++i) Add(File(100 + i, kRoot, std::string("f").append(std::to_string(i)).append(".txt")));
    EXPECT_TRUE(sink->Batches().empty());
    // The 1024th add runs a pass, and that pass shows all 1024 files at once.
    Add(File(2000, kRoot, "last.txt"));
    ASSERT_EQ(sink->Batches().size(), 1u);
    EXPECT_EQ(sink->Batches()[0].nodes.size(), 1024u);

    // Two seconds after the last pass is under the three-second wait, so soon.txt waits.
    clock.now += 2;
    Add(File(3000, kRoot, "soon.txt"));
    EXPECT_EQ(sink->Batches().size(), 1u);
    clock.now += 1; // three seconds since the last pass
    Add(File(3001, kRoot, "later.txt"));
    ASSERT_EQ(sink->Batches().size(), 2u);
    // The second pass shows both soon.txt and later.txt.
    EXPECT_EQ(sink->Batches()[1].nodes.size(), 2u);
}

TEST_F(TreeBuilderTest, ParentThatNeverArrivesPutsTheFileUnderOtherLostFiles) {
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    auto* orphan = File(10, 99, "lost.jpg");
    // Only the orphan with bytes ends up lost: the empty file and the folder with nothing below it
    // are not shown at all.
    AddAll({orphan, File(11, 98, "empty.jpg", 0) /* no bytes */, Dir(12, 97, "nothing") /* no file below */,
            File(13, kRoot, "fine.jpg")});
    builder->FlashBuild(SEARCHER_FAT);

    EXPECT_EQ(Paths(), (Strings{"/Other lost files", "/Other lost files/lost.jpg", "/fine.jpg"}));
    EXPECT_EQ(sink->LostBatchCount(), 1u);
    const auto last = sink->Batches().back();
    ASSERT_EQ(last.nodes.size(), 2u);
    IFileNode* lost = last.nodes[1];
    // The last batch is flagged as the lost batch. It holds the orphan first and then a built
    // "Other lost files" folder with volume "LostFiles", id -1 and the tree's type, placed below
    // the tree root.
    EXPECT_EQ(std::tuple(last.lostBatch, last.nodes[0], std::string(lost->GetVolumeName()), lost->GetCurrentNodeID(),
                         lost->GetSearcheType(), lost->GetParent()),
              std::tuple(1, static_cast<IFileNode*>(orphan), std::string("LostFiles"), -1LL, SEARCHER_FAT,
                         sink->Roots().at(0)));
    EXPECT_EQ(builder->OwnedCount(), 3u) << "everything unshown was freed";
}

TEST_F(TreeBuilderTest, FolderWithoutFilesIsNotShownExceptInApfsTrees) {
    for (auto type : {SEARCHER_FAT, SEARCHER_APFS}) {
        builder->AddSearcherInfo(type, kRoot);
        AddAll({Dir(20, kRoot, "Empty"), Dir(21, 20, "AlsoEmpty"), Dir(22, kRoot, "Full"), File(23, 22, "x.txt")},
               type);
        builder->FlashBuild(type);
        // NodeCount adds up over the loop: the FAT tree shows only Full and x.txt (2), and the
        // APFS tree adds all four of its nodes, giving 6.
        EXPECT_EQ(sink->NodeCount(), type == SEARCHER_FAT ? 2u : 6u) << type;
    }
    // Both trees' paths are listed together, so Full and x.txt appear once per tree.
    EXPECT_EQ(Paths(), (Strings{"/Empty", "/Empty/AlsoEmpty", "/Full", "/Full", "/Full/x.txt", "/Full/x.txt"}));
}

TEST_F(TreeBuilderTest, MountedQuickScanShowsOnlyDeletedFilesAndDeletionPassesDown) {
    // With normal files hidden, only deleted nodes and the folders that lead to them are shown.
    filter.showNormal = 0;
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    auto* goneFile = File(22, 20, "gone.doc");
    goneFile->m_deleted = true;
    auto* deletedDir = Dir(30, kRoot, "Deleted");
    deletedDir->m_deleted = true;
    // Sub before its deleted folder, inside.doc after it.
    AddAll({File(33, 32, "deep.txt"), Dir(32, 30, "Sub"), Dir(20, kRoot, "Live"), File(21, 20, "live.doc"),
            goneFile, deletedDir, File(31, 30, "inside.doc"), File(40, kRoot, "top.doc")});
    builder->FlashBuild(SEARCHER_FAT);
    // Live shows unmarked because it holds a deleted file, while live.doc and top.doc are hidden.
    // Sub, deep.txt and inside.doc are marked deleted through their deleted folder, whether they
    // came before or after it.
    EXPECT_EQ(Paths(), (Strings{"/Deleted*", "/Deleted*/Sub*", "/Deleted*/Sub*/deep.txt*", "/Deleted*/inside.doc*",
                                "/Live", "/Live/gone.doc*"}));
}

TEST_F(TreeBuilderTest, SameFileTwiceIsShownOnceAndMergeKeepsItsOwnRuns) {
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    auto* first = File(10, kRoot, "a.jpg", 100);
    first->m_modified = _FILETIME::From(2000);
    first->SetDataRunList(Runs({{10, 2}}));
    ASSERT_EQ(Add(first), 1);

    auto* again = File(10, kRoot, "a.jpg", 300);
    again->m_modified = _FILETIME::From(1000); // older: its runs and size win
    again->SetDataRunList(Runs({{50, 4}}));
    EXPECT_EQ(Add(again), 0); // the searcher releases the dropped node with its runs

    // The kept node takes the dropped node's size, 300 instead of 100, and below its runs.
    EXPECT_EQ(first->GetFileSize(), 300);
    auto* runs = dynamic_cast<CDataRunList*>(first->GetDataRunList());
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->Count(), 1u);
    // The run list ends up with the single run starting at 50 with length 4.
    EXPECT_EQ(std::pair(runs->Runs()[0].start, runs->Runs()[0].length), std::pair(50LL, 4LL));

    auto* other = File(10, kRoot, "a.jpg", 100);
    other->SetBelongedPartition(3);
    // Same id, name and parent, but partition 3 instead of the default, so the builder keeps it as
    // a separate file.
    EXPECT_EQ(Add(other), 1) << "another partition is another file";
    // Called without Add so that a refusal could not release a node the builder already owns; the
    // node is still shown only once.
    EXPECT_EQ(builder->AddNode(other, SEARCHER_FAT), 1) << "the very same node again is taken once";
    builder->FlashBuild(SEARCHER_FAT);
    EXPECT_EQ(Paths(), (Strings{"/a.jpg", "/a.jpg"}));
}

// Two FAT volumes number their first folders alike (cluster 2 under the
// root): each keeps its own name and its own files, as found and replayed.
TEST_F(TreeBuilderTest, TwoVolumesFoldersOfOneClusterKeepTheirOwnNamesAndFiles) {
    for (const bool replay : {false, true}) {
        // Each round builds a new builder and sink, so the second round's paths do not include the
        // first round's nodes.
        Make(replay);
        builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
        std::vector<TestFileNode*> nodes{Dir(2, kRoot, "DCIM"), File(10, 2, "P000.JPG"), Dir(2, kRoot, "DOCS"),
                                         File(11, 2, "R000.BIN")};
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i]->m_type = SEARCHER_FAT;
            // DCIM and P000.JPG belong to partition 0, DOCS and R000.BIN to partition 1, so each
            // file must find the folder with id 2 in its own partition.
            nodes[i]->SetBelongedPartition(i < 2 ? 0 : 1);
            ASSERT_EQ(Add(nodes[i]), 1) << i;
        }
        builder->FlashBuild(SEARCHER_FAT);
        EXPECT_EQ(Paths(), (Strings{"/DCIM", "/DCIM/P000.JPG", "/DOCS", "/DOCS/R000.BIN"})) << "replay " << replay;
    }
}

TEST_F(TreeBuilderTest, ReplayKeepsEveryNodeEvenEqualOnes) {
    Make(true);
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    EXPECT_EQ(Add(File(10, kRoot, "a.jpg")), 1);
    EXPECT_EQ(Add(File(10, kRoot, "a.jpg")), 1);
    builder->FlashBuild(SEARCHER_FAT);
    // Replay keeps both equal nodes instead of merging them.
    EXPECT_EQ(sink->NodeCount(), 2u);
}

TEST_F(TreeBuilderTest, TrashesUnderTheRootMarksEverythingBelowDeleted) {
    filter.showNormal = 0;
    builder->AddSearcherInfo(SEARCHER_HFSPLUS, 2);
    AddAll({File(22, 21, "report.pdf"), Dir(21, 20, "501"), Dir(20, 2, ".Trashes")}, SEARCHER_HFSPLUS);
    // ".Trashes" directly below root 2 is recognized when it is added, even though it comes after
    // the nodes inside it.
    EXPECT_EQ(builder->Stats(SEARCHER_HFSPLUS).trashId, std::optional<long long>(20));
    builder->FlashBuild(SEARCHER_HFSPLUS);
    // With normal files hidden, the whole ".Trashes" subtree is still shown, every name marked
    // deleted.
    EXPECT_EQ(Paths(), (Strings{"/.Trashes*", "/.Trashes*/501*", "/.Trashes*/501*/report.pdf*"}));
}

// Sets HOME for its lifetime and, on destruction, puts back the earlier value, or removes HOME if
// it had none.
class HomeGuard {
public:
    explicit HomeGuard(const char* value) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        setenv("HOME", value, 1);
    }
    ~HomeGuard() { saved_ ? setenv("HOME", saved_->c_str(), 1) : unsetenv("HOME"); }

private:
    std::optional<std::string> saved_;
};

// The user's ".Trash" is found from HOME, whichever arrives first.
TEST_F(TreeBuilderTest, UsersTrashIsFoundFromHome) {
    const struct {
        const char* home;
        bool ancestorsFirst, isTrash;
    } cases[] = {{"/Users/bob", true, true}, {"/Users/bob/", false, true}, {"/Users/alice", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home) + (c.ancestorsFirst ? " ancestors first" : " ancestors last"));
        HomeGuard home(c.home);
        Make(false);
        filter.showNormal = 0;
        builder->AddSearcherInfo(SEARCHER_HFSPLUS, 2);
        // Users (10) and bob (11) complete the path from root 2 to ".Trash" (12).
        auto addAncestors = [&] { AddAll({Dir(10, 2, "Users"), Dir(11, 10, "bob")}, SEARCHER_HFSPLUS); };
        if (c.ancestorsFirst) addAncestors();
        AddAll({Dir(12, 11, ".Trash"), File(13, 12, "old.key")}, SEARCHER_HFSPLUS);
        if (!c.ancestorsFirst) addAncestors();
        // Settled while adding only when the path was complete.
        EXPECT_EQ(builder->Stats(SEARCHER_HFSPLUS).trashId.has_value(), c.isTrash && c.ancestorsFirst);
        builder->FlashBuild(SEARCHER_HFSPLUS);
        EXPECT_EQ(builder->Stats(SEARCHER_HFSPLUS).trashId.has_value(), c.isTrash);
        const Strings trash{"/Users", "/Users/bob", "/Users/bob/.Trash*", "/Users/bob/.Trash*/old.key*"};
        // When the folder is not the user's trash, nothing is deleted and normal files are hidden,
        // so nothing is shown.
        EXPECT_EQ(Paths(), c.isTrash ? trash : Strings{});
    }
}

// The walk up from a ".Trash" takes at most 65,536 folders: one deeper,
// though its path is HOME's, is not the user's trash.
TEST_F(TreeBuilderTest, UsersTrashDeeperThanTheWalkBoundIsNotTaken) {
    builder->AddSearcherInfo(SEARCHER_HFSPLUS, 2);
    constexpr long long kFolders = 65537;
    std::string home;
    for (long long i = 0; i < kFolders; ++i) {
        // A chain of 65,537 folders: the first (id 100) sits below root 2, and each next one (id
        // 100+i) sits below the one before (99+i).
        Add(Dir(100 + i, i ? 99 + i : 2, "d"), SEARCHER_HFSPLUS);
        home += "/d";
    }
    HomeGuard guard(home.c_str());
    // ".Trash" gets id 65637 below the last folder, 65636, so reaching root 2 would need one
    // folder more than the walk allows.
    Add(Dir(99 + kFolders + 1, 99 + kFolders, ".Trash"), SEARCHER_HFSPLUS);
    EXPECT_FALSE(builder->Stats(SEARCHER_HFSPLUS).trashId.has_value());
}

TEST_F(TreeBuilderTest, HiddenLiveFileWaitingWhileAddingIsShownWhenItsFolderTurnsOutToBeTrash) {
    HomeGuard home("/Users/bob");
    filter.showNormal = 0;
    builder->AddSearcherInfo(SEARCHER_FAT, 2);
    auto* file = File(13, 12, "old.key");
    AddAll({Dir(12, 11, ".Trash"), file, Dir(10, 2, "Users")});
    // The file is live and normal files are hidden, so this pass does not show it.
    clock.now += 5; // passes run while adding: the live file is hidden
    Add(Dir(11, 10, "bob"));
    clock.now += 5;
    Add(File(14, 2, "other.txt"));
    // All five nodes are still waiting: the trash, its file, both ancestors and other.txt.
    EXPECT_EQ(builder->Stats(SEARCHER_FAT).pending, 5u);
    const auto early = sink->AllNodes();
    EXPECT_EQ(std::find(early.begin(), early.end(), file), early.end());
    builder->FlashBuild(SEARCHER_FAT);
    EXPECT_EQ(Paths(), (Strings{"/Users", "/Users/bob", "/Users/bob/.Trash*", "/Users/bob/.Trash*/old.key*"}));
}

TEST_F(TreeBuilderTest, HfsPrivateDataFolderAndWhatIsPendingInsideItAreDropped) {
    builder->AddSearcherInfo(SEARCHER_HFSPLUS, 2);
    // Hard-link targets seen before their private folder.
    AddAll({Dir(50, 60, "iNode1"), Dir(51, 60, "iNode2"), File(52, 50, "linked.txt")}, SEARCHER_HFSPLUS);
    // None of the three can reach the root yet, so all wait for folder 60.
    EXPECT_EQ(builder->Stats(SEARCHER_HFSPLUS).pending, 3u);

    // The private folder itself is refused, and the folders already held with parent 60 are
    // dropped.
    EXPECT_EQ(Add(Dir(60, 2, "HFS+ Private Data"), SEARCHER_HFSPLUS), 0);
    // The folders inside are gone from every holding; the file stays.
    EXPECT_EQ(builder->Stats(SEARCHER_HFSPLUS).pending, 1u);
    // Only linked.txt is still owned; the two folders were freed.
    EXPECT_EQ(builder->OwnedCount(), 1u);
    EXPECT_EQ(Add(Dir(53, 60, "iNode3"), SEARCHER_HFSPLUS), 0) << "later folders directly inside are refused";

    Add(File(70, 2, "a.txt"), SEARCHER_HFSPLUS);
    builder->FlashBuild(SEARCHER_HFSPLUS);
    // Its folder never came back: the file is a lost file.
    EXPECT_EQ(Paths(), (Strings{"/Other lost files", "/Other lost files/linked.txt", "/a.txt"}));
}

TEST_F(TreeBuilderTest, HfsTreeBuildsOnlyAfterItsPrivateDataFolderWhileAdding) {
    builder->AddSearcherInfo(SEARCHER_HFSPLUS, 2);
    // 1100 files are more than the 1024 that start a pass elsewhere, yet no batch appears while
    // the private folder is still unseen.
    for (int i = 0; i < 1100; ++i) Add(File(100 + i, 2, std::string("f").append(std::to_string(i))), SEARCHER_HFSPLUS);
    EXPECT_TRUE(sink->Batches().empty());
    Add(Dir(60, 2, "HFS+ Private Data"), SEARCHER_HFSPLUS);
    clock.now += 5;
    Add(File(5000, 2, "next"), SEARCHER_HFSPLUS);
    ASSERT_EQ(sink->Batches().size(), 1u);
    // 1101 shown nodes: the 1100 files plus "next". The refused private folder is not among them.
    EXPECT_EQ(sink->Batches()[0].nodes.size(), 1101u);
}

// A folder that counts the reads of its name.
class CountedDir : public TestFileNode {
public:
    CountedDir(long long id, long long parent, const char* name, int& reads)
        : TestFileNode(id, parent, name, true), m_reads(reads) {}
    // The comma expression counts the read and then returns the base name.
    const char* GetFileName() override { return ++m_reads, TestFileNode::GetFileName(); }

private:
    // Refers to a counter owned by the test, which must outlive the node.
    int& m_reads;
};

TEST_F(TreeBuilderTest, IdCycleEndsTheWalkAndLandsInLostFiles) {
    builder->AddSearcherInfo(SEARCHER_NTFS, kRoot);
    int reads = 0;
    // A's parent is B and B's parent is A, so neither leads to the root and both files stay below
    // the cycle.
    AddAll({new CountedDir(1, 2, "A", reads), new CountedDir(2, 1, "B", reads), File(3, 1, "f.txt")},
           SEARCHER_NTFS);
    clock.now += 10;
    Add(File(4, 2, "g.txt"), SEARCHER_NTFS); // a pass while adding, too
    // Whether a ".Trash" is the user's walks up by ids: once round the cycle.
    HomeGuard home("/Users/bob");
    reads = 0;
    Add(Dir(5, 1, ".Trash"), SEARCHER_NTFS);
    // Under ten reads shows the walk from ".Trash" stops after going round the cycle once, instead
    // of looping.
    EXPECT_LT(reads, 10) << "names read walking up from the trash";
    builder->FlashBuild(SEARCHER_NTFS);
    EXPECT_EQ(sink->Batches().back().lostBatch, 1);
    int files = 0; // both files, somewhere below "Other lost files"
    for (const auto& p : Paths()) {
        // rfind at position 0 checks the path begins with "/Other lost files".
        EXPECT_EQ(p.rfind("/Other lost files", 0), 0u) << p;
        files += p.ends_with("/f.txt") || p.ends_with("/g.txt");
    }
    EXPECT_EQ(files, 2);
}

TEST_F(TreeBuilderTest, SeveralFoldersUnderOneIdFallBackToTheFirst) {
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    // Other names: no duplicates. Neither has children, a partition of its
    // own or a place in the trash.
    AddAll({Dir(7, kRoot, "Old"), Dir(7, kRoot, "New"), File(8, 7, "first.txt")});
    builder->FlashBuild(SEARCHER_FAT);
    // The first folder with id 7 takes the file; "New" has no children and is not shown.
    EXPECT_EQ(Paths(), (Strings{"/Old", "/Old/first.txt"}));
}

TEST_F(TreeBuilderTest, RecycleBinHoldingsStayWithTheirOwnTree) {
    builder->AddSearcherInfo(SEARCHER_FAT, kRoot);
    builder->AddSearcherInfo(SEARCHER_NTFS, kRoot);
    AddAll({Dir(30, kRoot, "RECYCLED"), File(31, 30, "Dc1.jpg")});
    // The recycle folder and its file are held by the FAT tree and are not shown while adding.
    EXPECT_EQ(builder->Stats(SEARCHER_FAT).held, 2u);

    Add(File(40, kRoot, "n.txt"), SEARCHER_NTFS);
    builder->FlashBuild(SEARCHER_NTFS);
    EXPECT_EQ(Paths(), Strings{"/n.txt"});
    // Flushing the NTFS tree leaves the FAT holdings untouched.
    EXPECT_EQ(builder->Stats(SEARCHER_FAT).held, 2u);

    builder->FlashBuild(SEARCHER_FAT);
    // The FAT flush shows the recycle folder and its file as deleted.
    EXPECT_EQ(Paths(), (Strings{"/RECYCLED*", "/RECYCLED*/Dc1.jpg*", "/n.txt"}));
}

TEST_F(TreeBuilderTest, StoppedScanWithoutFlushFreesEverythingWithTheBuilder) {
    builder->AddSearcherInfo(SEARCHER_NTFS, kRoot);
    AddAll({Dir(30, kRoot, "$Recycle.Bin"), File(31, 30, "$IAB12.txt"), File(32, 99, "orphan.txt"),
            File(33, kRoot, "a.txt")},
           SEARCHER_NTFS);
    // Nothing was shown, so the builder still owns all four nodes, including the orphan and the
    // recycle bin holdings.
    EXPECT_EQ(builder->OwnedCount(), 4u);
    builder.reset(); // LeakSanitizer checks the rest
}

} // namespace
