/*
 * Parses master file table FILE records held as byte spans: checks the header, applies and reverts
 * the update-sequence fix-up, walks the attribute list, reads fields of single attributes and
 * recognises metafile records. The ntfs functions do the update-sequence and walk arithmetic, the
 * CNTFSFileRecord statics build on them, and the attribute readers check each attribute the walk
 * yields. A CNTFSFileRecord validates the caller's bytes on a stack copy, then keeps its own
 * fixed-up copy. Record spans are cut to at most 4096 bytes before use.
 */
#include "engine/ntfs/NtfsFileRecord.h"

#include "engine/common/TextConvert.h"
#include "engine/ntfs/NtfsDataRuns.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace bytes;
using ntfs::Bytes;
using ntfs::MutableBytes;

namespace ntfs {

namespace {

// True when `sectors` whole sectors lie in the span and the array (the sequence word plus one
// saved word per sector) ends inside it: size 1024, usaOffset 48, sectors 2 needs 48 + 6 <= 1024.
// Each update-sequence routine checks this first, so none reaches past the span.
bool UpdateSequenceFits(std::size_t size, unsigned usaOffset, unsigned sectors) {
    return sectors <= size / 512 && usaOffset + 2u * (sectors + 1) <= size;
}

// The record's bytes: at most the largest record.
Bytes RecordBytes(Bytes b) {
    return b.first(std::min(b.size(), kMaxRecordSize));
}

// The FILE record's sectors that take part in its update sequence: count - 1,
// as far as the bytes given reach.
unsigned FileRecordSectors(Bytes rec) {
    const unsigned count = Le16(rec, 6);
    // The count at offset 6 includes the sequence word, so a count of 3 covers 2 sectors, cut to 1
    // for a 512-byte span; a count below 2 gives 0 sectors, which every check passes trivially.
    return count < 2 ? 0 : std::min<unsigned>(count - 1, static_cast<unsigned>(rec.size() / 512));
}

} // namespace

bool UpdateSequenceMatches(Bytes rec, unsigned usaOffset, unsigned sectors) {
    if (!UpdateSequenceFits(rec.size(), usaOffset, sectors)) return false;
    const std::uint16_t seq = Le16(rec, usaOffset);
    for (unsigned k = 0; k < sectors; ++k)
        if (Le16(rec, 512 * k + 510) != seq) return false;
    return true;
}

void ApplyUpdateSequence(MutableBytes rec, unsigned usaOffset, unsigned sectors) {
    if (!UpdateSequenceFits(rec.size(), usaOffset, sectors)) return;
    // Copies saved word k+1 over the last two bytes of sector k; the array is not changed, so a
    // second call writes the same words again.
    for (unsigned k = 0; k < sectors; ++k) {
        rec[512 * k + 510] = rec[usaOffset + 2 * (k + 1)];
        rec[512 * k + 511] = rec[usaOffset + 2 * (k + 1) + 1];
    }
}

void UndoUpdateSequence(MutableBytes rec, unsigned usaOffset, unsigned sectors) {
    if (!UpdateSequenceFits(rec.size(), usaOffset, sectors)) return;
    for (unsigned k = 0; k < sectors; ++k) {
        // Each real end word is saved into the array before the sequence number overwrites it; in
        // the other order the real bytes would be lost.
        rec[usaOffset + 2 * (k + 1)] = rec[512 * k + 510];
        rec[usaOffset + 2 * (k + 1) + 1] = rec[512 * k + 511];
        rec[512 * k + 510] = rec[usaOffset];
        rec[512 * k + 511] = rec[usaOffset + 1];
    }
}

bool WalkAttributes(Bytes b, const std::function<bool(std::size_t, Bytes)>& fn) {
    const Bytes rec = RecordBytes(b);
    // Too short for the first-attribute offset (20) and used size (24): nothing is visited and the
    // walk counts as whole.
    if (rec.size() < 24 + 8) return true;
    const std::size_t used = Le32(rec, 24);
    // The used size bounds the walk only when above 8 and within the bytes. The 8 keeps each
    // attribute's type and length readable: used 416 gives end 408.
    const std::size_t end = (used > 8 && used <= rec.size() ? used : rec.size()) - 8;
    std::size_t off = Le16(rec, 20);
    while (off < end) {
        if (Le32(rec, off) == kAttributeEnd) return true;
        const std::size_t length = Le32(rec, off + 4);
        if (length == 0) return true;
        // A zero length above ends the list normally, but a length under a header's 16 bytes or
        // past the record fails the walk.
        if (length < 16 || length > rec.size() - off) return false;
        // A false answer from fn stops the walk yet still reports it as whole.
        if (!fn(off, rec.subspan(off, length))) return true;
        off += length;
    }
    return true;
}

} // namespace ntfs

