// NTFS nodes built from every named base record of the fixtures and samples
// and written through the file writer: the bytes equal the manifests taken
// when the fixtures were made and icat's bytes of the samples; properties
// equal istat. Then the compressed reader's units and LZNT1 chunks, reads at
// any offset, failing sectors and damaged input.
#include "engine/include/FactoryRegistry.h"
#include "engine/include/Owned.h"
#include "engine/ntfs/CompressFileReader.h"
#include "engine/ntfs/NtfsFileNode.h"
#include "engine/ntfs/NtfsRegistration.h"
#include "engine/ntfs/NtfsSearchRecords.h"
#include "engine/tree/FileReaderEx.h"
#include "engine/writer/DataRecovery.h"
#include "tests/engine/ntfs/NtfsTestVolume.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/engine_helpers.h"
#include "tests/support/fs_Scan.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace {
using namespace ntfstest;

using NodePtr = Owned<CNTFSFileNode>;

// The node of a record as a search would make it; null without a name.
NodePtr BuildNode(Volume& v, long long number, long long* parent = nullptr,
                  std::vector<std::uint8_t>* patched = nullptr) {
    // ReadRecord fills in the sector where the record lies. The multi-record and the properties
    // builder both need that position.
    long long sector = -1;
    const auto rec = patched ? *patched : v.ReadRecord(number, &sector);
    // A patched buffer replaces the bytes that were read. The record is still read once, so that
    // sector holds the record's real place on the device.
    if (patched) v.ReadRecord(number, &sector);
    // An unreadable record gives an empty buffer, and then no node is built.
    if (rec.empty()) return nullptr;
    // Extension records holding the rest of the file's attributes are found from the base record.
    // The same list is stored in the properties, so later reads can reach those attributes.
    const CExtendFileRecordInfoList ext = v.Extensions(rec, sector);
    CNTFSMultiFileRecord multi(rec, sector, v.device.get(), &ext, v.recordSize);
    std::list<CNTFSFileProperties*> made;
    CNTFSFilePropertiesBuilder builder(made);
    // When parent is given, the builder writes into it the folder record that the chosen name lies
    // in. The istat and name tests compare that value.
    CNTFSFileProperties* props = builder.BuildFileProperties(sector, multi, v.clusterBytes, parent);
    if (!props) return nullptr;
    props->SetExtendFileRecordInfoList(ext);
    NodePtr node(new CNTFSFileNode);
    node->SetFileProperties(props);
    return node;
}

// The volume's writer, with the volume as its one partition.
struct Writer {
    // The partition gets the volume's sector size, sectors per cluster and sector count, so the
    // writer addresses clusters the way the volume does.
    explicit Writer(Volume& v) : part(v.info.sectorSize) {
        part.m_sectorsPerCluster = v.spc;
        part.SetTotalSectors(v.device->GetTotalSectors());
        std::vector<CSearchedPartitionInfo*> parts{&part};
        writer.Initialize(parts, v.device.get());
        // A 1 ms retry delay keeps the tests that fail sectors from waiting long between retries.
        writer.SetWriteRetryDelayMs(1);
    }
    // The sha256 of the written file, with the writer's answer.
    std::string Write(CNTFSFileNode& node, ResultCode* code = nullptr) {
        // The reader returned for the node is not used here, so it is released at once.
        if (IFileReader* r = writer.SetRecoverNode(&node)) r->Release();
        const std::string path = dir.file("out");
        // The old output is removed first, so a write that leaves no file can't pass for the
        // previous file's bytes. DamagedRunsAndClustersAreRefused checks that no file is left.
        std::remove(path.c_str());
        const ResultCode c = writer.RecoverTo(path.c_str(), nullptr, 0);
        if (code) *code = c;
        return salvor::test::Sha256File(path);
    }
    // Bytes gives the whole written file, for tests that compare byte ranges such as the zeros a
    // failed unit leaves.
    std::string Bytes(CNTFSFileNode& node) {
        Write(node);
        return salvor::test::ReadWholeFile(dir.file("out"));
    }
    CSearchedNTFSPartitionInfo part;
    CDataRecovery writer;
    salvor::test::TempDir dir;
};

// fls lines "r/r 398-128-2:<TAB>path" ("-/r * N-..." deleted).
struct FlsEntry {
    long long number;
    bool deleted;
    std::string path;
};
// Only entries of attribute type 128 ($DATA) match. Group 1 is the "* " deleted mark, group 2 the
// record number and group 3 the path. The path may not contain ':', so named streams drop out.
// Example: "-/r * 77-128-2:<TAB>dir/old.txt" gives {77, true, "dir/old.txt"}.
std::vector<FlsEntry> DataEntries(const std::string& fls) {
    static const std::regex line(R"(^[-r]/r (\* )?(\d+)-128-\d+:\t([^:]*)$)");
    std::vector<FlsEntry> out;
    std::istringstream in(fls);
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, line)) out.push_back({std::stoll(m[2]), m[1].matched, m[3]});
    return out;
}

// The samples' icat bytes: record, sha256.
std::vector<std::pair<long long, std::string>> IcatShas(Volume& v) {
    std::vector<std::pair<long long, std::string>> out;
    std::istringstream in(ReadText(v.Oracle("icat.txt")));
    long long n;
    // The file is whitespace-separated pairs of record number and hash. Reading stops at the first
    // pair that does not parse.
    for (std::string sha; in >> n >> sha;) out.emplace_back(n, sha);
    return out;
}

