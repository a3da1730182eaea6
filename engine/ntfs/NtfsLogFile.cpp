/*
 * Recovers sizes and data runs for deleted NTFS files from the $LogFile. Init finds the log
 * through record 2 of the $MFT and keeps its runs up to kMaxLogBytes. Analyzer reads the log's
 * pages into the walker, whose callback TakeRecord collects FILE-record images (m_images) and
 * saved byte pieces tagged with an MFT record number (m_saved). ReplaceFileRecordInfo then matches
 * a file to an image by name and parent, and patches its $DATA attributes with saved pieces
 * (RebuildRuns) to rebuild runs merged by VCN (MergeByVcn). The order of calls is Init, then
 * Analyzer, then ReplaceFileRecordInfo, and Reset drops everything collected.
 */
#include "engine/ntfs/NtfsLogFile.h"

#include "engine/include/DeviceGone.h"
#include "engine/include/Owned.h"
#include "engine/include/StorageDevice.h"
#include "engine/ntfs/NtfsFileNode.h"
#include "engine/utility/SectorReads.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>

namespace {
constexpr std::size_t kPage = CRCRDRecord::kPageSize;
// Client data begins after the record header; a FILE image at client byte 40.
constexpr std::size_t kImageAt = CLogRecordHeader::kSize + 40;
// Log records that may carry saved record bytes are shorter than a page's data.
constexpr std::uint64_t kMaxSaved = kPage - CLogRecordWalker::kFirstRecord;
// Pages read per device request.
constexpr std::size_t kPagesPerRead = 64;
// $DATA pieces of one file looked at, and extension records read for them.
constexpr int kMaxDataPieces = 5;
constexpr std::size_t kMaxExtensions = 7;
constexpr long long kMaxLL = std::numeric_limits<long long>::max();
} // namespace

// The walker hands each record it assembles from pages to TakeRecord, so m_images and m_saved grow
// only through TakePage.
CFindFileFromLogFile::CFindFileFromLogFile()
    : m_walker([this](bytes::Bytes record, std::uint64_t length) { TakeRecord(record, length); }) {}
CFindFileFromLogFile::~CFindFileFromLogFile() = default;

void CFindFileFromLogFile::Reset() {
    m_device = nullptr;
    m_logRuns.ClearDataRunList();
    m_lastPage = 0;
    m_pages = 0;
    m_images.clear();
    m_saved.clear();
    m_sorted = true;
    // A new walker holds no part of a record left from pages fed before the reset.
    m_walker =
        CLogRecordWalker([this](bytes::Bytes record, std::uint64_t length) { TakeRecord(record, length); });
}

void CFindFileFromLogFile::SetGeometry(std::uint64_t clusterBytes, std::uint32_t recordSize) {
    m_clusterBytes = clusterBytes;
    // Clamping keeps m_recordSize nonzero, which TakeRecord relies on when it divides by it and
    // sizes its image buffer.
    m_recordSize = std::clamp<std::uint32_t>(recordSize, 512, ntfs::kMaxRecordSize);
}

// Reads the whole sectors that cover [byte, byte + n) and copies the slice out. With fromOrigin,
// m_origin sectors are added first, and a negative origin counts as 0. For example, with 512-byte
// sectors, byte 1000 and n 100 read sectors 1 and 2 and copy from offset 488.
bool CFindFileFromLogFile::ReadBytes(std::uint64_t byte, std::uint8_t* out, std::size_t n, bool fromOrigin) {
    const unsigned sector = m_device ? m_device->GetSectorSize() : 0;
    if (sector == 0) return false;
    const std::uint64_t origin =
        fromOrigin ? static_cast<std::uint64_t>(std::max<long long>(m_origin, 0)) * sector : 0;
    // Fails rather than let byte + origin + n wrap past 64 bits.
    if (byte > ~std::uint64_t{0} - origin - n) return false;
    byte += origin;
    const std::uint64_t first = byte / sector, last = (byte + n + sector - 1) / sector;
    // A range that ends past the device's last sector fails before any read.
    if (last > static_cast<std::uint64_t>(std::max<long long>(m_device->GetTotalSectors(), 0))) return false;
    std::vector<std::uint8_t> raw((last - first) * sector);
    if (m_device->ReadSector(raw.data(), static_cast<long long>(first),
                             static_cast<long long>(last - first)) == 0)
        return false;
    std::memcpy(out, raw.data() + (byte - first * sector), n);
    return true;
}