bool CNTFSFileRecordHeader::IsValid(Bytes b) {
    if (b.empty() || b.size() % 512 != 0) return false;
    if (Le32(b, 0) != 0x454C4946) return false;
    const unsigned count = Le16(b, 6), allocated = Le32(b, 28), usa = Le16(b, 4);
    if (count < 1 || count > 16) return false;
    // Allocated size 0, 1024, 2048, 3072 or 4096, and the count must fit it: 1024 allows a count
    // up to 3, 0 only a count of 1. The span size is not compared with it.
    if (allocated > 4096 || allocated % 1024 != 0) return false;
    if (count - 1 > allocated / 512) return false;
    return usa >= 42 && usa <= 256;
}

bool CNTFSFileRecord::IsValidUpdateSequence(Bytes b) {
    const Bytes rec = ntfs::RecordBytes(b);
    return ntfs::UpdateSequenceMatches(rec, Le16(rec, 4), ntfs::FileRecordSectors(rec));
}

bool CNTFSFileRecord::UnfixupFileRecord(MutableBytes b) {
    const MutableBytes rec = b.first(std::min(b.size(), ntfs::kMaxRecordSize));
    if (!IsValidUpdateSequence(rec)) return false;
    ntfs::ApplyUpdateSequence(rec, Le16(rec, 4), ntfs::FileRecordSectors(rec));
    return true;
}

void CNTFSFileRecord::FixupFileRecord(MutableBytes b) {
    const MutableBytes rec = b.first(std::min(b.size(), ntfs::kMaxRecordSize));
    // Restores the on-disk form unchecked, taking the words now at the sector ends as the real
    // ones, so it suits only bytes UnfixupFileRecord accepted.
    ntfs::UndoUpdateSequence(rec, Le16(rec, 4), ntfs::FileRecordSectors(rec));
}

bool CNTFSFileRecord::KeepReadableAttributes(MutableBytes b, std::uint32_t lost) {
    // Only whole 512-byte pieces count, so bit k of `lost` lines up with piece k; at most 8
    // pieces.
    const MutableBytes rec = b.first(std::min(b.size() / 512 * 512, ntfs::kMaxRecordSize));
    if ((lost & 1u) != 0 || !CNTFSFileRecordHeader::IsValid(rec)) return false;
    const unsigned pieces = static_cast<unsigned>(rec.size() / 512);
    const unsigned usa = Le16(rec, 4);
    const unsigned sectors = ntfs::FileRecordSectors(rec);
    if (!ntfs::UpdateSequenceFits(rec.size(), usa, sectors)) return false;
    const std::uint16_t seq = Le16(rec, usa);
    // Pieces are fixed up in place one by one, so a mismatch part way returns false with earlier
    // pieces already changed.
    for (unsigned k = 0; k < sectors; ++k) {
        std::uint8_t* end = rec.data() + 512 * k + 510;
        if ((lost >> k) & 1u) {
            // Never taken for the sequence number: the record is not fixed up again.
            end[0] = static_cast<std::uint8_t>(~seq);
            end[1] = static_cast<std::uint8_t>(~seq >> 8);
            continue;
        }
        if (Le16(rec, 512 * k + 510) != seq) return false;
        end[0] = rec[usa + 2 * (k + 1)];
        end[1] = rec[usa + 2 * (k + 1) + 1];
    }
    // Whether any lost piece overlaps bytes [from, to): from 1000 to 1030 tests pieces 1 and 2.
    const auto meetsLost = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from / 512; k < pieces && k * 512 < to; ++k)
            if ((lost >> k) & 1u) return true;
        return false;
    };
    const std::size_t used = Le32(rec, 24);
    const std::size_t end = (used > 8 && used <= rec.size() ? used : rec.size()) - 8;
    std::size_t off = Le16(rec, 20);
    // A file whose unnamed $DATA is not wholly read is not listed: with its
    // data attribute cut it would be taken for an empty file.
    const bool folder = (Le16(rec, 22) & 2) != 0;
    bool dataKept = false;
    while (off < end) {
        // A header touching a lost piece has no trustworthy type or length, so it is treated as
        // length 0 and cut.
        const bool headLost = meetsLost(off, off + 8);
        if (!headLost && Le32(rec, off) == ntfs::kAttributeEnd) break;
        const std::size_t length = headLost ? 0 : Le32(rec, off + 4);
        // A resident unnamed $DATA whose header reads keeps its size: its value
        // is never taken from here but read again from the device, where the
        // lost sector fails the file rather than giving it other bytes.
        const bool residentData = length >= 24 && !meetsLost(off, off + 24) && length <= rec.size() - off &&
                                  Le32(rec, off) == ntfs::ATTR_DATA && rec[off + 8] == 0 && rec[off + 9] == 0;
        if (length == 0 || length > rec.size() - off || (!residentData && meetsLost(off, off + length))) {
            // Folders are always cut here; a file only when an unnamed $DATA came before the cut.
            if (!folder && !dataKept) return false;
            if (off + 4 <= rec.size()) {
                // Writes the end marker at the cut and sets the used size to just past it, so
                // later walks stop there: a cut at 336 gives used size 344.
                std::fill_n(rec.begin() + static_cast<std::ptrdiff_t>(off), 4, std::uint8_t{0xFF});
                if (off + 8 <= rec.size()) {
                    const auto cut = static_cast<std::uint32_t>(off + 8);
                    for (unsigned i = 0; i < 4; ++i) rec[24 + i] = static_cast<std::uint8_t>(cut >> (8 * i));
                }
            }
            break;
        }
        // Any unnamed $DATA passed uncut, resident or not, lets a later cut keep the file.
        if (Le32(rec, off) == ntfs::ATTR_DATA && length >= 16 && rec[off + 9] == 0) dataKept = true;
        off += length;
    }
    return true;
}