// The live files of a volume: fls's for the fixtures, icat's for the samples.
std::vector<long long> LiveFiles(Volume& v) {
    std::vector<long long> out;
    // Samples have no path manifest, so icat's records stand for the live files. Fixtures take
    // fls's $DATA entries that lack the deleted mark.
    if (v.info.sample)
        for (const auto& [n, sha] : IcatShas(v)) out.push_back(n);
    else
        for (const FlsEntry& e : DataEntries(ReadText(v.Oracle("fls.txt"))))
            if (!e.deleted) out.push_back(e.number);
    return out;
}

class NtfsNodes : public ::testing::TestWithParam<VolumeCase> {
protected:
    void SetUp() override {
        // Factories are reset before each case so no earlier registration stays, and then the NTFS
        // library registers its own.
        ResetFactories();
        RegisterNtfsLibrary();
    }
};

// Fixtures check each fls $DATA entry that the sha256 manifest names; samples check each icat
// record. Each written file's hash must match the oracle's.
TEST_P(NtfsNodes, EveryFileWritesItsBytes) {
    Volume v(GetParam());
    // A missing device or an empty $MFT run list means the image did not open, and nothing below
    // could run.
    ASSERT_TRUE(v.device && !v.mft.IsEmpty());
    Writer w(v);
    int written = 0, compressed = 0;
    if (v.info.sample) {
        for (const auto& [n, sha] : IcatShas(v)) {
            NodePtr node = BuildNode(v, n);
            ASSERT_TRUE(node) << n;
            compressed += node->IsCompressed();
            EXPECT_EQ(w.Write(*node), sha) << v.info.name << " record " << n << " " << node->GetFileName();
            ++written;
        }
    } else {
        std::map<std::string, std::string> manifest; // path -> sha256
        std::istringstream lines(ReadText(v.Oracle("sha256.txt")));
        // Each manifest line starts with 64 hex characters of hash. The path is taken from
        // character 65 on.
        for (std::string l; std::getline(lines, l);)
            manifest[l.substr(65)] = l.substr(0, 64);
        for (const FlsEntry& e : DataEntries(ReadText(v.Oracle("fls.txt")))) {
            const auto want = manifest.find(e.path);
            if (want == manifest.end()) continue;
            NodePtr node = BuildNode(v, e.number);
            // Only a deleted entry may lack a node, since its record may be cleared or reused.
            ASSERT_TRUE(node || e.deleted) << e.path;
            // A deleted file's record may hold a newer file since.
            if (!node || (e.deleted && node->GetFileName() != e.path.substr(e.path.rfind('/') + 1) && !node->IsDeleted())) continue;
            // A node kept for a deleted entry must carry the deleted mark, and a live one must
            // not.
            EXPECT_EQ(node->IsDeleted() != 0, e.deleted) << e.path;
            compressed += node->IsCompressed();
            EXPECT_EQ(w.Write(*node), want->second) << v.info.name << " " << e.path;
            ++written;
        }
    }
    EXPECT_GT(written, 0);
    const std::string name = v.info.name;
    // These four volumes hold compressed files, so each must build at least one compressed node. A
    // zero count would mean the compression flag was never seen.
    if (name == "ntfs_4k" || name == "ntfs_2k" || name == "ntfs_512" || name == "ntfs-ramslack") {
        EXPECT_GT(compressed, 0);
    }
}

// istat's times "2026-12-07 00:49:34.211127700 (UTC)" as a file time.
std::uint64_t FileTime(const std::string& text) {
    std::tm tm{};
    // strptime reads the date and seconds and leaves rest at the fraction. The text must also say
    // UTC, or 0 comes back, which PropertiesEqualIstat takes as no time.
    const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!rest || text.find("(UTC)") == std::string::npos) return 0;
    // rest + 1 skips the dot. The next nine characters are read as nanoseconds, so istat's
    // nine-digit fraction is required.
    const long long ns = std::stoll(std::string(rest + 1, 9));
    // Unix seconds move to the 1601 epoch of NTFS file times (11644473600 s apart) and scale to
    // 100 ns ticks, plus the fraction: 211127700 ns adds 2111277 ticks.
    return static_cast<std::uint64_t>((timegm(&tm) + 11644473600LL) * 10000000LL + ns / 100);
}

