// One bad sector costs only itself: for each file system in each layout, the
// quick and the deep scan are run with each sector that a clean quick scan of
// the volume reads made unreadable in turn (every structure sector, the first
// and last sectors of the volume where the copies of the boot regions lie,
// the partition table's sectors for the deep scan, and the first and last
// sector of each file's bytes; long blank stretches of a structure sampled),
// and the same sector zeroed. The deep scan runs the file-system libraries
// without the carver. Per sector:
//   - unreadable, the listing holds every path the zeroed listing holds;
//   - a file none of whose bytes or entries lie in the sector is recovered
//     byte for byte in both runs;
//   - a file recovered as whole holds its own bytes, and no recovered file
//     holds another file's bytes;
//   - a scan that read the sector says that it could not read something.
// A file's bytes are told by content (every file is random), its entries by
// its name or a folder's name above it; a sector holding neither bytes nor
// names (a boot sector, a table) counts as every file's entry, unless the file
// system keeps a copy of it (a backup boot sector, the second FAT, $MFTMirr,
// the alternate header): unreadable, such a sector holds no file's entries.
// SALVOR_SWEEP_SECTORS="s1,s2,…" (sectors of the volume) runs only those, for
// one cell chosen with --gtest_filter; SALVOR_SWEEP_REPORT=FILE appends every
// broken rule to FILE.
#include "engine/exfat/ExfatRegistration.h"
#include "engine/fat/FatRegistration.h"
#include "engine/hfsplus/HfsPlusRegistration.h"
#include "engine/ntfs/NtfsRegistration.h"
#include "engine/include/EngineTypes.h"
#include "engine/include/FactoryRegistry.h"
#include "engine/utility/SectorReads.h"
#include "tests/support/Fixture.h"
#include "tests/support/fs_Scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

using salvor::test::FsScan;

constexpr long long kSector = 512;
constexpr long long kPartitionStart = 64; // sweep_volumes.sh

struct FileSystemRow {
    const char* name;
    int kind;
    _tagSearcherType type;
};
const FileSystemRow kFileSystems[] = {{"fat12", FS_FAT12, SEARCHER_FAT},   {"fat16", FS_FAT16, SEARCHER_FAT},
                                      {"fat32", FS_FAT32, SEARCHER_FAT},   {"exfat", FS_EXFAT, SEARCHER_EXFAT},
                                      {"ntfs", FS_NTFS, SEARCHER_NTFS},    {"hfsplus", FS_HFSPLUS, SEARCHER_HFSPLUS}};

void PrintTo(const FileSystemRow& row, std::ostream* os) { *os << row.name; }

using Cell = std::tuple<FileSystemRow, std::string, bool>; // file system, layout, deep

// The sweep's files: contents by path, and where each 512-byte piece of them
// begins (keyed by its first 64 bytes).
struct Tree {
    std::map<std::string, std::string> files;
    struct Piece {
        std::string path;
        std::size_t offset;
    };
    std::unordered_map<std::string, std::vector<Piece>> pieces;
    std::map<std::string, std::vector<std::string>> encodedNames; // path component -> its forms on disk