bool CNTFSFileRecord::CheckAttibutes(Bytes b) {
    const Bytes rec = ntfs::RecordBytes(b);
    bool sound = true;
    // Each attribute is checked against the rest of the record, which the attribute check cuts to
    // its own length. A failure stops the walk through the callback, which the walk still reports
    // as whole, so both results are needed.
    const bool whole = ntfs::WalkAttributes(rec, [&](std::size_t off, Bytes) {
        const Bytes rest = rec.subspan(off);
        sound = CNTFSFileRecordAttribute::IsValid(rest) &&
                (CNTFSFileRecordAttribute::GetType(rest) != ntfs::ATTR_FILE_NAME ||
                 CNTFSFileRecordFileNameAttribute::IsValid(rest));
        return sound;
    });
    return whole && sound;
}

bool CNTFSFileRecord::IsValid(Bytes b) {
    if (b.size() < 1024) return false;
    const Bytes src = b.first(std::min(b.size() / 512 * 512, ntfs::kMaxRecordSize));
    if (!CNTFSFileRecordHeader::IsValid(src)) return false;
    // A stack copy keeps the caller's bytes as given; the fix-up result is ignored, so a
    // mismatched sequence leaves the attributes checked raw.
    std::array<std::uint8_t, ntfs::kMaxRecordSize> copy;
    std::copy(src.begin(), src.end(), copy.begin());
    const MutableBytes rec(copy.data(), src.size());
    UnfixupFileRecord(rec);
    return CheckAttibutes(rec);
}

CNTFSFileRecord::CNTFSFileRecord(Bytes b) {
    if (!IsValid(b)) return;
    const Bytes src = b.first(std::min(b.size() / 512 * 512, ntfs::kMaxRecordSize));
    m_rec.assign(src.begin(), src.end());
    // False when the sequence did not match and the raw bytes are kept.
    m_fixed = UnfixupFileRecord(m_rec);
}

Bytes CNTFSFileRecord::FindAttibute(Bytes b, std::uint32_t type, int index) {
    Bytes found;
    ntfs::WalkAttributes(b, [&](std::size_t, Bytes attr) {
        // index counts down only on matching types, so index 1 gives the second of that type; a
        // negative index finds nothing. The walk stops once something is found.
        if (CNTFSFileRecordAttribute::GetType(attr) == type && index-- == 0) found = attr;
        return found.empty();
    });
    return found;
}

std::uint32_t CNTFSFileRecord::GetAttributeOffset(Bytes b, std::uint32_t type, int index) {
    // Offsets count from the record start, below 4096; 0xFFFFFFFF means none.
    std::uint32_t found = 0xFFFFFFFF;
    ntfs::WalkAttributes(b, [&](std::size_t off, Bytes attr) {
        if (CNTFSFileRecordAttribute::GetType(attr) == type && index-- == 0)
            found = static_cast<std::uint32_t>(off);
        return found == 0xFFFFFFFF;
    });
    return found;
}

int CNTFSFileRecord::GetAttibuteCountofSpecifiedType(Bytes b, std::uint32_t type) {
    int count = 0;
    ntfs::WalkAttributes(b, [&](std::size_t, Bytes attr) {
        if (CNTFSFileRecordAttribute::GetType(attr) == type) ++count;
        return true;
    });
    return count;
}