struct IstatFile {
    // directory comes from an "Allocated Directory" line. extension comes from a "Base File
    // Record:" line, which marks a record that only extends another.
    bool directory = false, extension = false;
    std::string siFlags;
    std::uint64_t times[3] = {};                  // created, modified, accessed
    std::set<std::pair<std::string, long long>> names; // name, parent
};
// istat output is split by "=== N" headers. A section number tells whether a line belongs to
// $STANDARD_INFORMATION (flags and three times) or $FILE_NAME (name and parent pairs). A hard link
// adds one pair per name.
std::map<long long, IstatFile> ParseFiles(const std::string& text) {
    std::map<long long, IstatFile> out;
    std::istringstream in(text);
    IstatFile* e = nullptr;
    std::string name;
    int section = 0; // 1 standard information, 2 file name
    for (std::string l; std::getline(in, l);) {
        // value returns the rest of the line after key when the line starts with key, and an empty
        // string otherwise. An empty result therefore means no match.
        auto value = [&](const char* key) { return l.rfind(key, 0) == 0 ? l.substr(std::strlen(key)) : ""; };
        // A header creates the entry in the map and resets the section. An empty or "Attributes:"
        // line closes the standard-information section but keeps the file-name section open, so a
        // Name line still pairs with the Parent line after it.
        if (l.rfind("=== ", 0) == 0) e = &out[std::stoll(l.substr(4))], section = 0;
        else if (l == "Allocated Directory") e->directory = true;
        else if (l.rfind("Base File Record:", 0) == 0) e->extension = true;
        else if (l == "$STANDARD_INFORMATION Attribute Values:") section = 1;
        else if (l == "$FILE_NAME Attribute Values:") section = 2;
        else if (l.empty() || l.rfind("Attributes:", 0) == 0) section = section == 2 ? 2 : 0;
        else if (section == 1 && !value("Flags: ").empty()) e->siFlags = value("Flags: ");
        else if (section == 1 && !value("Created:\t").empty()) e->times[0] = FileTime(value("Created:\t"));
        else if (section == 1 && !value("File Modified:\t").empty()) e->times[1] = FileTime(value("File Modified:\t"));
        else if (section == 1 && !value("Accessed:\t").empty()) e->times[2] = FileTime(value("Accessed:\t"));
        else if (section == 2 && !value("Name: ").empty()) name = value("Name: ");
        else if (section == 2 && !value("Parent MFT Entry: ").empty())
            e->names.insert({name, std::stoll(value("Parent MFT Entry: "))});
    }
    return out;
}

