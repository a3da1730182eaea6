#pragma once
// Reads of file-system structures on a disk that fails in places, and what a
// scan could not read of them: each scan counts its own, so a read that fails
// elsewhere meanwhile (the device list, a preview, another scan) is never
// said to be the scan's.
#include "engine/include/ReadAround.h"
#include "engine/include/StorageDevice.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace salvor {

// Sectors of file-system structures a scan could not read.
using UnreadableCount = std::shared_ptr<std::atomic<long long>>;
inline UnreadableCount NewUnreadableCount() { return std::make_shared<std::atomic<long long>>(0); }

namespace detail {
inline thread_local UnreadableCount t_unreadable;
}

// While a scope lives, what its thread could not read counts toward `count`,
// the count of the scan it reads for; threads a scan starts are given its
// count (CurrentUnreadableCount) and a scope of their own. Scopes nest.
class UnreadableCountScope {
public:
    explicit UnreadableCountScope(UnreadableCount count) : m_outer(std::move(detail::t_unreadable)) {
        detail::t_unreadable = std::move(count);
    }
    ~UnreadableCountScope() { detail::t_unreadable = std::move(m_outer); }
    UnreadableCountScope(const UnreadableCountScope&) = delete;
    UnreadableCountScope& operator=(const UnreadableCountScope&) = delete;

private:
    UnreadableCount m_outer;
};

// The count of the scan this thread reads for, or null outside any scan.
inline UnreadableCount CurrentUnreadableCount() { return detail::t_unreadable; }

// Where this thread adds the structure sectors it could not read: its scan's
// count, or, outside any scan (a tool, a test), one kept for the process.
inline std::atomic<long long>& UnreadableStructureSectors() {
    if (std::atomic<long long>* scan = detail::t_unreadable.get()) return *scan;
    static std::atomic<long long> count{0};
    return count;
}

// Reads count sectors at first into buffer (count x sector size bytes), as
// ReadSectorsAround does. Sectors that cannot be read are zeros, counted as
// unreadable; when bad is given it gets one flag per sector (true:
// unreadable). Answers the number of sectors read.
inline long long ReadAroundBadSectors(IStorageDevice* device, void* buffer, long long first, long long count,
                                      std::vector<bool>* bad = nullptr) {
    if (bad) bad->assign(count > 0 ? static_cast<std::size_t>(count) : 0, false);
    if (!device || !buffer || first < 0 || count <= 0) return 0;
    std::vector<long long> failedAt;
    const long long failed = ReadSectorsAround(device, buffer, first, count, &failedAt);
    if (bad)
        for (long long i : failedAt) (*bad)[static_cast<std::size_t>(i)] = true;
    UnreadableStructureSectors() += failed;
    return count - failed;
}

} // namespace salvor