    explicit Tree(const std::string& dir) {
        std::ifstream in(dir + "/src.sha256");
        std::string sha, path;
        while (std::getline(in, sha, '\t') && std::getline(in, path)) {
            files[path] = salvor::test::ReadWholeFile(dir + "/src/" + path);
            for (std::size_t at = 0; at < files[path].size(); at += kSector)
                pieces[files[path].substr(at, 64)].push_back({path, at});
            for (std::size_t from = 0;;) {
                const std::size_t slash = path.find('/', from);
                AddName(path.substr(from, slash - from));
                if (slash == std::string::npos) break;
                from = slash + 1;
            }
        }
    }
    void AddName(const std::string& name) {
        if (encodedNames.count(name)) return;
        std::string le, be, shortName(11, ' ');
        for (char c : name) le += std::string{c, '\0'}, be += std::string{'\0', c};
        const std::size_t dot = name.find('.');
        shortName.replace(0, std::min<std::size_t>(8, name.substr(0, dot).size()), name.substr(0, dot).substr(0, 8));
        if (dot != std::string::npos) shortName.replace(8, std::min<std::size_t>(3, name.size() - dot - 1), name.substr(dot + 1, 3));
        encodedNames[name] = {le, be, shortName};
    }
    // The path with each name not of the tree (one the scan gave) as "*".
    std::string Normal(const std::string& path) const {
        std::string out;
        for (std::size_t from = 0;;) {
            const std::size_t slash = path.find('/', from);
            const std::string name = path.substr(from, slash - from);
            out += encodedNames.count(name) ? name : "*";
            if (slash == std::string::npos) return out;
            out += "/";
            from = slash + 1;
        }
    }
    // The file whose bytes the sector holds, "" for none.
    std::string DataOf(const std::string& sector) const {
        const auto it = pieces.find(sector.substr(0, 64));
        if (it == pieces.end()) return {};
        for (const Piece& p : it->second) {
            const std::string& f = files.at(p.path);
            const std::size_t n = std::min<std::size_t>(kSector, f.size() - p.offset);
            if (sector.compare(0, n, f, p.offset, n) == 0) return p.path;
        }
        return {};
    }
    // The files whose bytes or entries the sector holds: its bytes, or its
    // name or a folder's name above it. With siblings, every file of a folder
    // one of whose entries the sector holds (zeroed, an entry ends its folder).
    // A sector holding neither bytes nor names holds every file's entries.
    // around: bytes beside the sector where an entry that straddles it keeps
    // its name (or the first sector of what the entry names).
    std::set<std::string> Touched(const std::string& sector, const std::string& around, bool siblings,
                                  bool* named = nullptr) const {
        std::set<std::string> out;
        if (const std::string owner = DataOf(sector); !owner.empty()) out.insert(owner);
        for (std::size_t at = 0; at + 64 <= around.size(); at += kSector)
            if (const std::string owner = DataOf(around.substr(at, kSector)); !owner.empty()) out.insert(owner);
        std::set<std::string> names;
        for (const auto& [name, forms] : encodedNames)
            for (const std::string& form : forms)
                if (sector.find(form) != std::string::npos || around.find(form) != std::string::npos) names.insert(name);
        if (named) *named = !names.empty();
        for (const auto& [path, bytes] : files)
            for (std::size_t from = 0;;) {
                const std::size_t slash = path.find('/', from);
                if (names.count(path.substr(from, slash - from))) {
                    if (!siblings) {
                        out.insert(path);
                    } else {
                        const std::string folder = path.substr(0, from);
                        for (const auto& [other, b] : files)
                            if (other.rfind(folder, 0) == 0) out.insert(other);
                    }
                }
                if (slash == std::string::npos) break;
                from = slash + 1;
            }
        if (out.empty())
            for (const auto& [path, bytes] : files) out.insert(path);
        return out;
    }
    // Another file's 512-byte piece found in bytes written for path, or "".
    std::string ForeignPiece(const std::string& path, const std::string& bytes) const {
        for (std::size_t at = 0; at + 64 <= bytes.size(); at += kSector) {
            const std::string piece = bytes.substr(at, kSector);
            if (const std::string owner = DataOf(piece); !owner.empty() && owner != path && piece.size() >= 64) return owner;
        }
        return {};
    }
};

// What one scan listed and recovered.
struct Outcome {
    std::set<std::string> paths;                                     // every shown path
    std::map<std::string, std::vector<std::pair<bool, std::string>>> recovered; // tree file -> (said whole, bytes) per node
    bool said = false; // the scan said that something could not be read
};

class BadSectorSweep : public ::testing::TestWithParam<Cell> {
protected:
    void SetUp() override {
        ResetFactories();
        // The file-system libraries without the carver: what the carver finds
        // is no file system's listing, and it would double each deep run.
        RegisterFatLibrary();
        RegisterExfatLibrary();
        RegisterNtfsLibrary();
        RegisterHfsPlusLibrary();
    }
    void TearDown() override { ResetFactories(); }