// Every non-metafile base record istat lists is built into a node. Its shown name, parent,
// directory mark, times and attribute bits are held to istat's.
TEST_P(NtfsNodes, PropertiesEqualIstat) {
    Volume v(GetParam());
    ASSERT_TRUE(v.device && !v.mft.IsEmpty());
    int checked = 0;
    for (const auto& [n, f] : ParseFiles(ReadText(v.Oracle("istat.txt")))) {
        // Records below 16 are metafiles, and extension records have no names of their own, so
        // neither is compared.
        if (n < 16 || f.extension) continue;
        long long parent = -1;
        // BuildNode reports the parent of the shown name. With hard links, that must be one of
        // istat's name and parent pairs.
        NodePtr node = BuildNode(v, n, &parent);
        ASSERT_TRUE(node) << n;
        // The name shown lies in the folder reported (hard links included).
        EXPECT_TRUE(f.names.count({node->GetFileName(), parent})) << v.info.name << " " << n << " "
                                                                 << node->GetFileName() << " in " << parent;
        EXPECT_EQ(node->IsDirectory() != 0, f.directory) << n;
        EXPECT_FALSE(node->IsDeleted());
        // Times are compared only when istat's Created line parsed as UTC, since FileTime gives 0
        // otherwise.
        if (f.times[0] != 0) {
            EXPECT_EQ(node->GetCreationTime().Value(), f.times[0]) << n;
            EXPECT_EQ(node->GetModificationTime().Value(), f.times[1]) << n;
            EXPECT_EQ(node->GetLastAccessTime().Value(), f.times[2]) << n;
        }
        // The low attribute bits are the Windows file attribute flags: 0x01 read only, 0x02
        // hidden, 0x04 system, 0x20 archive, 0x40 encrypted and 0x800 compressed. Each is matched
        // against istat's flag words.
        const unsigned a = node->GetAttribute();
        auto has = [&](const char* w) { return f.siFlags.find(w) != std::string::npos; };
        EXPECT_EQ(bool(a & 0x01), has("Read Only")) << n;
        EXPECT_EQ(bool(a & 0x02), has("Hidden")) << n;
        EXPECT_EQ(bool(a & 0x04), has("System")) << n;
        EXPECT_EQ(bool(a & 0x20), has("Archive")) << n;
        EXPECT_EQ(bool(a & 0x40), has("Encrypted")) << n;
        if (!f.directory) {
            // For files, the compressed bit is expected only when the file is not also encrypted.
            // Directories skip this check.
            EXPECT_EQ(bool(a & 0x800), has("Compressed") && !has("Encrypted")) << n;
        }
        // A Win32 name is shown over its DOS twin.
        if (f.names.count({"ALONGF~1.TXT", 5})) {
            // The record in the root (5) that has the DOS name ALONGF~1.TXT must show its long
            // name.
            EXPECT_STREQ(node->GetFileName(), "A Long File Name.txt");
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// Reads at any offset of a compressed file give the bytes written whole;
// the slot reads any window of resident data.
TEST_P(NtfsNodes, ReadsAtAnyOffset) {
    Volume v(GetParam());
    ASSERT_TRUE(v.device && !v.mft.IsEmpty());
    Writer w(v);
    int compressed = 0, resident = 0;
    for (const long long number : LiveFiles(v)) {
        NodePtr node = BuildNode(v, number);
        if (!node || node->GetFileSize() == 0) continue;
        const long long size = node->GetFileSize();
        const bool isResident = node->GetDataRunList()->IsResident();
        // Only compressed files, and the first three resident files, are read at offsets. Other
        // files would only repeat the plain path.
        if (!node->IsCompressed() && !(isResident && resident < 3)) continue;
        // Sparse units (2 KiB clusters: a whole unit of mixed.bin's zeros) are
        // the file's zeros: it is whole.
        ResultCode code = 1;
        // The whole-file write is the reference. Its code must be 0, so a sparse unit counts as
        // zeros and not as damage.
        w.Write(*node, &code);
        EXPECT_EQ(code, 0u) << number;
        const std::string whole = salvor::test::ReadWholeFile(w.dir.file("out"));
        ASSERT_EQ(static_cast<long long>(whole.size()), size);
        IFileReader* reader = w.writer.SetRecoverNode(node.get());
        ASSERT_TRUE(reader);
        // The offsets cover the start, the 4 KiB and 64 KiB edges, a point past 64 KiB, the middle
        // and the last byte. Offsets outside a small file are skipped.
        for (long long at : {0LL, 1LL, 4095LL, 65535LL, 65536LL + 17, size / 2, size - 1}) {
            if (at < 0 || at >= size) continue;
            std::string got(5000, 'x');
            const unsigned n = reader->ReadData(at, got.data(), 5000, nullptr);
            // Each read asks for 5000 bytes and gets them all, or the rest of the file. For
            // example, at 1500 in a 3000-byte file it gets 1500 bytes.
            ASSERT_EQ(n, static_cast<unsigned>(std::min<long long>(5000, size - at))) << number << " at " << at;
            EXPECT_EQ(got.substr(0, n), whole.substr(static_cast<std::size_t>(at), n)) << number << " at " << at;
        }
        reader->Release();
        if (isResident) {
            ++resident;
            // The recycle-bin reader reads through the same slot.
            CFileReaderEx ex;
            // CFileReaderEx opens the same node with the volume's sectors per cluster. A read from
            // the middle with a whole-size buffer returns only size - size / 2 bytes, which are
            // compared with the whole file's second half.
            ASSERT_TRUE(ex.Open(v.device.get(), node.get(), 0, v.spc));
            std::vector<std::uint8_t> out(size);
            unsigned got = 0;
            ASSERT_TRUE(ex.Read(size / 2, out.data(), static_cast<unsigned>(size), got));
            EXPECT_EQ(std::string(out.begin(), out.begin() + got), whole.substr(static_cast<std::size_t>(size / 2)));
        } else {
            ++compressed;
        }
    }
    // ntfs_4k must give at least two compressed files read this way, and every fixture (not
    // sample) must give a resident one.
    if (std::string(v.info.name) == "ntfs_4k") {
        EXPECT_GE(compressed, 2);
    }
    if (!v.info.sample) {
        EXPECT_GT(resident, 0);
    }
}

// Test names use the volume name with '-' turned into '_', since parameterised test names allow
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, NtfsNodes, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::regex_replace(info.param.name, std::regex("-"), "_"); });

// A record on the 4 KiB fixture by its path.
long long RecordOf(Volume& v, const std::string& path) {
    for (const FlsEntry& e : DataEntries(ReadText(v.Oracle("fls.txt"))))
        if (e.path == path) return e.number;
    // -1 is returned when fls lists no $DATA entry with that path.
    return -1;
}

// Past $DATA's initialized size a file holds zeros, as icat gives them, not
// what its clusters hold.
TEST(NtfsData, BytesPastTheInitializedSizeAreZerosAsIcatGivesThem) {
    ResetFactories();
    RegisterNtfsLibrary();
    Volume v(kVolumes[0]);
    ASSERT_TRUE(v.device);
    const long long n = RecordOf(v, "Links/target.bin");
    long long sector = -1;
    const auto original = v.ReadRecord(n, &sector);
    auto rec = original;
    // The record is unfixed so its sector ends hold real bytes before fields are read or written.
    // FixupFileRecord restores the update sequence afterwards.
    ASSERT_TRUE(CNTFSFileRecord::UnfixupFileRecord(rec));
    const auto at = CNTFSFileRecord::GetAttributeOffset(rec, ntfs::ATTR_DATA, 0);
    // Byte 8 of an attribute header is the non-resident flag.
    ASSERT_EQ(rec[at + 8], 1) << "a non-resident $DATA";
    // In a non-resident attribute header, the data size is at offset 48 and the initialized size
    // at offset 56.
    const std::uint64_t size = bytes::Le64(rec, at + 48);
    ASSERT_GT(size, 5000u);
    // The initialized size is cut to just past half. A 10000-byte file would get 5003, so bytes
    // from 5003 on must read as zeros.
    const std::uint64_t initialized = size / 2 + 3;
    salvor::test::PutLe64(rec, at + 56, initialized);
    CNTFSFileRecord::FixupFileRecord(rec);
    // The edited bytes go in as the patched record, while BuildNode still reads the record's
    // sector from the device.
    NodePtr node = BuildNode(v, n, nullptr, &rec);
    ASSERT_TRUE(node);
    Writer w(v);
    ResultCode code = 1;
    w.Write(*node, &code);
    EXPECT_EQ(code, 0u);
    const std::string got = salvor::test::ReadWholeFile(w.dir.file("out"));

    // The same edit on a copy of the image, read back by icat.
    salvor::test::TempDir dir;
    const std::string image = salvor::test::CopyOf(v.Oracle("img"), dir, "edited.img");
    const std::uint64_t offset = static_cast<std::uint64_t>(sector) * v.info.sectorSize;
    // The copy's bytes at the record's sector must equal the unedited record, so the edit lands on
    // the record icat will read.
    ASSERT_EQ(salvor::test::ReadBytes(image, offset, original.size()), original);
    ASSERT_TRUE(salvor::test::WriteBytes(image, offset, rec));
    std::string icat;
    // icat must be on the path. The record number picks the same file that the node was built
    // from.
    ASSERT_EQ(salvor::test::RunCommand("icat '" + image + "' " + std::to_string(n), &icat), 0);
    ASSERT_EQ(icat.size(), size);
    EXPECT_EQ(got, icat);
    // Past the initialized size, only zero bytes may remain in the written file.
    EXPECT_EQ(got.find_first_not_of('\0', initialized), std::string::npos);
}

// One unit of mixed.bin is made unreadable. The file keeps its length with zeros in that unit, and
// a tail read touches only one unit's sectors.
TEST(NtfsCompressed, FailingUnitAndWindowedReads) {
    ResetFactories();
    RegisterNtfsLibrary();
    Volume v(kVolumes[0]);
    ASSERT_TRUE(v.device);
    Writer w(v);
    NodePtr node = BuildNode(v, RecordOf(v, "Compressed/mixed.bin"));
    ASSERT_TRUE(node && node->IsCompressed());
    const std::string whole = w.Bytes(*node);
    std::vector<tagCompressDataRun> pieces;
    // The run list is split into pieces per 16-cluster compression unit, the layout UnitsOfRuns
    // checks.
    CCompressFileReader::ReGroupCompressDataRunList(node->GetDataRunList(), pieces);
    // The first compressed unit's stored clusters fail.
    long long start = 0, clusters = 0;
    for (const auto& p : pieces) {
        // The first piece of type COMPRESSED_UNIT with a stored location (lcn not negative) is the
        // one whose stored clusters fail. No other sectors fail.
        if (p.type == COMPRESSED_UNIT && p.lcn >= 0) {
            v.device->FailSectors(p.lcn * v.spc, p.length * v.spc);
            break;
        }
        // clusters sums the lengths of all pieces before the failing one.
        clusters += p.length;
    }
    // Rounding down to a multiple of 16 gives the unit's first cluster. For example, 21 clusters
    // before the piece give cluster 16, which is then turned into bytes.
    start = clusters / 16 * 16 * v.clusterBytes;
    // The file keeps its length, zeros where the unit was, and is told damaged.
    ResultCode code = 0;
    w.Write(*node, &code);
    // A failing unit makes the writer answer Unreadable, yet the file is still written at full
    // length.
    EXPECT_EQ(code, WriterResult::Unreadable);
    const std::string broken = salvor::test::ReadWholeFile(w.dir.file("out"));
    ASSERT_EQ(broken.size(), whole.size());
    // The damaged range is one unit of 16 clusters, cut at the file end. Bytes before and after it
    // must match the whole file.
    const std::size_t unit = 16 * v.clusterBytes, end = std::min<std::size_t>(start + unit, whole.size());
    EXPECT_EQ(broken.substr(0, start), whole.substr(0, start));
    EXPECT_EQ(broken.substr(start, end - start), std::string(end - start, '\0'));
    EXPECT_EQ(broken.substr(end), whole.substr(end));

    // A read near the end expands only the unit that holds it.
    IFileReader* reader = w.writer.SetRecoverNode(node.get());
    ASSERT_TRUE(reader);
    // The counters are cleared so the next read's sectors are counted alone.
    v.device->ResetCounters();
    char tail[100];
    ASSERT_EQ(reader->ReadData(static_cast<long long>(whole.size()) - 100, tail, 100, nullptr), 100u);
    EXPECT_EQ(std::string(tail, 100), whole.substr(whole.size() - 100));
    // A 100-byte read near the end may read at most one unit's sectors (16 clusters), not the
    // whole file.
    EXPECT_LE(v.device->SectorsRead(), 16ull * v.spc);
    reader->Release();
}

// DeCompressFile expands other runs the way the last Recovery call did.
TEST(NtfsCompressed, DecompressingOtherRunsRepeatsTheLastMode) {
    ResetFactories();
    RegisterNtfsLibrary();
    Volume v(kVolumes[0]);
    ASSERT_TRUE(v.device);
    Writer w(v);
    NodePtr mixed = BuildNode(v, RecordOf(v, "Compressed/mixed.bin"));
    NodePtr text = BuildNode(v, RecordOf(v, "Compressed/text.txt"));
    ASSERT_TRUE(mixed && text);
    const std::string textBytes = w.Bytes(*text);
    IFileReader* base = w.writer.SetRecoverNode(mixed.get());
    auto* reader = dynamic_cast<CCompressFileReader*>(base);
    ASSERT_TRUE(reader);
    const long long textSize = text->GetFileSize();
    // No Recovery call has set an output mode yet, so DeCompressFile refuses.
    EXPECT_FALSE(reader->DeCompressFile(text->GetDataRunList(), textSize)) << "no mode before a Recovery";

    // The buffer has 10 spare bytes filled with 'x', and only the text's own length is compared.
    std::vector<char> buffer(textBytes.size() + 10, 'x');
    // Recovery into a buffer sets the memory mode. The DeCompressFile of text.txt's runs that
    // follows fills this same buffer.
    ASSERT_TRUE(reader->Recovery(buffer.data(), static_cast<int>(buffer.size()), nullptr));
    ASSERT_TRUE(reader->DeCompressFile(text->GetDataRunList(), textSize));
    EXPECT_EQ(std::string(buffer.data(), textBytes.size()), textBytes);
    EXPECT_EQ(reader->GetDataSize(), textSize);
    // A null run list, or a negative size on the next line, is refused.
    EXPECT_FALSE(reader->DeCompressFile(nullptr, textSize));
    EXPECT_FALSE(reader->DeCompressFile(text->GetDataRunList(), -1));

    salvor::test::TempDir dir;
    const std::string out = dir.file("again.bin");
    bool resident = true;
    // Recovery to a path switches to the file mode. The runs of mixed.bin given next are written
    // into again.bin.
    ASSERT_TRUE(reader->Recovery(out.c_str(), nullptr, resident));
    ASSERT_TRUE(reader->DeCompressFile(mixed->GetDataRunList(), mixed->GetFileSize()));
    EXPECT_EQ(ReadText(out), w.Bytes(*mixed)) << "the file mode writes the given runs' bytes";
    base->Release();
}

// A compressed flag on 64 KiB clusters, runs wholly past the device, and runs shorter than the
// file each get their own writer code.
TEST(NtfsCompressed, DamagedRunsAndClustersAreRefused) {
    ResetFactories();
    RegisterNtfsLibrary();
    // A compressed flag on a 64 KiB-cluster volume: the writer's failure code.
    Volume big(kVolumes[3]);
    ASSERT_TRUE(big.device);
    Writer w(big);
    const long long n = RecordOf(big, "bulk.bin");
    NodePtr node = BuildNode(big, n);
    ASSERT_TRUE(node);
    auto* props = static_cast<CNTFSFileProperties*>(node->GetFileProperties());
    // Adding 0x800 marks the file as compressed. On this 64 KiB-cluster volume, the writer answers
    // CompressedFailed.
    props->SetAttribute(props->GetAttribute() | 0x800);
    ResultCode code = 0;
    w.Write(*node, &code);
    EXPECT_EQ(code, WriterResult::CompressedFailed);

    // Runs past the device: not one byte of the file can be read, so no
    // copy of zeros is left under its name.
    Volume v(kVolumes[0]);
    Writer w4(v);
    node = BuildNode(v, RecordOf(v, "Compressed/text.txt"));
    ASSERT_TRUE(node);
    CNoneResidentNTFSDataRunList far;
    // Five stored clusters at 2^40, eleven sparse and sixteen at 2^50: every stored cluster lies
    // past the device.
    const DataRun runs[] = {{1LL << 40, 5}, {-1, 11}, {1LL << 50, 16}};
    for (const DataRun& r : runs) far.AddDataRun(&r);
    node->SetDataRunList(far.Clone());
    code = 0;
    w4.Write(*node, &code);
    EXPECT_EQ(code, WriterResult::NothingRead) << "zeros never pass for the file";
    EXPECT_FALSE(std::filesystem::exists(w4.dir.file("out")));
    // Runs that end before the file's size: the rest is zeros, and damaged too.
    CNoneResidentNTFSDataRunList early;
    // One run of 16 clusters at cluster 1 replaces text.txt's runs, while the node keeps
    // text.txt's size.
    const DataRun first{1, 16};
    early.AddDataRun(&first);
    node->SetDataRunList(early.Clone());
    code = 0;
    w4.Write(*node, &code);
    EXPECT_EQ(code, WriterResult::Unreadable);
}

// Lone surrogates in names become U+FFFD. The shown first name of a hard link reports its own
// parent folder, in the node and in the common record info.
TEST(NtfsNames, SurrogatesAndHardLinkFolders) {
    Volume v(kVolumes[0]);
    ASSERT_TRUE(v.device);
    const long long n = RecordOf(v, "A Long File Name.txt");
    auto rec = v.ReadRecord(n);
    ASSERT_TRUE(CNTFSFileRecord::UnfixupFileRecord(rec));
    // Every name's first unit becomes a lone high surrogate.
    for (int i = 0; i < 2; ++i) {
        // The record's two FILE_NAME attributes, index 0 and 1, are both patched.
        const auto at = CNTFSFileRecord::GetAttributeOffset(rec, ntfs::ATTR_FILE_NAME, i);
        // Le16 at offset 20 is the resident content offset. The name's first UTF-16 unit lies 66
        // bytes into the FILE_NAME content.
        const std::size_t name = at + bytes::Le16(rec, at + 20) + 66;
        // Bytes 0x00, 0xD8 give the unit 0xD800, a high surrogate with no low one after it.
        rec[name] = 0x00;
        rec[name + 1] = 0xD8;
    }
    CNTFSFileRecord::FixupFileRecord(rec);
    NodePtr node = BuildNode(v, n, nullptr, &rec);
    ASSERT_TRUE(node);
    // The unpaired surrogate becomes U+FFFD, bytes EF BF BD in UTF-8, and the rest of the name
    // converts unchanged.
    EXPECT_STREQ(node->GetFileName(), "\xEF\xBF\xBD Long File Name.txt");

    CCommonFileRecordInfo info;
    // The unpatched record read into the common info names 5, the root, as parent.
    ASSERT_TRUE(info.InitFromBuffer(v.ReadRecord(n), 0));
    EXPECT_EQ(info.GetFileRecordNumberofParentDirectory(), 5);

    // A hard link whose first (shown, POSIX) name lies in another folder
    // than its second: the shown name keeps its own folder.
    const long long linked = RecordOf(v, "Links/target.bin");
    ASSERT_GT(linked, 0);
    rec = v.ReadRecord(linked);
    ASSERT_TRUE(CNTFSFileRecord::UnfixupFileRecord(rec));
    const auto at = CNTFSFileRecord::GetAttributeOffset(rec, ntfs::ATTR_FILE_NAME, 0);
    // The first content byte of FILE_NAME is the low byte of the parent reference. Setting it to
    // 64 moves the first name into folder 64.
    rec[at + bytes::Le16(rec, at + 20)] = 64;
    const std::string first = CNTFSFileRecordFileNameAttribute::GetFileNameUtf8(
        CNTFSFileRecord::FindAttibute(rec, ntfs::ATTR_FILE_NAME, 0));
    CNTFSFileRecord::FixupFileRecord(rec);
    long long parent = -1;
    node = BuildNode(v, linked, &parent, &rec);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->GetFileName(), first);
    // parent follows the shown first name to 64, not the second name's folder.
    EXPECT_EQ(parent, 64);
    ASSERT_TRUE(info.InitFromBuffer(rec, 0));
    EXPECT_EQ(info.GetFileRecordNumberofParentDirectory(), 64);
    // A position info started at 1000 merges 1002 and 1004 but refuses 1005.
    CCommonFileRecordPositionInfo pos(1000);
    EXPECT_TRUE(pos.Merge(1002));
    EXPECT_TRUE(pos.Merge(1004));
    EXPECT_FALSE(pos.Merge(1005));
}