bool CFindFileFromLogFile::Init(IStorageDevice* device, const CNTFSDataRunList& mftRuns,
                                std::uint64_t clusterBytes, std::uint32_t recordSize,
                                long long clusterOrigin) {
    Reset();
    // A null device, zero cluster size or out-of-range record size fails here, after Reset has
    // already cleared the earlier state.
    if (!device || clusterBytes == 0 || recordSize < 512 || recordSize > ntfs::kMaxRecordSize) return false;
    m_device = device;
    SetGeometry(clusterBytes, recordSize);
    m_origin = clusterOrigin;
    // Record 2 lies at byte 2 x record size of the $MFT.
    const std::uint64_t at = 2ull * recordSize;
    // The cluster holding record 2 comes from its VCN, and the remainder is its offset in that
    // cluster. With 1024-byte records and 4096-byte clusters, byte 2048 is in VCN 0 at offset
    // 2048.
    const long long lcn = mftRuns.GetLCN(static_cast<long long>(at / clusterBytes));
    std::vector<std::uint8_t> rec(recordSize);
    // A negative LCN, or one whose byte address would not fit in 64 bits, fails before the read.
    if (lcn < 0 || static_cast<std::uint64_t>(lcn) > ~std::uint64_t{0} / clusterBytes - 1 ||
        !ReadBytes(static_cast<std::uint64_t>(lcn) * clusterBytes + at % clusterBytes, rec.data(),
                   rec.size()))
        return false;
    if (!CMetaFileRecordTypeAnalyzer::IsValidLogFileRecord(rec)) return false;
    CNTFSDataRunList runs;
    if (!CNTFSFileRecordAnalyzer::AddDataRunListfromFileRecordBuffer(rec, runs, false, nullptr)) return false;
    runs.Sort();
    // A longer log is read up to the bound: its first pages hold what was
    // written last before the log wrapped, as much as anywhere else.
    const std::uint64_t maxClusters = kMaxLogBytes / clusterBytes;
    std::uint64_t clusters = 0;
    CNTFSDataRunList kept;
    for (const CDataRun& r : runs.Runs()) {
        // Any sparse or empty run makes Init fail, and no partial list is kept.
        if (r.lcn < 0 || r.length <= 0) return false;
        const std::uint64_t length = static_cast<std::uint64_t>(r.length);
        const std::uint64_t most = ~std::uint64_t{0} / clusterBytes;
        if (static_cast<std::uint64_t>(r.lcn) > most || length > most - static_cast<std::uint64_t>(r.lcn))
            return false;
        // The log's own last page, whatever is read of it: its last record
        // may go on in page 4.
        if (length * clusterBytes >= kPage)
            m_lastPage = (static_cast<std::uint64_t>(r.lcn) + length) * clusterBytes - kPage;
        // Once the bound is reached, later runs are still looked at, but only for m_lastPage.
        if (clusters == maxClusters) continue;
        const std::uint64_t take = std::min(length, maxClusters - clusters);
        // Kept runs get VCNs counted from 0 in list order, so the kept log is contiguous and no
        // run passes maxClusters in total.
        kept.AddRun({r.lcn, static_cast<long long>(clusters), static_cast<long long>(take)});
        clusters += take;
    }
    m_logRuns = kept;
    // A partial page at the end of the kept clusters is not counted.
    m_pages = static_cast<std::size_t>(clusters * clusterBytes / kPage);
    return true;
}

