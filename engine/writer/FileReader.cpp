/*
 * Reads a found file's bytes from the storage device by walking its run list: each run maps a
 * stretch of the file onto clusters, and clusters become device sectors through the partition's
 * sectors per cluster and cluster origin. Open takes its geometry from the partition and a private
 * copy of the node's runs. Read walks that copy's cursor, while Spans and DeviceSectors each walk
 * a clone of it. Spans caches a map of the file into data, holes and missing bytes, which SpanAt
 * searches. Resident files skip the runs and come from the node or the resident reader.
 */
#include "engine/writer/FileReader.h"

#include "engine/common/FileNode.h"
#include "engine/include/FactoryRegistry.h"
#include "engine/include/Owned.h"
#include "engine/include/SearchedPartitionInfo.h"
#include "engine/include/StorageDevice.h"
#include "engine/writer/WriterLog.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {
// Larger clusters than this exist on no supported file system; a record that
// claims one is damaged.
constexpr std::int64_t kMaxClusterSize = std::int64_t{1} << 30;
} // namespace

// Clones the run list rather than sharing it, so the copy walks its own cursor; the cached spans
// are copied as they stand.
CFileReader::CFileReader(const CFileReader& other)
    : IFileReader(other), m_runs(other.m_runs ? other.m_runs->Clone() : nullptr), m_device(other.m_device),
      m_node(other.m_node), m_clusterSize(other.m_clusterSize),
      m_sectorsPerCluster(other.m_sectorsPerCluster), m_dataSize(other.m_dataSize),
      m_clusterOrigin(other.m_clusterOrigin), m_initializedSize(other.m_initializedSize), m_spans(other.m_spans) {}

// Answers 1 when the node can be read and 0 otherwise; every check comes before any member is set,
// so a failed Open leaves the reader as it was.
int CFileReader::Open(IStorageDevice* device, CFileNode* node, CSearchedPartitionInfo* partition) {
    if (!device || !node || !partition) {
        WriterLogSite("Open", 38);
        return 0;
    }
    // Cluster size in bytes: 8 sectors per cluster of 512 bytes gives 4096. The factors are
    // widened to 64 bits before the product, so a damaged record cannot overflow int.
    const std::int64_t clusterSize =
        static_cast<std::int64_t>(partition->m_sectorsPerCluster) * partition->GetSectorSize();
    if (clusterSize <= 0 || clusterSize > kMaxClusterSize) {
        WriterLogSite("Open", 54);
        return 0;
    }
    const long long dataSize = node->GetFileSize();
    // A file of 0 bytes has nothing to read and is refused here.
    if (dataSize <= 0) {
        WriterLogSite("Open", 59);
        return 0;
    }
    IDataRunList* runs = node->GetDataRunList();
    if (!runs) {
        WriterLogSite("Open", 65);
        return 0;
    }
    // Our own copy: the node's list has one cursor, and a preview may read
    // the same node while a recovery does.
    Owned<IDataRunList> copy(runs->Clone());
    if (!copy) {
        WriterLogSite("Open", 65);
        return 0;
    }
    m_runs = std::move(copy);
    m_device = device;
    m_node = node;
    m_clusterSize = clusterSize;
    m_sectorsPerCluster = partition->m_sectorsPerCluster;
    m_dataSize = dataSize;
    m_clusterOrigin = partition->m_clusterOrigin;
    // Clamped into [0, dataSize]: a record claiming more initialized bytes than the file holds
    // reads the whole file from runs, and a negative one reads as all zeros.
    m_initializedSize = std::clamp<long long>(node->GetInitializedSize(), 0, dataSize);
    // Drops any span map from an earlier node, so Spans rebuilds it for this one.
    m_spans.clear();
    return 1;
}

// Keeps the run list, but with no node GetDataSize and IsCompressFile answer 0, and with no device
// Read fails.
void CFileReader::Close() {
    m_node = nullptr;
    m_device = nullptr;
}

IFileReader* CFileReader::Clone() {
    return new CFileReader(*this);
}

long long CFileReader::GetDataSize() const {
    return m_node ? m_dataSize : 0;
}

int CFileReader::IsCompressFile() {
    return m_node ? m_node->IsCompressed() : 0;
}