// Runs are given as lcn and length, with -1 for sparse. The result is the pieces
// ReGroupCompressDataRunList makes, each with lcn, length and a type.
std::vector<tagCompressDataRun> Regroup(std::initializer_list<DataRun> runs) {
    CNoneResidentNTFSDataRunList list;
    for (const DataRun& r : runs) list.AddDataRun(&r);
    std::vector<tagCompressDataRun> out;
    CCompressFileReader::ReGroupCompressDataRunList(&list, out);
    return out;
}

TEST(NtfsCompressed, UnitsOfRuns) {
    using P = std::vector<tagCompressDataRun>;
    // A full stored unit of 16 clusters is one piece of type 0.
    EXPECT_EQ(Regroup({{100, 16}}), (P{{100, 16, 0}}));
    // Five stored and eleven sparse clusters form one unit, and both pieces get type 1.
    EXPECT_EQ(Regroup({{100, 5}, {-1, 11}}), (P{{100, 5, 1}, {-1, 11, 1}}));
    // 32 sparse clusters split into two units of type 2.
    EXPECT_EQ(Regroup({{-1, 32}}), (P{{-1, 16, 2}, {-1, 16, 2}}));
    // A 40-cluster run is cut at 16-cluster edges: 300, 316, then 332's eight clusters. Those
    // eight share a unit with eight sparse ones, so both are type 1.
    EXPECT_EQ(Regroup({{300, 40}, {-1, 8}}), (P{{300, 16, 0}, {316, 16, 0}, {332, 8, 1}, {-1, 8, 1}}));
    // A short run with no sparse clusters after it stays type 0.
    EXPECT_EQ(Regroup({{7, 3}}), (P{{7, 3, 0}}));
}