bool CNTFSFileRecordAttribute::IsValid(Bytes a) {
    if (a.size() < 16) return false;
    const std::size_t length = GetLength(a);
    // The length must fit the bytes given; later checks see only the attribute's own bytes.
    if (length < 16 || length > a.size()) return false;
    const Bytes attr = a.first(length);
    const unsigned nameLength = GetNameLength(attr);
    if (nameLength != 0 && !Has(attr, GetOffsetToName(attr), 2u * nameLength)) return false;
    if (IsResident(attr)) return IsValidResidentAttribute(attr);
    if (!IsValidNonResidentAttribute(attr)) return false;
    if (GetType(attr) != ntfs::ATTR_DATA) return true;
    // Only non-resident $DATA has its mapping pairs checked, from the data-runs offset on.
    return CNTFSDataRunList::IsValid(attr.subspan(GetDataRunsOffset(attr)));
}

bool CNTFSFileRecordAttribute::IsValidResidentAttribute(Bytes a) {
    const std::size_t length = std::min<std::size_t>(GetLength(a), a.size());
    return length >= 24 && IsResident(a) &&
           Has(a.first(length), GetOffsetToAttribute(a), GetLengthOfAttribute(a));
}

bool CNTFSFileRecordAttribute::IsValidNonResidentAttribute(Bytes a) {
    const std::size_t length = std::min<std::size_t>(GetLength(a), a.size());
    const unsigned pairs = GetDataRunsOffset(a);
    // A non-resident header is 64 bytes; the mapping pairs start after it and within the
    // attribute.
    return length >= 64 && !IsResident(a) && pairs >= 64 && pairs <= length;
}

Bytes CNTFSFileRecordAttribute::GetValue(Bytes a) {
    if (!IsValidResidentAttribute(a)) return {};
    return a.subspan(GetOffsetToAttribute(a), GetLengthOfAttribute(a));
}

Bytes CNTFSFileRecordAttribute::GetName(Bytes a) {
    const std::size_t length = std::min<std::size_t>(GetLength(a), a.size());
    const std::size_t off = GetOffsetToName(a), n = 2u * GetNameLength(a);
    return Has(a.first(length), off, n) ? a.subspan(off, n) : Bytes{};
}

bool CNTFSFileRecordStandardInformationAttribute::IsValid(Bytes a) {
    if (!CNTFSFileRecordAttribute::IsValidResidentAttribute(a)) return false;
    // The attribute's length must reach 40 bytes past the value start, covering every field read
    // below: a value at 24 needs length 64.
    return (CNTFSFileRecordAttribute::GetLength(a) & 0xFFFF) >=
           CNTFSFileRecordAttribute::GetOffsetToAttribute(a) + 40u;
}

std::uint64_t CNTFSFileRecordStandardInformationAttribute::At(Bytes a, std::size_t off) {
    return Le64(CNTFSFileRecordAttribute::GetValue(a), off);
}

std::uint32_t CNTFSFileRecordStandardInformationAttribute::GetDosFilePermission(Bytes a) {
    return Le32(CNTFSFileRecordAttribute::GetValue(a), 32);
}

std::uint64_t CNTFSFileRecordFileNameAttribute::Value64(Bytes a, std::size_t off) {
    return Le64(CNTFSFileRecordAttribute::GetValue(a), off);
}

long long CNTFSFileRecordFileNameAttribute::GetFileRecordNumberofParentDirectory(Bytes a) {
    // The low 48 bits are the record number; the top 16 are dropped.
    return static_cast<long long>(Value64(a, 0) & ntfs::kRecordNumberMask);
}

std::uint32_t CNTFSFileRecordFileNameAttribute::GetFlags(Bytes a) {
    return Le32(CNTFSFileRecordAttribute::GetValue(a), 56);
}

unsigned CNTFSFileRecordFileNameAttribute::GetFileNameLength(Bytes a) {
    return U8(CNTFSFileRecordAttribute::GetValue(a), 64);
}

unsigned CNTFSFileRecordFileNameAttribute::GetFileNameNamespaceType(Bytes a) {
    return std::min<unsigned>(U8(CNTFSFileRecordAttribute::GetValue(a), 65), 4);
}

Bytes CNTFSFileRecordFileNameAttribute::GetFileName(Bytes a) {
    const Bytes value = CNTFSFileRecordAttribute::GetValue(a);
    if (value.size() < 66) return {};
    // The name starts at value offset 66, its character count at 64: 8 characters give bytes 66 to
    // 81, cut short where the value ends.
    return value.subspan(66, std::min<std::size_t>(2u * U8(value, 64), value.size() - 66));
}