// length is the record's full length, while rec holds only what the page buffer gave. The client
// data is what follows the record header.
void CFindFileFromLogFile::TakeRecord(bytes::Bytes rec, std::uint64_t length) {
    if (length < CLogRecordHeader::kSize) return;
    const std::uint64_t client = length - CLogRecordHeader::kSize;
    // A FILE-record image, copied only as far as the record and the page
    // buffer hold it.
    if (client >= 113 && rec.size() >= kImageAt + 5 && std::memcmp(rec.data() + kImageAt, "FILE0", 5) == 0) {
        // The buffer is at least 1024 bytes and zero-filled, so an image cut short by the page
        // buffer reads as zeros past its end.
        std::vector<std::uint8_t> image(std::max<std::size_t>(m_recordSize, 1024), 0);
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({client - 40, image.size(), rec.size() - kImageAt}));
        std::memcpy(image.data(), rec.data() + kImageAt, n);
        // Folders and extension records are skipped. Only images that build to a nonzero file size
        // are kept, together with the parent the builder reports.
        if (!CNTFSFileRecord::IsFolder(image) && !CNTFSFileRecord::IsExtendFileRecord(image)) {
            CNTFSMultiFileRecord multi(image, -1, nullptr, nullptr, m_recordSize);
            std::list<CNTFSFileProperties*> made;
            CNTFSFilePropertiesBuilder builder(made);
            long long parent = -1;
            std::unique_ptr<CNTFSFileProperties> p(
                builder.BuildFileProperties(-1, multi, static_cast<unsigned>(m_clusterBytes), &parent));
            if (p && p->GetFileSize() != 0) m_images.push_back({std::move(p), parent});
        }
    }
    // Saved bytes for a place in a record: only from a whole record.
    if (length >= kMaxSaved || rec.size() != length || rec.size() < kTargetVcn + 8) return;
    const std::size_t dataAt = CLogRecordHeader::kSize + bytes::Le16(rec, kDataOffset);
    const std::size_t dataLength = bytes::Le16(rec, kDataLength);
    const std::uint16_t attributeOffset = bytes::Le16(rec, kAttributeOffset);
    // A zero attribute offset, 10 bytes of data or fewer, or data that runs past the record all
    // drop the piece.
    if (attributeOffset == 0 || dataLength <= 10 || dataAt + dataLength > rec.size()) return;
    // The record's position in the $MFT: its cluster and its 512-byte block in it.
    const std::uint64_t vcn = bytes::Le64(rec, kTargetVcn);
    const std::uint64_t block = std::uint64_t{bytes::Le16(rec, kClusterBlockOffset)} * 512;
    long long number = -1;
    if (m_clusterBytes > 0 && vcn <= (~std::uint64_t{0} - block) / m_clusterBytes) {
        // The record number is the piece's byte position in the $MFT divided by the record size.
        // With 4096-byte clusters, 1024-byte records, VCN 3 and block 2, (12288 + 1024) / 1024
        // gives 13.
        const std::uint64_t at = (vcn * m_clusterBytes + block) / m_recordSize;
        if (at <= static_cast<std::uint64_t>(kMaxLL)) number = static_cast<long long>(at);
    }
    // m_saved is now out of order, so ReplaceFileRecordInfo sorts it before RebuildRuns
    // binary-searches it.
    m_sorted = false;
    m_saved.push_back(
        {number, bytes::Le16(rec, kRecordOffset), attributeOffset,
         std::vector<std::uint8_t>(rec.begin() + static_cast<std::ptrdiff_t>(dataAt),
                                   rec.begin() + static_cast<std::ptrdiff_t>(dataAt + dataLength))});
}

void CFindFileFromLogFile::TakePage(std::span<std::uint8_t> page, bool visit) {
    // A page shorter than kPage is dropped, and a longer span is cut to its first kPage bytes.
    if (page.size() >= kPage) m_walker.TakePage(page.first(kPage), visit);
}

void CFindFileFromLogFile::Analyzer() {
    // With fewer than five pages there is nothing past the restart area.
    if (!m_device || m_pages < 5) return;
    // The byte of every page, in log order, run by run.
    std::vector<std::uint64_t> at;
    at.reserve(m_pages);
    for (const CDataRun& r : m_logRuns.Runs()) {
        const std::uint64_t start = static_cast<std::uint64_t>(r.lcn) * m_clusterBytes;
        const std::uint64_t bytes = static_cast<std::uint64_t>(r.length) * m_clusterBytes;
        // Only whole pages inside each run are listed, so a run's partial tail is skipped.
        for (std::uint64_t off = 0; off + kPage <= bytes; off += kPage)
            at.push_back(start + off);
    }
    // The log wraps: the last page's last record may go on in page 4.
    std::vector<std::uint8_t> pages(kPagesPerRead * kPage);
    // The last page goes to the walker before page 4, so a record that starts in it can finish in
    // page 4. A failed read just skips it.
    if (ReadBytes(m_lastPage, pages.data(), kPage)) TakePage(std::span(pages).first(kPage), false);
    // The first four pages are the restart area. Consecutive pages are read together.
    for (std::size_t i = 4; i < at.size();) {
        std::size_t n = 1;
        // Pages are grouped while they lie back to back on the device, up to kPagesPerRead. A jump
        // in device bytes, such as a new run, ends the group.
        while (n < kPagesPerRead && i + n < at.size() && at[i + n] == at[i] + n * kPage)
            ++n;
        if (ReadBytes(at[i], pages.data(), n * kPage)) {
            for (std::size_t k = 0; k < n; ++k)
                TakePage(std::span(pages).subspan(k * kPage, kPage));
        } else {
            // If the group read fails, each page is read on its own. A page that still fails is
            // given to the walker as zeros, so the page sequence stays unbroken.
            for (std::size_t k = 0; k < n; ++k) {
                const bool read = ReadBytes(at[i + k], pages.data(), kPage);
                if (!read) {
                    std::fill_n(pages.begin(), kPage, 0);
                    // The scan says it could not read the whole log.
                    if (!DeviceGone(m_device))
                        salvor::UnreadableStructureSectors() += kPage / std::max(512u, m_device->GetSectorSize());
                }
                TakePage(std::span(pages).first(kPage));
            }
        }
        i += n;
    }
}