// A compressed chunk of flag groups: items are literals (one byte) or tokens.
std::vector<unsigned char> Chunk(const std::vector<std::pair<bool, unsigned>>& items) {
    // Two header bytes are reserved and filled in at the end, once the size is known.
    std::vector<unsigned char> c{0, 0};
    for (std::size_t i = 0; i < items.size(); i += 8) {
        // Each group of up to eight items starts with a flag byte. Bit j - i set marks item j as a
        // token.
        const std::size_t flagAt = c.size();
        c.push_back(0);
        for (std::size_t j = i; j < std::min(items.size(), i + 8); ++j) {
            if (items[j].first) {
                // A token is two bytes, low byte first. A literal is one byte.
                c[flagAt] |= static_cast<unsigned char>(1u << (j - i));
                c.push_back(items[j].second & 0xFF);
                c.push_back(items[j].second >> 8);
            } else {
                c.push_back(static_cast<unsigned char>(items[j].second));
            }
        }
    }
    // The low 12 bits hold the chunk size minus 3, with 0xB000 above them for a compressed chunk.
    // For example, a 10-byte chunk gets header 0xB007.
    const unsigned h = 0xB000 | static_cast<unsigned>(c.size() - 3);
    c[0] = h & 0xFF;
    c[1] = h >> 8;
    return c;
}