std::string CNTFSFileRecordFileNameAttribute::GetFileNameUtf8(Bytes a) {
    const Bytes name = GetFileName(a);
    return Utf16LeToUtf8(name.data(), name.size());
}

bool CNTFSFileRecordFileNameAttribute::IsValid(Bytes a) {
    if (!CNTFSFileRecordAttribute::IsValid(a) || CNTFSFileRecordAttribute::GetType(a) != ntfs::ATTR_FILE_NAME)
        return false;
    const Bytes value = CNTFSFileRecordAttribute::GetValue(a);
    // Any character is a name's: POSIX names (ntfs-3g) hold what Windows
    // refuses, and recovery makes each name safe for the destination.
    return value.size() >= 66 && value.size() >= 66 + 2u * U8(value, 64);
}

bool CNTFSFileRecordFileNameAttribute::IsFileNameEqual(Bytes a, std::u16string_view name) {
    const Bytes own = GetFileName(a);
    // Both the stated length and the bytes held must match, so a cut name never equals; units
    // compare exactly, with no case folding.
    if (GetFileNameLength(a) != name.size() || own.size() != 2 * name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (Le16(own, 2 * i) != name[i]) return false;
    return true;
}

const MetaFileRow metaFileRecordMFTNumberandFileNameArray[15] = {
    {0, FILE_NAME_MFT},     {1, FILE_NAME_MFTMIRROR}, {2, FILE_NAME_LOGFILE},  {3, FILE_NAME_VOLUME},
    {4, FILE_NAME_ATTRDEF}, {5, FILE_NAME_ROOT},      {6, FILE_NAME_BITMAP},   {7, FILE_NAME_BOOT},
    {8, FILE_NAME_BADCLUS}, {9, FILE_NAME_SECURE},    {10, FILE_NAME_UPCASE},  {11, FILE_NAME_EXTEND},
    {32, FILE_NAME_QUOTA},  {33, FILE_NAME_OBJID},    {34, FILE_NAME_REPARSE},
};

namespace {

bool HiddenSystem(const CNTFSFileRecord& record) {
    const Bytes si = record.FindAttibute(ntfs::ATTR_STANDARD_INFORMATION, 0);
    // Both DOS bits 0x2 and 0x4 must be set; missing or invalid standard information answers
    // false.
    return !si.empty() && CNTFSFileRecordStandardInformationAttribute::IsValid(si) &&
           (CNTFSFileRecordStandardInformationAttribute::GetDosFilePermission(si) & 0x6) == 0x6;
}

} // namespace

std::uint32_t CMetaFileRecordTypeAnalyzer::GetMetaFileRecordIndex(const CNTFSFileRecord& record) {
    // Invalid and extension records give 0xFFFFFFFF; only the first FILE_NAME is compared, and the
    // first matching row wins.
    if (!record.IsValid() || record.IsExtendFileRecord()) return 0xFFFFFFFF;
    const Bytes fn = record.FindAttibute(ntfs::ATTR_FILE_NAME, 0);
    if (fn.empty()) return 0xFFFFFFFF;
    for (const MetaFileRow& row : metaFileRecordMFTNumberandFileNameArray)
        if (CNTFSFileRecordFileNameAttribute::IsFileNameEqual(fn, row.name)) return row.number;
    return 0xFFFFFFFF;
}

bool CMetaFileRecordTypeAnalyzer::IsValidMetaFileRecord(const CNTFSFileRecord& record) {
    return GetMetaFileRecordIndex(record) != 0xFFFFFFFF && HiddenSystem(record);
}

bool CMetaFileRecordTypeAnalyzer::IsValidMetaFileRecord(const CNTFSFileRecord& record,
                                                        std::u16string_view name) {
    // The name is compared with the first FILE_NAME only and need not appear in the table.
    if (!record.IsValid() || !HiddenSystem(record)) return false;
    const Bytes fn = record.FindAttibute(ntfs::ATTR_FILE_NAME, 0);
    return !fn.empty() && CNTFSFileRecordFileNameAttribute::IsFileNameEqual(fn, name);
}

bool CMetaFileRecordTypeAnalyzer::IsValidMetaFileRecord(Bytes buffer, std::u16string_view name) {
    // An invalid buffer builds an empty record, which answers false.
    return IsValidMetaFileRecord(CNTFSFileRecord(buffer), name);
}

bool CIsMetaFileRecord::IsMetaFileRecord(Bytes buffer) {
    return buffer.size() >= 1024 &&
           CMetaFileRecordTypeAnalyzer::IsValidMetaFileRecord(CNTFSFileRecord(buffer));
}