unsigned CFileReader::ReadData(long long offset, char* buffer, unsigned size, int* error) {
    int read = 0;
    // Sizes above INT_MAX are cut to INT_MAX, since Read counts in int; a failed Read answers 0
    // bytes.
    const int length = size > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    if (!Read(offset, reinterpret_cast<unsigned char*>(buffer), length, read, error)) return 0;
    return static_cast<unsigned>(read);
}

bool CFileReader::Read(long long offset, unsigned char* buffer, int length, int& read, int* error) {
    read = 0;
    if (!buffer || length < 0 || offset < 0) return false;
    if (offset >= m_dataSize) {
        WriterLogSite("Read", 93);
        return false;
    }
    // wanted never passes the file's end: 100 bytes asked at offset dataSize − 40 give 40.
    const long long wanted = std::min<long long>(length, m_dataSize - offset);
    if (!m_runs) {
        WriterLogSite("Read", 106);
        return false;
    }
    if (m_runs->IsResident()) return ReadResidentData(offset, buffer, static_cast<int>(wanted), read);
    if (!m_device || m_clusterSize <= 0) return false;

    unsigned sectorSize = m_device->GetSectorSize();
    if (sectorSize == 0) sectorSize = 512;

    // Past the initialized size the file holds zeros, whatever its clusters hold.
    const long long fromRuns = std::clamp<long long>(m_initializedSize - offset, 0, wanted);
    // Only the first fromRuns bytes come from the runs. With initialized size 6000, offset 5000
    // and wanted 4096, 1000 come from runs and 3096 are zeros added after the loop.
    long long remaining = fromRuns;
    long long runStart = 0; // file offset of the current run
    long long pos = offset;
    // Restarts the list's cursor on each call, adding each run's byte length to runStart until it
    // reaches the run holding pos.
    for (DataRun* run = m_runs->GetFirst(); run && remaining > 0; run = m_runs->GetNext()) {
        // Runs of no clusters cover no bytes and leave runStart where it is.
        if (run->length <= 0) continue;
        long long runBytes = 0, runEnd = 0;
        // Runs come from disk: an overflowing run ends the file here.
        if (__builtin_mul_overflow(run->length, m_clusterSize, &runBytes) ||
            __builtin_add_overflow(runStart, runBytes, &runEnd))
            break;
        if (pos < runEnd) {
            const long long rel = pos - runStart;
            const long long n = std::min(runEnd - pos, remaining);
            if (run->start < 0) {
                // Sparse: the file has no clusters here.
                std::memset(buffer, 0, static_cast<size_t>(n));
            } else {
                // The run's first device sector is its start cluster times sectors per cluster
                // plus the cluster origin: cluster 10 with 8 sectors and origin 2048 gives sector
                // 2128.
                long long first = 0;
                const bool bad =
                    __builtin_mul_overflow(run->start, static_cast<long long>(m_sectorsPerCluster), &first) ||
                    __builtin_add_overflow(first, m_clusterOrigin, &first);
                // A failed sector read fails the whole call and sets *error to −1; bytes already
                // copied stay in the buffer, but the call answers false.
                if (bad || !ReadRunBytes(first, rel, buffer, n, sectorSize)) {
                    WriterLogSite("Read", 187);
                    if (error) *error = -1;
                    return false;
                }
            }
            read += static_cast<int>(n);
            buffer += n;
            remaining -= n;
            pos += n;
        }
        runStart = runEnd;
    }
    // The zero tail past the initialized size is added only when the runs covered every byte
    // before it. When the runs end early, read comes back short of wanted and the call still
    // answers true.
    if (remaining == 0 && wanted > fromRuns) {
        std::memset(buffer, 0, static_cast<size_t>(wanted - fromRuns));
        read += static_cast<int>(wanted - fromRuns);
    }
    return true;
}