std::string Expand(const std::vector<unsigned char>& chunk, int capacity = 4096) {
    // The output starts as 0xAA filler, and only the n bytes DecompressBlock reports are returned.
    std::string out(static_cast<std::size_t>(capacity), '\xAA');
    const int n = CCompressFileReader::DecompressBlock(reinterpret_cast<unsigned char*>(out.data()), capacity,
                                                       chunk.data(), chunk.size());
    return out.substr(0, static_cast<std::size_t>(n));
}

TEST(NtfsCompressed, Lznt1Chunks) {
    // An uncompressed chunk of header 0x3FFF holds 4096 bytes.
    std::vector<unsigned char> plain(4098, 'p');
    // Header 0x3FFF has the compressed bit clear and a size of 0xFFF + 3 = 4098 bytes, so the 4096
    // bytes after it are copied unchanged.
    plain[0] = 0xFF;
    plain[1] = 0x3F;
    EXPECT_EQ(Expand(plain), std::string(4096, 'p'));
    // Token splits: at 1, 4 displacement and 12 length bits; at 17, 5 and
    // 11; at 2049, 12 and 4.
    struct Split {
        // literals is how many bytes precede the token. displacementBits is the displacement width
        // at that position.
        unsigned literals, displacementBits;
    };
    // At positions 1, 17 and 2049, the displacement field is 4, 5 and 12 bits wide. The rest of
    // the 16 bits holds the length.
    for (const Split s : {Split{1, 4}, Split{17, 5}, Split{2049, 12}}) {
        std::vector<std::pair<bool, unsigned>> items;
        for (unsigned i = 0; i < s.literals; ++i)
            items.push_back({false, 'a' + i % 26});
        const unsigned lengthBits = 16 - s.displacementBits;
        // Displacement is the high field plus 1, and length is the low field plus 3. Fields 0 and
        // 2 thus repeat the last literal five times.
        items.push_back({true, (0u << lengthBits) | 2u}); // displacement 1, length 5
        const std::string out = Expand(Chunk(items));
        ASSERT_EQ(out.size(), s.literals + 5u) << s.literals;
        EXPECT_EQ(out.substr(s.literals), std::string(5, out[s.literals - 1])) << s.literals;
        // Fields 1 and 0 give displacement 2 and length 3. With one literal, the copy starts
        // before the chunk and reads zero.
        items.back().second = (1u << lengthBits) | 0u; // displacement 2, length 3
        const std::string two = Expand(Chunk(items));
        ASSERT_EQ(two.size(), s.literals + 3u);
        EXPECT_EQ(two[s.literals], s.literals >= 2 ? two[s.literals - 2] : '\0');
    }
    // An overlapping copy repeats what it writes; a reference before the
    // chunk start gives zeros; a truncated chunk stops at its bytes.
    EXPECT_EQ(Expand(Chunk({{false, 'a'}, {false, 'b'}, {true, (1u << 12) | 5u}})), "ababababab");
    // One literal, then a token with fields 3 and 0: displacement 4, length 3. It reaches before
    // the chunk start, so three zeros follow 'z'. In the 'ab' case just above, displacement 2 and
    // length 8 copy bytes just written.
    EXPECT_EQ(Expand(Chunk({{false, 'z'}, {true, (3u << 12) | 0u}})), std::string("z\0\0\0", 4));
    // Token 0x1000 at position 3 means displacement 2 and length 3. Cutting its last byte leaves
    // half a token, so output ends after "abc".
    auto cut = Chunk({{false, 'a'}, {false, 'b'}, {false, 'c'}, {true, 0x1000}});
    cut.resize(cut.size() - 1);
    EXPECT_EQ(Expand(cut), "abc");
    // Output stops at the capacity.
    EXPECT_EQ(Expand(Chunk({{false, 'q'}, {true, 0x0FFF}}), 7), "qqqqqqq");
}