// Expects m_saved to be sorted by number already, because this const method does not sort it. Runs
// are appended to runs and never cleared.
void CFindFileFromLogFile::RebuildRuns(ntfs::Bytes record, long long number, bool compressed,
                                       CNTFSDataRunList& runs) const {
    if (number < 0) return;
    const auto first = std::lower_bound(m_saved.begin(), m_saved.end(), number,
                                        [](const Saved& s, long long n) { return s.number < n; });
    const auto last = std::upper_bound(first, m_saved.end(), number,
                                       [](long long n, const Saved& s) { return n < s.number; });
    if (first == last) return;
    const CNTFSFileRecord held(record);
    if (!held.IsValid()) return;
    const ntfs::Bytes rec = held.Data();
    // Saved bytes are shorter for an uncompressed file's runs than a compressed one's.
    const std::size_t least = compressed ? 24 : 10;
    for (int i = 0; i < kMaxDataPieces; ++i) {
        const ntfs::Bytes attr = CNTFSFileRecord::FindAttibute(rec, ntfs::ATTR_DATA, i);
        // A missing or too-short $DATA attribute ends the scan, while resident or named ones are
        // passed over.
        if (attr.size() < 64) break;
        if (CNTFSFileRecordAttribute::IsResident(attr) || CNTFSFileRecordAttribute::IsNamed(attr)) continue;
        const std::size_t offset = CNTFSFileRecord::GetAttributeOffset(rec, ntfs::ATTR_DATA, i);
        std::vector<const Saved*> picks;
        for (auto it = first; it != last; ++it)
            if (it->recordOffset == offset && it->data.size() > least) picks.push_back(&*it);
        // The stable sort keeps log order among pieces at the same attribute offset, so a later
        // entry overwrites an earlier one.
        std::stable_sort(picks.begin(), picks.end(), [](const Saved* a, const Saved* b) {
            return a->attributeOffset < b->attributeOffset;
        });
        // Each piece goes to its place in the attribute, unless it would pass the record.
        std::vector<std::uint8_t> patched(rec.begin(), rec.end());
        std::size_t end = 0;
        for (const Saved* s : picks) {
            const std::size_t to = offset + s->attributeOffset;
            if (to + s->data.size() > patched.size()) continue;
            std::copy(s->data.begin(), s->data.end(), patched.begin() + static_cast<std::ptrdiff_t>(to));
            // end is where the last copied piece stops, in attribute-offset order. It is not
            // always the furthest byte written.
            end = to + s->data.size();
        }
        // The patched attribute must reach more than 64 bytes past its start, and its run pairs
        // must start at or after byte 64 and inside the piece.
        if (end <= offset + 64) continue;
        const ntfs::Bytes piece = ntfs::Bytes(patched).subspan(offset, end - offset);
        const std::size_t pairs = CNTFSFileRecordAttribute::GetDataRunsOffset(piece);
        const long long vcn = CNTFSFileRecordAttribute::GetStartVCN(piece);
        if (pairs < 64 || pairs >= piece.size() || vcn < 0) continue;
        // The decoded runs are numbered from the attribute's start VCN.
        CNTFSDataRunList::FormDataRunList(piece.subspan(pairs), runs, vcn);
    }
}

// Walks the sorted pieces, keeping next as the first VCN not yet covered. A run wholly covered is
// dropped, and one partly covered is cut at its front. For example, (VCN 0, 10 clusters, LCN 100)
// followed by (VCN 5, 10, LCN 300) gives (VCN 10, 5, LCN 305).
CNTFSDataRunList CFindFileFromLogFile::MergeByVcn(CNTFSDataRunList pieces, std::uint64_t deviceClusters,
                                                 std::uint64_t clusterBytes) {
    pieces.Sort();
    CNTFSDataRunList out;
    long long next = 0;
    for (CDataRun r : pieces.Runs()) {
        // One invalid run empties the whole result.
        if (r.length <= 0 || r.vcn < 0 || r.length > kMaxLL - r.vcn) return {};
        if (r.vcn + r.length <= next) continue;
        if (r.vcn < next) {
            const long long cut = next - r.vcn;
            if (r.lcn >= 0) r.lcn += cut;
            r.vcn = next;
            r.length -= cut;
        }
        if (r.lcn >= 0 &&
            (static_cast<std::uint64_t>(r.lcn) > deviceClusters ||
             static_cast<std::uint64_t>(r.length) > deviceClusters - static_cast<std::uint64_t>(r.lcn)))
            return {};
        // A gap becomes a sparse run with LCN -1. With next at 15 and a run at VCN 20, the gap is
        // (VCN 15, 5 clusters).
        if (r.vcn > next) out.AddRun({-1, next, r.vcn - next});
        out.AddRun(r);
        next = r.vcn + r.length;
    }
    // Rejects a list whose byte length would not fit in a long long.
    if (static_cast<std::uint64_t>(next) > static_cast<std::uint64_t>(kMaxLL) / clusterBytes) return {};
    return out;
}