    Outcome Scan(const std::string& image, long long failing, const std::function<void(long long, long long)>& hook = {}) {
        const auto& [fs, layout, deep] = GetParam();
        FsScan scan(image, kSector, deep ? -1 : fs.kind, deep ? 0 : start_ * kSector, deep ? 0 : volumeSectors_);
        scan.device.SetWholeReadsFail(true);
        if (failing >= 0) scan.device.FailSector(failing);
        if (hook) scan.device.SetReadHook(hook);
        const long long before = salvor::UnreadableStructureSectors().load();
        const auto t0 = std::chrono::steady_clock::now();
        const ResultCode result = scan.Run();
        if (std::getenv("SALVOR_SWEEP_DEBUG"))
            std::cout << "run " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
        if (std::getenv("SALVOR_SWEEP_DEBUG"))
            std::cout << "scan " << failing << ": " << std::hex << result << " last " << scan.progress.Last().result << std::dec
                      << " nodes " << scan.tree.NodeCount() << " reads " << scan.device.Reads() << " sectors "
                      << scan.device.SectorsRead() << "\n";
        Outcome out;
        out.said = salvor::UnreadableStructureSectors().load() != before || IsFailure(scan.progress.Last().result);
        for (const auto& [path, node] : scan.Nodes(deep ? SearcherRootSuffix(fs.type) : "")) {
            out.paths.insert(path);
            if (!tree_->files.count(path) || node->IsDirectory()) continue;
            std::string bytes;
            const bool whole = !IsFailure(scan.Recover(node, fs.type, &bytes)) || (node->GetFileSize() == 0 && bytes.empty());
            out.recovered[path].emplace_back(whole, std::move(bytes));
        }
        return out;
    }

    std::unique_ptr<Tree> tree_;
    long long start_ = 0;
    long long volumeSectors_ = 0;
};

std::vector<long long> SectorsFromEnvironment() {
    std::vector<long long> out;
    if (const char* list = std::getenv("SALVOR_SWEEP_SECTORS")) {
        std::stringstream in(list);
        for (std::string s; std::getline(in, s, ',');)
            if (!s.empty()) out.push_back(std::stoll(s));
    }
    return out;
}