TEST(NtfsCompressed, ShortChunksKeepLaterBytesInPlace) {
    // Two chunks: the first expands to 3 bytes, the second to "xyz"; a zero
    // header ends the unit; a chunk past the bytes is not read.
    auto first = Chunk({{false, 'a'}, {false, 'b'}, {false, 'c'}});
    // After the two chunks come a zero header and a second copy of the first chunk, which must not
    // be expanded.
    auto second = Chunk({{false, 'x'}, {false, 'y'}, {false, 'z'}});
    std::vector<unsigned char> in = first;
    in.insert(in.end(), second.begin(), second.end());
    in.insert(in.end(), {0, 0});
    in.insert(in.end(), first.begin(), first.end());
    std::vector<unsigned char> out(3 * 4096 + 100, 0);
    // Each chunk expands into its own 4096-byte slot, so "xyz" starts at 4096 even though the
    // first chunk gave only three bytes.
    CCompressFileReader::DecompressUnit(in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "abc");
    EXPECT_EQ(std::string(out.begin() + 4096, out.begin() + 4099), "xyz");
    // Only six bytes may be non-zero, so the chunk after the zero header wrote nothing.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size() - 6));
    out.assign(out.size(), 0);
    // A chunk one byte shorter than its header says is not expanded at all, and the buffer stays
    // zero.
    CCompressFileReader::DecompressUnit(second.data(), second.size() - 1, out.data(), out.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size()));
}

} // namespace