bool CFindFileFromLogFile::ReplaceFileRecordInfo(ntfs::Bytes record, long long number, CNTFSFileProperties& p,
                                                 long long parent,
                                                 const CExtendFileRecordInfoList* extensions) {
    const Image* match = nullptr;
    // An image with the same name and the same parent wins. Otherwise the first image with the
    // same name is used.
    for (const Image& image : m_images) {
        if (std::strcmp(image.properties->GetFileName(), p.GetFileName()) != 0) continue;
        if (image.parent == parent) {
            match = &image;
            break;
        }
        // The name alone, as the last resort.
        if (!match) match = &image;
    }
    // Without an image, only a deleted file that is not a directory goes on to rebuild its runs.
    if (!match && ((p.GetAttribute() & CNTFSFileProperties::kAttrDirectory) ||
                   !(p.GetState() & CNTFSFileProperties::kStateDeleted)))
        return false;
    if (!m_sorted) {
        // By record number, in log order within one record.
        std::stable_sort(m_saved.begin(), m_saved.end(),
                         [](const Saved& a, const Saved& b) { return a.number < b.number; });
        m_sorted = true;
    }
    const bool compressed = (p.GetAttribute() & CNTFSFileProperties::kAttrCompressed) != 0;
    CNTFSDataRunList pieces;
    RebuildRuns(record, number, compressed, pieces);
    const unsigned sector = m_device ? m_device->GetSectorSize() : 0;
    // Reads up to kMaxExtensions extension records, counting only those that read. They are read
    // without the origin offset, because their sector is taken as a device address. No reads
    // happen when no saved pieces exist.
    if (extensions && sector > 0 && !m_saved.empty()) {
        std::vector<std::uint8_t> ext(m_recordSize);
        std::size_t taken = 0;
        for (const auto& e : *extensions) {
            if (taken == kMaxExtensions) break;
            if (e.startSector < 0 ||
                static_cast<std::uint64_t>(e.startSector) > ~std::uint64_t{0} / 2 / sector ||
                !ReadBytes(static_cast<std::uint64_t>(e.startSector) * sector + e.offsetInSector, ext.data(),
                           ext.size(), false))
                continue;
            ++taken;
            RebuildRuns(ext, e.recordNumber, compressed, pieces);
        }
    }
    std::uint64_t deviceClusters = ~std::uint64_t{0};
    if (sector > 0 && m_clusterBytes > 0) {
        const auto total = static_cast<std::uint64_t>(std::max<long long>(m_device->GetTotalSectors(), 0));
        // Converts the device's sectors to clusters. For example, 1000 sectors of 512 bytes with
        // 4096-byte clusters gives 125.
        deviceClusters =
            m_clusterBytes >= sector ? total / (m_clusterBytes / sector) : total * (sector / m_clusterBytes);
    }
    const CNTFSDataRunList runs =
        m_clusterBytes > 0 ? MergeByVcn(pieces, deviceClusters, m_clusterBytes) : CNTFSDataRunList{};
    long long clusters = 0;
    Owned<IDataRunList> rebuilt(BuildNonResidentDataRunListfromNTFSDataRunList(runs, &clusters));
    if (!match) {
        if (!rebuilt) return false;
        p.SetDataRunList(rebuilt.get());
        // The size is whole clusters, so it can exceed the file's true length.
        p.SetFileSize(clusters * static_cast<long long>(m_clusterBytes));
        // The cleared record's initialized size (0) no longer describes the data.
        p.SetInitializedSize(-1);
        return true;
    }
    // The rebuilt runs are preferred, and the image's own runs are used only when nothing was
    // rebuilt. The sizes always come from the image.
    const Owned<IDataRunList> chosen(rebuilt ? std::move(rebuilt)
                                             : Owned<IDataRunList>(match->properties->GetDataRunList()));
    if (chosen) p.SetDataRunList(chosen.get());
    p.SetFileSize(match->properties->GetFileSize());
    p.SetInitializedSize(match->properties->GetInitializedSize());
    return true;
}