TEST_P(BadSectorSweep, OneBadSectorCostsOnlyItself) {
    const auto& [fs, layout, deep] = GetParam();
    const std::string dir = salvor::test::Fixture("sweep_volumes");
    ASSERT_FALSE(dir.empty());
    tree_ = std::make_unique<Tree>(dir);
    ASSERT_GT(tree_->files.size(), 20u);
    salvor::test::TempDir tmp;
    const std::string image = salvor::test::CopyOf(dir + "/" + fs.name + "_" + layout + ".img", tmp, "d.img");
    const std::string original = salvor::test::ReadWholeFile(image);
    const long long diskSectors = static_cast<long long>(original.size()) / kSector;
    start_ = layout == "whole" ? 0 : kPartitionStart;
    volumeSectors_ = salvor::test::ReadWholeFile(dir + "/" + fs.name + "_whole.img").size() / kSector;
    const auto sectorAt = [&](long long disk) { return original.substr(disk * kSector, kSector); };

    // What a clean quick scan of the volume reads, and what a clean scan of this cell finds.
    std::set<long long> read;
    std::mutex readLock;
    {
        FsScan quick(image, kSector, fs.kind, start_ * kSector, volumeSectors_);
        quick.device.SetReadHook([&](long long first, long long count) {
            std::lock_guard lock(readLock);
            for (long long s = first; s < first + count; ++s) read.insert(s);
        });
        quick.Run();
    }
    const Outcome clean = Scan(image, -1);
    std::string listed;
    for (const std::string& p : clean.paths) listed += p + "\n";
    for (const auto& [path, bytes] : tree_->files) {
        ASSERT_TRUE(clean.recovered.count(path)) << path << " not listed by a clean scan, which listed:\n" << listed;
        bool whole = false;
        for (const auto& [said, got] : clean.recovered.at(path)) whole |= said && got == bytes;
        ASSERT_TRUE(whole) << path << " not recovered by a clean scan";
    }
    ASSERT_FALSE(clean.said);

    // The sectors swept, on the device the scan reads.
    std::set<long long> sweep;
    std::map<std::string, std::pair<long long, long long>> dataSpan; // file -> first and last of its sectors
    for (long long s = 0; s < volumeSectors_; ++s) {
        const std::string owner = tree_->DataOf(sectorAt(start_ + s));
        if (owner.empty()) {
            if (read.count(s)) sweep.insert(s);
            continue;
        }
        auto [it, fresh] = dataSpan.try_emplace(owner, s, s);
        if (!fresh) it->second.second = s;
    }
    for (const auto& [file, span] : dataSpan) sweep.insert({span.first, span.second});
    for (long long s = 0; s < 32; ++s) sweep.insert({s, volumeSectors_ - 1 - s});
    // Long blank stretches (one byte over and over: free table entries,
    // unused record space, an empty log) are sampled, one sector in 64
    // (SALVOR_SWEEP_BLANK_STRIDE); every sector within 8 of one that holds
    // something is swept.
    const long long stride = std::getenv("SALVOR_SWEEP_BLANK_STRIDE") ? std::atoll(std::getenv("SALVOR_SWEEP_BLANK_STRIDE")) : 64;
    std::set<long long> full;
    for (long long s : sweep)
        if (const std::string b = sectorAt(start_ + s); b.find_first_not_of(b[0]) != std::string::npos || s < 32 ||
                                                           s >= volumeSectors_ - 32)
            for (long long n = s - 8; n <= s + 8; ++n) full.insert(n);
    std::set<long long> onDevice;
    for (long long s : sweep)
        if (full.count(s) || stride <= 1 || s % stride == 0) onDevice.insert(deep ? start_ + s : s);
    if (deep && layout == "mbr") onDevice.insert(0);
    if (deep && layout == "gpt")
        for (long long s = 0; s < 34; ++s) onDevice.insert({s, diskSectors - 1 - s});
    if (const std::vector<long long> chosen = SectorsFromEnvironment(); !chosen.empty()) {
        onDevice.clear();
        for (long long s : chosen)
            if (deep ? start_ + s >= 0 && start_ + s < diskSectors : s >= 0 && s < volumeSectors_)
                onDevice.insert(deep ? start_ + s : s);
    }

    // Sectors of the volume that the file system keeps twice: false for the
    // one read first, true for its copy.
    std::map<long long, bool> copies;
    {
        const auto le = [&](long long at, int n) {
            unsigned long long v = 0;
            for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(original[start_ * kSector + at + i]);
            return static_cast<long long>(v);
        };
        const auto twice = [&](long long first, long long copy, long long count) {
            for (long long i = 0; i < count; ++i) copies[first + i] = false, copies[copy + i] = true;
        };
        if (fs.type == SEARCHER_FAT) {
            const long long reserved = le(14, 2), fat = le(22, 2) ? le(22, 2) : le(36, 4);
            if (le(16, 1) == 2) twice(reserved, reserved + fat, fat);
            if (fs.kind == FS_FAT32) twice(0, le(50, 2), 3); // boot sector, FSInfo, the boot sector's third sector
        } else if (fs.type == SEARCHER_EXFAT) {
            twice(0, 12, 12);
        } else if (fs.type == SEARCHER_NTFS) {
            const long long cluster = le(13, 1), records = 4 * 1024 / kSector;
            twice(0, volumeSectors_ - 1, 1);
            twice(le(48, 8) * cluster, le(56, 8) * cluster, records);
        } else if (fs.type == SEARCHER_HFSPLUS) {
            twice(2, volumeSectors_ - 2, 1);
        }
    }
    // exFAT: where the cluster heap starts and the sectors of a cluster.
    long long heap = 0, clusterSectors = 1;
    if (fs.type == SEARCHER_EXFAT) {
        const auto le = [&](long long at, int n) {
            unsigned long long v = 0;
            for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(original[start_ * kSector + at + i]);
            return static_cast<long long>(v);
        };
        heap = le(88, 4);
        clusterSectors = 1LL << le(109, 1);
    }
    // HFS+: the catalog's first extent (sectors of the volume) and its node size.
    std::pair<long long, long long> catalog{0, 0};
    long long nodeSectors = 1;
    if (fs.type == SEARCHER_HFSPLUS) {
        const auto be = [&](long long at, int n) {
            unsigned long long v = 0;
            for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(original[start_ * kSector + at + i]);
            return static_cast<long long>(v);
        };
        const long long blockSectors = be(1024 + 0x28, 4) / kSector;
        catalog = {be(1024 + 0x110 + 16, 4) * blockSectors, be(1024 + 0x110 + 20, 4) * blockSectors};
        nodeSectors = std::max(1LL, be(catalog.first * kSector + 32, 2) / kSector);
    }

    std::vector<std::string> broken;
    const auto t0 = std::chrono::steady_clock::now();
    for (long long s : onDevice) {
        const long long disk = deep ? s : start_ + s;
        const std::string bytes = sectorAt(disk);
        const bool inVolume = disk >= start_ && disk < start_ + volumeSectors_;
        // exFAT's entry sets (a file entry, its stream entry, then its name)
        // and HFS+'s catalog records (key, then the record) may straddle two
        // sectors; a FAT entry never does.
        std::string around;
        bool siblings = false;
        // exFAT: a folder's next cluster need not be the next sector, so a
        // set cut at the sector's end is told by its stream entry (the first
        // sector of what it names: a file's bytes, a folder's own entries),
        // or, cut before that, counts as every entry of the folder.
        if (fs.type == SEARCHER_EXFAT && inVolume)
            for (std::size_t slot = 0; slot < kSector / 32; ++slot) {
                const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
                if (at(slot * 32) != 0x85 || slot + at(slot * 32 + 1) < kSector / 32) continue;
                if (slot + 1 == kSector / 32 || at(slot * 32 + 32) != 0xc0) {
                    around = bytes, siblings = true;
                    continue;
                }
                unsigned long long cluster = 0;
                for (int i = 3; i >= 0; --i) cluster = cluster << 8 | at(slot * 32 + 32 + 20 + i);
                const long long first = heap + static_cast<long long>(cluster - 2) * clusterSectors;
                if (cluster >= 2 && first < volumeSectors_) around += sectorAt(start_ + first);
            }
        if (fs.type == SEARCHER_HFSPLUS && disk > 0) around = sectorAt(disk - 1).substr(kSector - 320);
        // A catalog node's first sector holds its descriptor and its last the
        // offsets of its records: either one holds every record of the node.
        if (const long long in = disk - start_ - catalog.first; catalog.second && in >= 0 && in < catalog.second) {
            const long long nodeFirst = in / nodeSectors * nodeSectors;
            if (in == nodeFirst || in == nodeFirst + nodeSectors - 1)
                around = original.substr((start_ + catalog.first + nodeFirst) * kSector, nodeSectors * kSector);
        }
        bool named = false;
        std::set<std::string> touched =
            inVolume ? tree_->Touched(bytes, around, siblings, &named) : std::set<std::string>{};
        std::set<std::string> touchedZeroed =
            inVolume ? tree_->Touched(bytes, around, true) : std::set<std::string>{};
        // What the file system keeps twice holds no file's entries: unreadable,
        // the copy answers; the copy itself, zeroed too.
        if (const auto kept = copies.find(disk - start_); kept != copies.end() && !named) {
            touched.clear();
            if (kept->second) touchedZeroed.clear();
        }
        const Outcome bad = Scan(image, s);
        Outcome zeroedRun;
        const bool blank = bytes.find_first_not_of('\0') == std::string::npos;
        if (!blank) {
            salvor::test::WriteBytes(image, disk * kSector, std::vector<std::uint8_t>(kSector));
            zeroedRun = Scan(image, -1);
            salvor::test::WriteBytes(image, disk * kSector, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
        const Outcome& zeroed = blank ? clean : zeroedRun;
        if (std::getenv("SALVOR_SWEEP_DEBUG")) {
            std::cout << "unreadable " << s << " listed:";
            for (const std::string& p : bad.paths) std::cout << " " << p;
            std::cout << "\nzeroed listed:";
            for (const std::string& p : zeroed.paths) std::cout << " " << p;
            std::cout << "\n";
        }

        const std::string owner = inVolume ? tree_->DataOf(bytes) : std::string();
        std::ostringstream what;
        what << "sector " << (s - (deep ? start_ : 0)) << " of the volume (" << disk << " of the disk), "
             << (!inVolume ? "partition table" : !owner.empty() ? "bytes of " + owner
                 : !named ? "no file's bytes or names"
                 : "entries of " + std::to_string(touched.size()) + " files")
             << ": ";
        // Folders the scan names itself (a lost folder's number) may be
        // numbered otherwise from run to run: they compare as "*".
        // A folder made up by the scan alone is no listing of the volume's,
        // and a file the zeroed run lists among lost files is as well listed
        // at its own path.
        std::set<std::string> badPaths, badNames;
        for (const std::string& p : bad.paths) {
            badPaths.insert(tree_->Normal(p));
            if (tree_->files.count(p)) badNames.insert(p.substr(p.rfind('/') + 1));
        }
        for (const std::string& p : zeroed.paths) {
            const std::string normal = tree_->Normal(p);
            if (normal.find_first_not_of("*/") == std::string::npos) continue;
            if (!badPaths.count(normal) && !(normal.rfind("*/", 0) == 0 && badNames.count(p.substr(p.rfind('/') + 1))))
                broken.push_back(what.str() + "unreadable, not listed (listed when zeroed): " + p);
        }
        for (const auto& [path, contents] : tree_->files) {
            for (const auto* run : {&bad, &zeroed}) {
                const char* which = run == &bad ? "unreadable" : "zeroed";
                const auto it = run->recovered.find(path);
                bool whole = false;
                if (it != run->recovered.end())
                    for (const auto& [said, got] : it->second) {
                        whole |= said && got == contents;
                        if (said && got != contents && (run == &bad || !touchedZeroed.count(path)))
                            broken.push_back(what.str() + which + ", recovered as whole with other bytes: " + path);
                        if (const std::string other = tree_->ForeignPiece(path, got); !other.empty() && run == &bad)
                            broken.push_back(what.str() + which + ", holds bytes of " + other + ": " + path);
                    }
                if (!whole && !(run == &bad ? touched : touchedZeroed).count(path))
                    broken.push_back(what.str() + which + ", " + (it == run->recovered.end() ? "not listed" : "not recovered") +
                                     " though the sector holds none of it: " + path);
            }
        }
        if (!bad.said && (deep || read.count(s))) broken.push_back(what.str() + "unreadable, the scan said nothing");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[ sweep    ] " << fs.name << " " << layout << (deep ? " deep" : " quick") << ": " << onDevice.size()
              << " sectors in " << seconds << " s, " << broken.size() << " broken rules\n";
    if (const char* report = std::getenv("SALVOR_SWEEP_REPORT")) {
        std::ofstream out(report, std::ios::app);
        for (const std::string& b : broken) out << fs.name << " " << layout << (deep ? " deep " : " quick ") << b << "\n";
    }
    std::string shown;
    for (std::size_t i = 0; i < broken.size() && i < 40; ++i) shown += broken[i] + "\n";
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken rules, the first:\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(EveryFileSystemLayoutAndScan, BadSectorSweep,
                         ::testing::Combine(::testing::ValuesIn(kFileSystems), ::testing::Values("whole", "mbr", "gpt"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param) +
                                    (std::get<2>(info.param) ? "_deep" : "_quick");
                         });

} // namespace