// Computed once and cached until Open clears it. Each entry is a kind and the exclusive file
// offset where it ends, so the entries follow in order from offset 0.
const std::vector<std::pair<SpanKind, long long>>& CFileReader::Spans() {
    if (!m_spans.empty() || !m_runs) return m_spans;
    // Extends the last entry when the kind repeats, so neighbouring runs of one kind form one
    // span.
    auto add = [this](SpanKind kind, long long end) {
        if (!m_spans.empty() && m_spans.back().first == kind)
            m_spans.back().second = end;
        else
            m_spans.emplace_back(kind, end);
    };
    // Resident data, or a reader with no device, is treated as data throughout.
    if (m_runs->IsResident() || !m_device || m_clusterSize <= 0) {
        add(SpanKind::Data, m_dataSize);
        return m_spans;
    }
    unsigned sectorSize = m_device->GetSectorSize();
    if (sectorSize == 0) sectorSize = 512;
    // Bytes at or past the device's end can never be read.
    long long deviceBytes = 0;
    // Device size in bytes, capped at LLONG_MAX when sectors times sector size would overflow.
    if (__builtin_mul_overflow(static_cast<long long>(std::min<unsigned long long>(m_device->GetTotalSectors(), LLONG_MAX)),
                               static_cast<long long>(sectorSize), &deviceBytes))
        deviceBytes = LLONG_MAX;
    long long runStart = 0;
    Owned<IDataRunList> runs(m_runs->Clone());
    // Works on a clone so Read's cursor is untouched, and stops at the initialized size; the bytes
    // past it become a hole at the end.
    for (DataRun* run = runs ? runs->GetFirst() : nullptr; run && runStart < m_initializedSize; run = runs->GetNext()) {
        if (run->length <= 0) continue;
        long long runBytes = 0, runEnd = 0, first = 0, at = 0;
        if (__builtin_mul_overflow(run->length, m_clusterSize, &runBytes) ||
            __builtin_add_overflow(runStart, runBytes, &runEnd))
            break;
        // Runs are trimmed to the initialized size, so no span claims bytes past it.
        runEnd = std::min<long long>(runEnd, m_initializedSize);
        if (run->start < 0) {
            add(SpanKind::Hole, runEnd);
        } else if (__builtin_mul_overflow(run->start, static_cast<long long>(m_sectorsPerCluster), &first) ||
                   __builtin_add_overflow(first, m_clusterOrigin, &first) || first < 0 ||
                   __builtin_mul_overflow(first, static_cast<long long>(sectorSize), &at) || at >= deviceBytes) {
            // A start that overflows, lies before the device or lies at or past its end has no
            // readable bytes.
            add(SpanKind::Missing, runEnd);
        } else {
            // A run that crosses the device's end is data up to it.
            const long long readable = deviceBytes - at;
            // A run of 8192 bytes starting 4096 bytes before the device's end gives Data for its
            // first 4096 bytes and Missing for the rest.
            if (runEnd - runStart > readable) {
                add(SpanKind::Data, runStart + readable);
                add(SpanKind::Missing, runEnd);
            } else {
                add(SpanKind::Data, runEnd);
            }
        }
        runStart = runEnd;
    }
    // Runs that end early leave nothing; the initialized size on, zeros.
    if (runStart < m_initializedSize) add(SpanKind::Missing, m_initializedSize);
    if (m_initializedSize < m_dataSize) add(SpanKind::Hole, m_dataSize);
    return m_spans;
}

// Lists the device sector ranges [first, end) that hold the file's initialized bytes, in run
// order. A range that starts where the one before ends is merged into it. With pastEnd the
// device's size is ignored and ranges are kept whole; otherwise a range is cut at the device's
// last sector, and runs that start past it are left out.
std::vector<std::pair<long long, long long>> CFileReader::DeviceSectors(bool pastEnd) {
    std::vector<std::pair<long long, long long>> sectors;
    if (!m_runs || m_runs->IsResident() || !m_device || m_clusterSize <= 0 || m_sectorsPerCluster == 0)
        return sectors;
    unsigned sectorSize = m_device->GetSectorSize();
    if (sectorSize == 0) sectorSize = 512;
    const auto total =
        pastEnd ? LLONG_MAX : static_cast<long long>(std::min<unsigned long long>(m_device->GetTotalSectors(), LLONG_MAX));
    long long runStart = 0;
    Owned<IDataRunList> runs(m_runs->Clone());
    for (DataRun* run = runs ? runs->GetFirst() : nullptr; run && runStart < m_initializedSize; run = runs->GetNext()) {
        if (run->length <= 0) continue;
        long long runBytes = 0, runEnd = 0, first = 0;
        if (__builtin_mul_overflow(run->length, m_clusterSize, &runBytes) ||
            __builtin_add_overflow(runStart, runBytes, &runEnd))
            break;
        runEnd = std::min<long long>(runEnd, m_initializedSize);
        if (run->start >= 0 && !__builtin_mul_overflow(run->start, static_cast<long long>(m_sectorsPerCluster), &first) &&
            !__builtin_add_overflow(first, m_clusterOrigin, &first) && first >= 0 && first < total) {
            // Sectors are counted rounding up: a run trimmed to 1000 bytes on 512-byte sectors
            // takes 2.
            const long long count = (runEnd - runStart + sectorSize - 1) / sectorSize;
            const long long end = count > total - first ? total : first + count;
            if (!sectors.empty() && sectors.back().second == first)
                sectors.back().second = end;
            else
                sectors.emplace_back(first, end);
        }
        runStart = runEnd;
    }
    return sectors;
}

