#pragma once
// The machine's disks as the system lists them, less some by name: only
// the one named, or all but the one named. Each lives as long as the
// process: a disk of another run that hangs keeps its listing's thread
// reading through these facts past the listing.
#include "engine/enumeration/BlockDeviceFacts.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace salvor::test {

class SystemDisksByName final : public CSysfsBlockDeviceFacts {
public:
    static SystemDisksByName& Only(const std::string& name) { return Named(true, name); }
    static SystemDisksByName& Without(const std::string& name) { return Named(false, name); }

    std::vector<BlockDiskFacts> ListDisks() override {
        std::vector<BlockDiskFacts> disks = CSysfsBlockDeviceFacts::ListDisks();
        std::lock_guard lock(m_lock);
        std::erase_if(disks, [&](const BlockDiskFacts& d) { return (d.name == m_name) != m_only; });
        return disks;
    }

private:
    static SystemDisksByName& Named(bool only, const std::string& name) {
        static SystemDisksByName onlyOne, allBut;
        SystemDisksByName& facts = only ? onlyOne : allBut;
        std::lock_guard lock(facts.m_lock);
        facts.m_only = only;
        facts.m_name = name;
        return facts;
    }

    std::mutex m_lock;
    bool m_only = false;
    std::string m_name;
};

} // namespace salvor::test
