/*
 * Reads HFS+ B-tree nodes through a raw file, checks their layout, and walks a tree either down
 * one path to a key or over every leaf record. The base class reads the header node once at
 * construction and keeps its node size and header record. CreateNode then reads node n at n times
 * the node size and returns a checked CHFSPlusBTNode, whose GetRecord slices records using the
 * offset table at the node's end. Search and Traverse both pass node numbers through Mark, which
 * holds each number below totalNodes and refuses one already met, so damaged child links cannot
 * loop. The subclasses supply key decoding and ordering, the static CloneRecord functions size
 * stored records by their type, and the Print functions only write log lines.
 */
#include "engine/hfsplus/HfsPlusBTree.h"

#include "engine/hfsplus/HfsPlusVolume.h"
#include "engine/utility/CatchExeception.h"

#include <algorithm>

using namespace bytes;

namespace hfsplus {

namespace {
// The node descriptor's length in bytes: record 0 starts here, and in node 0 the header record
// follows it.
constexpr std::size_t kDescriptorSize = 14;
constexpr std::uint32_t kMaxNodeSize = 32768;

// Decodes a header record from big-endian fields at fixed offsets; bytes 30 to 35 are not read.
// The caller checks that the record holds at least 106 bytes.
BTHeaderRec ReadHeaderRec(Bytes b) {
    BTHeaderRec h;
    h.treeDepth = Be16(b, 0);
    h.rootNode = Be32(b, 2);
    h.leafRecords = Be32(b, 6);
    h.firstLeafNode = Be32(b, 10);
    h.lastLeafNode = Be32(b, 14);
    h.nodeSize = Be16(b, 18);
    h.maxKeyLength = Be16(b, 20);
    h.totalNodes = Be32(b, 22);
    h.freeNodes = Be32(b, 26);
    h.btreeType = U8(b, 36);
    h.keyCompareType = U8(b, 37);
    h.attributes = Be32(b, 38);
    return h;
}
// The first `size` bytes of a record; what the record lacks stays zero.
std::vector<std::uint8_t> SizedCopy(bytes::Bytes record, std::size_t size) {
    // Example: a 40-byte record asked for 88 bytes gives its 40 bytes then 48 zeros; asked for 16,
    // it gives its first 16 bytes.
    std::vector<std::uint8_t> copy(size, 0);
    std::copy_n(record.begin(), std::min(size, record.size()), copy.begin());
    return copy;
}

} // namespace

bool CHFSPlusBTNode::IsValidNode(const unsigned char* bytes, std::size_t size) {
    // Sizes must be whole 512-byte multiples up to kMaxNodeSize, so the descriptor and the last
    // offset slot always lie inside the buffer.
    if (!bytes || size < 512 || size % 512 != 0 || size > kMaxNodeSize) return false;
    const Bytes b(bytes, size);
    const std::uint8_t kind = b[8];
    // The kind byte is signed on disk: 0xFF is a leaf (-1), and 0 to 2 are index, header and map
    // nodes. A leaf must have height 1 and the header node height 0.
    if (kind > 2 && kind != 0xFF) return false;
    if (kind == 0xFF && b[9] != 1) return false;
    if (kind == 1 && b[9] != 0) return false;
    const std::size_t records = Be16(b, 10);
    // The offset table (records + 1 entries) must leave room for the descriptor.
    if (2 * (records + 1) > size - kDescriptorSize) return false;
    // Record 0 must start right after the descriptor.
    if (Be16(b, size - 2) != kDescriptorSize) return false;
    // Offsets are checked in order from the node's end. Each must be above the one before and no
    // higher than its own slot, so records never overlap the table. The last slot checked is the
    // free-space offset after the last record.
    std::size_t previous = kDescriptorSize;
    for (std::size_t i = 1; i <= records; ++i) {
        const std::size_t at = size - 2 - 2 * i;
        const std::size_t offset = Be16(b, at);
        if (offset <= previous || offset > at) return false;
        previous = offset;
    }
    return true;
}

CHFSPlusBTNode::CHFSPlusBTNode(const unsigned char* bytes, std::size_t size) {
    if (!IsValidNode(bytes, size)) {
        m_result = MakeResult(ResultLib::HfsPlus, 1, kErrInvalid);
        return;
    }
    m_bytes.assign(bytes, bytes + size);
    const Bytes b(m_bytes);
    // This runs only after validation, so m_descriptor being set is exactly what IsValid reports.
    m_descriptor = BTNodeDescriptor{Be32(b, 0), Be32(b, 4), static_cast<std::int8_t>(b[8]), b[9], Be16(b, 10)};
}

Bytes CHFSPlusBTNode::GetRecord(std::uint16_t index) const {
    // A record ends at the offset in the slot just before its own. IsValidNode checked that offset
    // to be larger, so to - from never wraps. Example: in a 512-byte node, record 0 runs from the
    // offset stored at byte 510 to the one stored at byte 508.
    if (!m_descriptor || index >= m_descriptor->numRecords) return {};
    const std::size_t size = m_bytes.size();
    const std::size_t from = Be16(m_bytes, size - 2 - 2 * std::size_t{index});
    const std::size_t to = Be16(m_bytes, size - 4 - 2 * std::size_t{index});
    return Bytes(m_bytes).subspan(from, to - from);
}

bool CHFSPlusBTNode::IsValidCatalogThread(Bytes data) {
    // A thread is 10 fixed bytes followed by a name of Be16-at-byte-8 two-byte units. Example: a
    // 5-unit name makes 20 bytes, and any other total size is refused.
    if (data.size() < 10) return false;
    const std::uint16_t type = Be16(data, 0);
    if (type != kFolderThread && type != kFileThread) return false;
    return 2 * std::size_t{Be16(data, 8)} + 10 == data.size();
}

int CHFSPlusBTNode::TestNodeBelongToFile() const {
    // Each record's data, after its key (Be16 length plus 2 bytes), is judged by size and type. A
    // thread, an 88-byte type 1 or a 248-byte type 2 answers 4 at once. 88 bytes of type 0x20 or
    // 72 of type 0x30 give 8, and 64 bytes give 3, with the last such record deciding. A key
    // running past its record ends the scan with the answer so far.
    int answer = 0;
    for (std::uint16_t i = 0; i < GetRecordCount(); ++i) {
        const Bytes record = GetRecord(i);
        const std::size_t k = std::size_t{Be16(record, 0)} + 2;
        if (k >= m_bytes.size() || k > record.size()) return answer;
        const Bytes data = record.subspan(k);
        const std::size_t d = data.size();
        const std::uint16_t t = Be16(data, 0);
        if (IsValidCatalogThread(data)) return 4;
        if ((d == 88 && t == 1) || (d == 248 && t == 2)) return 4;
        if ((d == 88 && t == 0x20) || (d == 72 && t == 0x30)) answer = 8;
        else if (d == 64) answer = 3;
    }
    return answer;
}

CHFSPlusBTreeOptionBase::CHFSPlusBTreeOptionBase(CHFSPlusRawfile* file, std::uint32_t fileId)
    : m_file(file), m_fileId(fileId) {
    if (!file) {
        m_result = MakeResult(ResultLib::HfsPlus, 2, kErrNullArg);
        return;
    }
    // The node size is not known yet, so the first 512 bytes, which any accepted node size covers,
    // are read to find it.
    std::vector<std::uint8_t> first(512);
    if (file->Read(0, first.data(), first.size()) != first.size()) {
        m_result = HFS_ERROR(kErrShortRead);
        return;
    }
    // nodeSize sits 18 bytes into the header record, which begins after the 14-byte descriptor.
    m_nodeSize = Be16(first, kDescriptorSize + 18);
    // m_header is still empty here, so CreateNode skips its totalNodes bound for node 0; on
    // failure it has already set m_result.
    std::unique_ptr<CHFSPlusBTNode> node = CreateNode(0);
    if (!node) return;
    // Node 0 must be the header node, and its first record must hold a full 106-byte header
    // record.
    if (node->Descriptor().kind != kHeaderNode || node->GetRecord(0).size() < 106) {
        m_result = HFS_ERROR(kErrInvalid);
        return;
    }
    m_header = ReadHeaderRec(node->GetRecord(0));
    m_result = 0;
}

// Node 0 is the header node and never a root, so callers stop on 0 and answer m_result.
std::uint32_t CHFSPlusBTreeOptionBase::GetRoot() {
    if (!m_header) {
        m_result = MakeResult(ResultLib::HfsPlus, 3, kErrMissing);
        return 0;
    }
    return m_header->rootNode;
}

std::unique_ptr<CHFSPlusBTNode> CHFSPlusBTreeOptionBase::CreateNode(std::uint32_t n) {
    // The node size comes from disk; outside 512 to kMaxNodeSize, no buffer is made and nothing is
    // read.
    if (!m_file || m_nodeSize < 512 || m_nodeSize > kMaxNodeSize) {
        m_result = MakeResult(ResultLib::HfsPlus, 4, kErrInvalid);
        return nullptr;
    }
    // A totalNodes of 0 leaves n unbounded here, whereas Mark then refuses every node.
    if (m_header && m_header->totalNodes != 0 && n >= m_header->totalNodes) {
        m_result = MakeResult(ResultLib::HfsPlus, 5, kErrInvalid);
        return nullptr;
    }
    std::vector<std::uint8_t> bytes(m_nodeSize);
    // The offset is computed in 64 bits: node 200000 at 32768 bytes per node lies beyond what 32
    // bits hold.
    if (m_file->Read(std::uint64_t{n} * m_nodeSize, bytes.data(), bytes.size()) != bytes.size()) {
        m_result = MakeResult(ResultLib::HfsPlus, 6, kErrShortRead);
        return nullptr;
    }
    auto node = std::make_unique<CHFSPlusBTNode>(bytes.data(), bytes.size());
    if (!node->IsValid()) {
        m_result = node->GetLastError();
        return nullptr;
    }
    return node;
}

std::uint32_t CHFSPlusBTreeOptionBase::GetChild(const CHFSPlusBTNode& node, std::uint16_t i) {
    BTKey key;
    const Bytes record = node.GetRecord(i);
    // An index record holds the child number as 4 big-endian bytes right after the key and its
    // 2-byte length field. 0 can signal failure because node 0 is the header node, never a child.
    if (node.Descriptor().kind != kIndexNode || !KeyRead(record, key) ||
        !Has(record, std::size_t{key.keyLength} + 2, 4)) {
        m_result = MakeResult(ResultLib::HfsPlus, 7, kErrInvalid);
        return 0;
    }
    return Be32(record, std::size_t{key.keyLength} + 2);
}

bool CHFSPlusBTreeOptionBase::Mark(std::uint32_t n, std::unordered_set<std::uint32_t>& visited) const {
    // A set of the nodes met, not a map of the tree: totalNodes comes from disk.
    if (!m_header || n >= m_header->totalNodes) return false;
    return visited.insert(n).second;
}

ResultCode CHFSPlusBTreeOptionBase::Search(const BTKey& key, HFSPlusSearchResult& result,
                                           std::vector<std::uint8_t>* data) {
    // result is cleared only after the root check, so a failed GetRoot leaves the caller's value
    // in place.
    std::uint32_t n = GetRoot();
    if (n == 0) return m_result;
    result = {};
    std::unordered_set<std::uint32_t> visited;
    for (unsigned depth = 0;; ++depth) {
        // A child that points back up the path, or a path deeper than any
        // real tree, is damage: it would otherwise loop for ever.
        if (depth >= kMaxDepth || !Mark(n, visited)) return m_result = HFS_ERROR(kErrInvalid);
        std::unique_ptr<CHFSPlusBTNode> node = CreateNode(n);
        if (!node) return m_result;
        const std::uint16_t count = node->GetRecordCount();
        const std::int8_t kind = node->Descriptor().kind;
        if (kind != kIndexNode && kind != kLeafNode) return m_result = HFS_ERROR(kErrInvalid);
        // Finds the first record whose key is not below the search key; cmp keeps that comparison.
        std::uint16_t i = 0;
        int cmp = -1;
        for (; i < count; ++i) {
            BTKey k;
            if (!KeyRead(node->GetRecord(i), k)) return m_result = MakeResult(ResultLib::HfsPlus, 8, kErrInvalid);
            cmp = Compare(k, key);
            if (cmp >= 0) break;
        }
        if (kind == kLeafNode) {
            // Every key in the leaf is below the search key: the key is not present, and result
            // stays all zero.
            if (i == count) return m_result = 0;
            // found is 1 only on an exact match; otherwise index is the first larger key.
            result = {n, i, static_cast<std::uint16_t>(cmp == 0)};
            if (cmp == 0 && data) {
                // The key is read again because k above lived only inside the loop. The data
                // starts at DataOffset, which is 12 bytes for extents.
                BTKey k;
                KeyRead(node->GetRecord(i), k);
                const Bytes record = node->GetRecord(i);
                const std::size_t at = DataOffset(k);
                if (at > record.size()) return m_result = MakeResult(ResultLib::HfsPlus, 9, kErrInvalid);
                data->assign(record.begin() + static_cast<std::ptrdiff_t>(at), record.end());
            }
            return m_result = 0;
        }
        if (count == 0) return m_result = MakeResult(ResultLib::HfsPlus, 10, kErrInvalid);
        // Picks the child whose key range covers the search key. With keys 10, 20, 30: 25 stops at
        // 30 with cmp above 0 and takes 20's child, and 20 takes 20's child. 40 runs past all keys
        // and takes 30's child, while 5 stops at 10 and is refused as below every key.
        std::uint16_t pick;
        if (i == count) pick = static_cast<std::uint16_t>(count - 1);
        else if (cmp == 0) pick = i;
        else if (i == 0) return m_result = MakeResult(ResultLib::HfsPlus, 11, kErrInvalid); // below every key
        else pick = static_cast<std::uint16_t>(i - 1);
        n = GetChild(*node, pick);
        if (n == 0) return m_result;
    }
}

ResultCode CHFSPlusBTreeOptionBase::Traverse(const LeafVisitor& visit, const ContinueCheck& proceed) {
    // visited is shared by the whole tree walk and then by the leaf-chain passes, so no leaf's
    // records reach the visitor twice.
    const std::uint32_t root = GetRoot();
    if (root == 0) return m_result;
    std::unordered_set<std::uint32_t> visited;
    const ResultCode walked = TraverseNode(root, 0, visit, proceed, visited);
    // A stop is recognised from the low 32 bits of the code alone. Success, a stop or a missing
    // header ends the walk here, without the chain passes.
    if (walked == 0 || (walked & 0xffffffffu) == kErrStopped || !m_header) return walked;
    // An index node that could not be read hid its leaves from the walk: the
    // leaves are chained to each other as well, so they are reached from the
    // first leaf forwards and from the last backwards, up to a leaf that is
    // lost itself; each leaf is visited once.
    std::unordered_set<std::uint32_t> chained;
    // chained is shared by both passes, so the backwards pass ends at the first leaf the forwards
    // pass already reached. Mark's totalNodes bound also ends a chain of bad links, and the answer
    // stays walked whatever the passes find.
    for (const bool forwards : {true, false}) {
        for (std::uint32_t n = forwards ? m_header->firstLeafNode : m_header->lastLeafNode;
             n != 0 && Mark(n, chained);) {
            if (proceed && !proceed()) return MakeResult(ResultLib::HfsPlus, 17, kErrStopped);
            std::unique_ptr<CHFSPlusBTNode> node = CreateNode(n);
            if (!node || node->Descriptor().kind != kLeafNode) break;
            // Leaves already seen in the tree walk are skipped but still followed along the chain.
            if (visited.insert(n).second) {
                bool more = true;
                VisitLeaf(*node, visit, proceed, more);
                // The visitor asked to stop, yet the failure the tree walk met is still answered.
                if (!more) return walked;
            }
            n = forwards ? node->Descriptor().fLink : node->Descriptor().bLink;
        }
    }
    return walked;
}

ResultCode CHFSPlusBTreeOptionBase::TraverseNode(std::uint32_t n, unsigned depth, const LeafVisitor& visit,
                                                 const ContinueCheck& proceed,
                                                 std::unordered_set<std::uint32_t>& visited) {
    // proceed is asked once per node here, and again before each child and each record.
    if (proceed && !proceed()) return MakeResult(ResultLib::HfsPlus, 12, kErrStopped);
    // Every node is visited once: a child pointing at itself or an ancestor
    // ends this branch as damage.
    if (depth >= kMaxDepth || !Mark(n, visited)) return HFS_ERROR(kErrInvalid);
    std::unique_ptr<CHFSPlusBTNode> node = CreateNode(n);
    if (!node) return m_result;
    const std::uint16_t count = node->GetRecordCount();
    switch (node->Descriptor().kind) {
    case kIndexNode: {
        // A child that cannot be read or is damaged costs its own branch: the
        // walk goes on with its siblings and answers the first such failure.
        ResultCode failed = 0;
        for (std::uint16_t i = 0; i < count; ++i) {
            if (proceed && !proceed()) return MakeResult(ResultLib::HfsPlus, 13, kErrStopped);
            const std::uint32_t child = GetChild(*node, i);
            // A child number that cannot be read ends this node's walk at once with GetChild's
            // error, unlike a failed child, whose siblings are still walked.
            if (child == 0) return m_result;
            const ResultCode rc = TraverseNode(child, depth + 1, visit, proceed, visited);
            // A stop leaves every level at once rather than being held like a failure.
            if ((rc & 0xffffffffu) == kErrStopped) return rc;
            if (rc && !failed) failed = rc;
        }
        return failed;
    }
    case kLeafNode: {
        bool more = true;
        return VisitLeaf(*node, visit, proceed, more);
    }
    default: return HFS_ERROR(kErrInvalid);
    }
}

// Each record's data starts at DataOffset, so the visitor gets only the bytes after the key. A key
// that cannot be read, or a data offset past the record, stops the leaf with the error also stored
// in m_result.
ResultCode CHFSPlusBTreeOptionBase::VisitLeaf(const CHFSPlusBTNode& node, const LeafVisitor& visit,
                                              const ContinueCheck& proceed, bool& more) {
    for (std::uint16_t i = 0; i < node.GetRecordCount(); ++i) {
        if (proceed && !proceed()) return MakeResult(ResultLib::HfsPlus, 14, kErrStopped);
        const Bytes record = node.GetRecord(i);
        BTKey key;
        if (!KeyRead(record, key)) return m_result = MakeResult(ResultLib::HfsPlus, 15, kErrInvalid);
        const std::size_t at = DataOffset(key);
        if (at > record.size()) return m_result = MakeResult(ResultLib::HfsPlus, 16, kErrInvalid);
        if (!visit(key, record.subspan(at))) {
            more = false;
            return 0;
        }
    }
    return 0;
}

// ---- diagnostic lines ------------------------------------------------------

void CHFSPlusBTreeOptionBase::KeyPrint(const BTKey& key) const {
    CatchExeception::WriteLog("key length %u fork %u file %u start %u\n", unsigned{key.keyLength},
                              unsigned{key.forkType}, static_cast<unsigned>(key.parentID),
                              static_cast<unsigned>(key.startBlock));
}

void CHFSPlusBTreeOptionBase::DataPrint(bytes::Bytes record) const {
    CatchExeception::WriteLog("record of %zu bytes\n", record.size());
}

void CHFSPlusCatalog::PrintKey(const BTKey& key) {
    CatchExeception::WriteLog("key length %u parent %u name %s\n", unsigned{key.keyLength},
                              static_cast<unsigned>(key.parentID), CatalogNameToUtf8(key.name).c_str());
}

void CHFSPlusCatalog::PrintData(bytes::Bytes record) {
    HFSPlusCatalogRecord r;
    // A record that does not parse still gets a line giving its size.
    if (!ReadCatalogRecord(record, r)) {
        CatchExeception::WriteLog("catalog record of %zu bytes, unreadable\n", record.size());
        return;
    }
    CatchExeception::WriteLog("catalog record type %d id %u\n", int{r.recordType}, static_cast<unsigned>(r.id));
}

void CHFSPlusAttribute::PrintKey(const BTKey& key) {
    CatchExeception::WriteLog("key length %u file %u start %u name %s\n", unsigned{key.keyLength},
                              static_cast<unsigned>(key.parentID), static_cast<unsigned>(key.startBlock),
                              CatalogNameToUtf8(key.name).c_str());
}

void CHFSPlusAttribute::PrintData(bytes::Bytes record) {
    HFSPlusAttrRecord r;
    if (!ReadAttributeRecord(record, r)) {
        CatchExeception::WriteLog("attribute record of %zu bytes, unreadable\n", record.size());
        return;
    }
    CatchExeception::WriteLog("attribute record type %u, %zu bytes of data\n", static_cast<unsigned>(r.recordType),
                              r.data.size());
}

std::vector<std::uint8_t> CHFSPlusCatalog::CloneRecord(bytes::Bytes record) {
    // Type 1 gets 88 bytes, type 2 gets 248, and types 3 and 4 get 520, zero-padded past what is
    // stored. A record under 2 bytes or of any other type gives an empty copy.
    if (!bytes::Has(record, 0, 2)) return {};
    switch (bytes::Be16(record, 0)) {
    case 1: return SizedCopy(record, 88);
    case 2: return SizedCopy(record, 248);
    case 3:
    case 4: return SizedCopy(record, 520);
    default: return {};
    }
}

std::vector<std::uint8_t> CHFSPlusExtents::CloneRecord(bytes::Bytes record) {
    // A non-empty record always gives 64 bytes, cut or zero-padded.
    return record.empty() ? std::vector<std::uint8_t>{} : SizedCopy(record, 64);
}

std::vector<std::uint8_t> CHFSPlusAttribute::CloneRecord(bytes::Bytes record) {
    if (!bytes::Has(record, 0, 4)) return {};
    // The type is the first four big-endian bytes; a record under 4 bytes gives an empty copy.
    switch (bytes::Be32(record, 0)) {
    case 0x10: {
        // The stated size may be anything: the copy never passes the record.
        const std::uint64_t want = 16 + std::uint64_t{bytes::Be32(record, 12)};
        // The cap is the record's own size, but at least 16, so a short record still yields the
        // 16-byte fixed part zero-padded. Example: a 40-byte record stating 100 bytes wants 116
        // and gets 40, while a 10-byte record gets 16.
        return SizedCopy(record, static_cast<std::size_t>(std::min<std::uint64_t>(want, std::max<std::size_t>(record.size(), 16))));
    }
    case 0x20: return SizedCopy(record, 88);
    case 0x30: return SizedCopy(record, 72);
    default: return {};
    }
}

} // namespace hfsplus