// Finds the first span ending after offset, which holds it since ends are exclusive. With spans
// {Data, 4096} and {Hole, 8192}, offset 4096 gives Hole up to 8192. Past every span it answers
// Missing up to dataSize, or up to offset + 1 when offset is at or past dataSize, so the end
// always lies beyond offset.
DataSpan CFileReader::SpanAt(long long offset) {
    const auto& spans = Spans();
    const auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                                     [](long long o, const std::pair<SpanKind, long long>& s) { return o < s.second; });
    if (it == spans.end()) return {SpanKind::Missing, std::max<long long>(m_dataSize, offset + 1)};
    return {it->first, it->second};
}

// Reads n bytes starting rel bytes into a run whose first sector is firstSector. Only a partial
// first or last sector goes through a one-sector buffer; whole sectors are read straight into the
// caller's buffer with one call. For rel 5000 on 512-byte sectors, it starts 9 sectors in and
// skips 392 bytes of that sector.
bool CFileReader::ReadRunBytes(long long firstSector, long long rel, unsigned char* buffer, long long n,
                               unsigned sectorSize) {
    long long sector = 0;
    // Overflow or a negative start fails before any read.
    if (firstSector < 0 || __builtin_add_overflow(firstSector, rel / sectorSize, &sector)) return false;
    const long long skip = rel % sectorSize;
    std::vector<unsigned char> edge;
    // A partial first sector.
    if (skip != 0) {
        edge.resize(sectorSize);
        if (!m_device->ReadSector(edge.data(), sector, 1)) return false;
        const long long take = std::min<long long>(sectorSize - skip, n);
        std::memcpy(buffer, edge.data() + skip, static_cast<size_t>(take));
        buffer += take;
        n -= take;
        ++sector;
    }
    // Whole sectors straight into the caller's buffer.
    if (n >= sectorSize) {
        const long long count = n / sectorSize;
        if (!m_device->ReadSector(buffer, sector, count)) return false;
        buffer += count * sectorSize;
        n -= count * sectorSize;
        sector += count;
    }
    // A partial last sector.
    if (n > 0) {
        edge.resize(sectorSize);
        if (!m_device->ReadSector(edge.data(), sector, 1)) return false;
        std::memcpy(buffer, edge.data(), static_cast<size_t>(n));
    }
    return true;
}

// Takes the node's held bytes first; a node that answers true with 0 bytes fails without trying
// the resident reader. Otherwise it falls back to the resident reader when HasResidentReader
// answers true. Either count is capped at length.
bool CFileReader::ReadResidentData(long long offset, unsigned char* buffer, int length, int& read) {
    unsigned held = 0;
    if (m_node && m_node->ReadHeldData(offset, reinterpret_cast<char*>(buffer), static_cast<unsigned>(length), held)) {
        if (held == 0) return false;
        read = static_cast<int>(std::min<unsigned>(held, static_cast<unsigned>(length)));
        return true;
    }
    if (!HasResidentReader() || !m_node) return false;
    const unsigned got = ::ReadResidentData(m_device, m_node, offset, reinterpret_cast<char*>(buffer),
                                            static_cast<unsigned>(length));
    if (got == 0) return false;
    read = static_cast<int>(std::min<unsigned>(got, static_cast<unsigned>(length)));
    return true;
}
