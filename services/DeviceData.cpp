/*
 * Builds the device list from the engine's enumerator and keeps it in immutable Listing snapshots,
 * swapped in under m_mutex by Publish. Earlier snapshots are tracked by weak pointers, so a device
 * handed out by Share stays findable and alive while its holder keeps it. m_enumMutex serialises
 * every enumeration and clear. The first enumeration (NotifyAfterInit) and refreshes
 * (RefreshInBackground) run on detached threads; keys and callbacks that arrive meanwhile are
 * queued under m_mutex and posted to the main thread once the listing ends. Queries by device go
 * through ListingOf, queries by index through the current listing, and Identity names devices
 * across listings.
 */
#include "services/DeviceData.h"

#include "engine/enumeration/EnumDevice.h"
#include "engine/include/StorageDevice.h"
#include "engine/utility/CatchExeception.h"
#include "platform/MainThread.h"
#include "platform/Threads.h"
#include "services/UIOperation.h"
#include "services/UIPublic.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B and 426F6F74-0000-11AA-AA11-00306543ECAC,
// as the enumeration stores GPT type GUIDs.
const _GUID kEfiSystemPartition{0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
// IsSupportVolume compares a GPT volume's type GUID whole against both constants, and a volume of
// either type is left out of the records.
const _GUID kAppleBootPartition{0x426F6F74, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};

// Answers only for a device whose private data is disk data, so a volume or null gives null;
// Identity and GetDiskDataByStorage rely on this to tell a disk from a volume.
CCollectDiskDeviceInfoStruct* DiskInfoOf(IStorageDevice* device) {
    if (!device) return nullptr;
    auto* data = dynamic_cast<IDiskDeviceData*>(device->GetPrivateData());
    return data ? data->GetDiskInfo() : nullptr;
}

// The devices a counted-array query lists, in its order; empty on failure.
template <class Query>
std::vector<IStorageDevice*> ListDevices(Query query) {
    // A two-call query: the first call, with a null array, learns the count, and the second fills
    // an array of that size.
    int count = 0;
    if (IsFailure(query(nullptr, count)) || count <= 0) return {};
    std::vector<IStorageDevice*> devices(static_cast<std::size_t>(count), nullptr);
    if (IsFailure(query(devices.data(), count))) return {};
    // The second call may report a different count, so the result is clamped to both counts. For
    // example, a first count of 3 followed by a second of 2 gives 2 devices, while a second count
    // of 5 keeps 3.
    devices.resize(static_cast<std::size_t>(std::max(0, std::min(count, static_cast<int>(devices.size())))));
    return devices;
}

} // namespace

namespace {
// Null means no replacement is installed; instance() checks this on every call, so an install
// takes effect at the next call.
std::atomic<VXUIDeviceData*> g_installedDevices{nullptr};
}

VXUIDeviceData& VXUIDeviceData::instance() {
    if (VXUIDeviceData* installed = g_installedDevices.load()) return *installed;
    // Made on the first call that finds no replacement installed; it is allocated once and never
    // deleted.
    static VXUIDeviceData* const list = new VXUIDeviceData(CreateEnumDeviceEx());
    return *list;
}

void VXUIDeviceData::install(VXUIDeviceData* replacement) { g_installedDevices.store(replacement); }

VXUIDeviceData::VXUIDeviceData(IEnumDeviceEx* enumerator) : m_enumerator(enumerator) {}

VXUIDeviceData::~VXUIDeviceData() = default;

void VXUIDeviceData::SetWaitFunction(WaitFn wait) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_wait = std::move(wait);
}

void VXUIDeviceData::SetPostFunction(PostFn post) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_post = std::move(post);
}

// The function is copied under the lock and called after it is released, so the post runs without
// m_mutex held.
void VXUIDeviceData::Post(const std::string& key) {
    PostFn post;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        post = m_post;
    }
    if (post)
        post(key);
    else
        VXUIPublic::NotifyMainThread(key);
}

int VXUIDeviceData::GetInitState() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_state;
}

// Enumerate expects m_enumMutex to be held; this takes it for the whole enumeration.
bool VXUIDeviceData::InitDeviceInfo() {
    std::lock_guard<std::mutex> enumerating(m_enumMutex);
    return Enumerate();
}

// A disk is a key of volumes, while a volume is found by walking every disk's list.
bool VXUIDeviceData::Listing::Holds(IStorageDevice* device) const {
    if (!device) return false;
    if (volumes.count(device)) return true;
    for (const auto& [disk, list] : volumes)
        for (IStorageDevice* v : list)
            if (v == device) return true;
    return false;
}

// An outgoing listing is remembered only when it kept devices for their holders. Any other listing
// is not kept, so ListingOf never answers from it.
void VXUIDeviceData::Publish(ListingRef listing) {
    std::erase_if(m_earlier, [](const std::weak_ptr<const Listing>& l) { return l.expired(); });
    if (m_listing->devices) m_earlier.push_back(m_listing);
    m_listing = std::move(listing);
}

VXUIDeviceData::ListingRef VXUIDeviceData::ListingOf(IStorageDevice* device) const {
    if (!device || m_listing->Holds(device)) return m_listing;
    for (const auto& earlier : m_earlier)
        if (ListingRef l = earlier.lock(); l && l->Holds(device)) return l;
    return m_listing;
}

bool VXUIDeviceData::Enumerate() {
    // An enumerator whose Init frees the devices it listed before: nothing
    // may point at them any more. One that keeps them for their holders
    // leaves the old list standing until the new one replaces it.
    const bool held = m_enumerator && m_enumerator->HoldDevices();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!held) Publish(std::make_shared<const Listing>());
        m_state = kEnumerating;
    }
    // Without an enumerator the state stays kEnumerating and the answer is false, so each later
    // NotifyAfterInit starts another enumeration.
    if (!m_enumerator) return false;
    const ResultCode rc = m_enumerator->Init();
    // On failure the list is emptied even when devices are held, and the state stays kEnumerating,
    // so ClearLocked (which acts only in kDone) then does nothing.
    if (IsFailure(rc)) {
        CatchExeception::WriteLog("device enumeration failed: 0x%llx\n", static_cast<unsigned long long>(rc));
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        Publish(std::make_shared<const Listing>());
        return false;
    }
    // Built without m_mutex, so queries keep answering from the old listing while the devices are
    // read; only the swap is locked.
    ListingRef listing = BuildListing();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Publish(std::move(listing));
    m_state = kDone;
    return true;
}

// Disks are numbered 0, 1, … in the enumerator's order, skipping nulls. For example, a result of
// [A, null, B] makes A disk 0 and B disk 1. A disk whose volume query fails gets an empty list.
VXUIDeviceData::ListingRef VXUIDeviceData::BuildListing() const {
    IEnumDeviceEx* e = m_enumerator;
    auto listing = std::make_shared<Listing>();
    listing->devices = e->HoldDevices();
    const std::vector<IStorageDevice*> disks =
        ListDevices([e](IStorageDevice** array, int& count) { return e->EnumDiskDevice(array, count); });
    std::uint32_t index = 0;
    for (IStorageDevice* disk : disks) {
        if (!disk) continue;
        listing->disks[index++] = disk;
        const std::vector<IStorageDevice*> volumes = ListDevices(
            [e, disk](IStorageDevice** array, int& count) { return e->EnumVolumeDevice(disk, array, count); });
        listing->volumes[disk] = std::list<IStorageDevice*>(volumes.begin(), volumes.end());
    }
    return listing;
}

void VXUIDeviceData::Clear() {
    std::lock_guard<std::mutex> enumerating(m_enumMutex);
    ClearLocked();
}

// Acts only after a successful enumeration. The state stays kDone, so a later NotifyAfterInit
// posts at once over the empty list.
void VXUIDeviceData::ClearLocked() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_state != kDone) return;
    if (m_enumerator) m_enumerator->Uninit();
    Publish(std::make_shared<const Listing>());
}

// One retry: a failed first Init is followed by a second, whose result is the answer.
bool VXUIDeviceData::EnumerateWithRetry() {
    std::lock_guard<std::mutex> enumerating(m_enumMutex);
    if (Enumerate()) return true;
    return Enumerate();
}

void VXUIDeviceData::NotifyAfterInit(const std::string& key) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // A running refresh comes first: the key waits with the WhenListed calls and is posted
        // when that refresh's listing ends.
        if (m_refreshing) {
            // The list is being read again: its key comes once it stands.
            m_whenListed.push_back([this, key] { Post(key); });
            return;
        }
        // A background enumeration is already running, so the key joins the keys it posts when it
        // ends.
        if (m_background) {
            m_waiting.push_back(key);
            return;
        }
        if (m_state == kDone) {
            Post(key);
            return;
        }
        // Not started, or an earlier attempt failed: enumerate (again).
        m_background = true;
        m_waiting.push_back(key);
    }
    auto work = [this] {
        EnumerateWithRetry();
        std::vector<std::string> keys;
        std::vector<std::function<void()>> calls;
        PostFn post;
        {
            // What the end needs is taken as the listing is said ended: from
            // then on the list's owner may free it, and this thread does not
            // touch it again.
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            // The keys are taken and m_background is cleared in one locked step. A request made
            // after this sees no background enumeration and either posts at once or starts a new
            // one, so no key is left in m_waiting.
            keys.swap(m_waiting);
            m_background = false;
            // The WhenListed calls are taken only when no refresh runs; otherwise the refresh
            // takes them at its own end.
            if (!m_refreshing) calls.swap(m_whenListed);
            post = m_post;
        }
        for (const std::string& k : keys) {
            if (post)
                post(k);
            else
                VXUIPublic::NotifyMainThread(k);
        }
        PostCalls(std::move(calls));
    };
    // If no thread can be started, the work runs here on the caller's thread.
    if (!salvor::platform::startDetachedThread(work, 0, "salvor-devices")) {
        CatchExeception::WriteLog("no thread for the device enumeration; enumerating here\n");
        work(); // the posts are queued, so they still come after this call
    }
}

bool VXUIDeviceData::RefreshDeviceInfo(VXUIOperation& scan) {
    // The argument 1 is the stop the header describes, which skips the scan's trees.
    scan.StopOperation(1);
    return WaitAndRelist(scan);
}

bool VXUIDeviceData::WaitAndRelist(VXUIOperation& scan) {
    WaitFn wait;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        wait = m_wait;
    }
    // Exit is checked before each step, so an already stopped scan waits no step at all; at most
    // kRefreshWaitSteps steps are waited.
    for (int step = 0; step < kRefreshWaitSteps && !scan.IsOperationExit(); ++step) {
        if (wait)
            wait(kRefreshWaitStep);
        else
            std::this_thread::sleep_for(kRefreshWaitStep);
    }
    if (!scan.IsOperationExit()) {
        CatchExeception::WriteLog("the scan did not stop; the device list is kept\n");
        return false;
    }
    std::lock_guard<std::mutex> enumerating(m_enumMutex);
    // Its devices are let go first unless the enumerator keeps them for
    // their holders: then the old list stands until the new one replaces it.
    if (!m_enumerator || !m_enumerator->HoldDevices()) ClearLocked();
    // One retry, as in EnumerateWithRetry; the second result is the answer.
    if (Enumerate()) return true;
    return Enumerate();
}

void VXUIDeviceData::RefreshInBackground(VXUIOperation& scan, std::function<void(bool)> done) {
    scan.StopOperation(1);
    std::vector<std::function<void(bool)>> first;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_refreshing) {
            // The listing under way may have read the devices before this
            // change: one more follows it, for every request made meanwhile.
            if (done) m_refreshDone.push_back(std::move(done));
            // The extra listing is flagged even when done is empty, so every change reported
            // meanwhile is read by a listing that begins later.
            m_refreshAgain = true;
            return;
        }
        if (done) first.push_back(std::move(done));
        m_refreshing = true;
    }
    // scan is captured by reference, so it must stay alive until every listing of this thread has
    // ended.
    auto work = [this, &scan, first = std::move(first)]() mutable {
        for (std::vector<std::function<void(bool)>> done = std::move(first);;) {
            // Each listing answers the requests made before it began, when
            // it ends, also while more follow it.
            const bool listed = WaitAndRelist(scan);
            bool again = false;
            std::vector<std::function<void()>> calls;
            std::vector<std::function<void(bool)>> next;
            {
                // Taken as the listing is said ended: from then on the list's
                // owner may free it, and this thread does not touch it again.
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                // For example, request A starts listing 1, and B and C arrive while it runs:
                // m_refreshDone then holds B and C and again is true. Listing 1 answers A, listing
                // 2 runs, and its end answers B and C.
                again = m_refreshAgain;
                calls.swap(m_whenListed);
                // While another listing follows, m_refreshing stays true, so requests made now
                // still merge into m_refreshDone rather than starting a second thread.
                if (again) {
                    next.swap(m_refreshDone);
                    m_refreshAgain = false;
                } else {
                    m_refreshing = false;
                }
            }
            // All the requests answered by this listing share one posted task and receive the same
            // result.
            if (!done.empty())
                salvor::platform::postToMainThread([done = std::move(done), listed] {
                    for (const auto& fn : done) fn(listed);
                });
            PostCalls(std::move(calls));
            if (!again) break;
            done = std::move(next);
        }
    };
    if (!salvor::platform::startDetachedThread(work, 0, "salvor-devices")) {
        CatchExeception::WriteLog("no thread for the device refresh; listing here\n");
        work();
    }
}

bool VXUIDeviceData::IsListing() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_background || m_refreshing;
}

void VXUIDeviceData::WhenListed(std::function<void()> fn) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_whenListed.push_back(std::move(fn));
    }
    RunWhenListed();
}

// While a listing runs, the calls stay queued, and that listing posts them as it ends.
void VXUIDeviceData::RunWhenListed() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_background || m_refreshing) return;
        calls.swap(m_whenListed);
    }
    PostCalls(std::move(calls));
}

// One posted task runs all the calls in their queued order.
void VXUIDeviceData::PostCalls(std::vector<std::function<void()>> calls) {
    if (calls.empty()) return;
    salvor::platform::postToMainThread([calls = std::move(calls)] {
        for (const auto& fn : calls) fn();
    });
}

std::string VXUIDeviceData::Identity(IStorageDevice* device) {
    // Reads a fixed-size char field up to its first NUL, or its whole size when it has none.
    const auto text = [](const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); };
    // For example, a disk's identity might read "disk2|5|Card|512x31116288": kernel name, device
    // number, name, and sector size times sector count.
    if (const CCollectDiskDeviceInfoStruct* d = DiskInfoOf(device))
        return text(d->bsdName, sizeof d->bsdName) + "|" + std::to_string(d->deviceId) + "|" +
               text(d->registryName, sizeof d->registryName) + "|" + std::to_string(d->sectorSize) + "x" +
               std::to_string(d->totalSectors);
    const CCollectedVolumeDeviceInfoStruct* v = GetVolumeInfo(device);
    // A volume record that names itself as its disk gives "", which ends the recursion into
    // Identity(v->disk).
    if (!v || v->disk == device) return {};
    const std::string disk = Identity(v->disk);
    if (disk.empty()) return {};
    // A volume adds its start sector, sector count and partition number to its disk's identity, as
    // in "…|2048+1000#1".
    return disk + "|" + std::to_string(v->startSector) + "+" + std::to_string(v->totalSectors) + "#" +
           std::to_string(v->partitionNumber);
}

IStorageDevice* VXUIDeviceData::GetStorageByIdentity(const std::string& identity) const {
    if (identity.empty()) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Searches only the current listing and recomputes each device's identity, so the cost grows
    // with the number of listed devices.
    for (const auto& [disk, volumes] : m_listing->volumes) {
        if (Identity(disk) == identity) return disk;
        for (IStorageDevice* volume : volumes)
            if (Identity(volume) == identity) return volume;
    }
    return nullptr;
}

bool VXUIDeviceData::KeepsDevices() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_listing->devices != nullptr;
}

std::shared_ptr<IStorageDevice> VXUIDeviceData::Share(IStorageDevice* device) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const ListingRef listing = ListingOf(device);
    if (!listing->Holds(device)) return nullptr;
    // The aliasing constructor points at the device but owns the listing. Holding the answer keeps
    // the Listing and its devices token alive, and with them the weak entry through which
    // ListingOf still finds the device.
    return std::shared_ptr<IStorageDevice>(listing, device);
}

std::shared_ptr<IStorageDevice> VXUIDeviceData::ShareStorageByDiskVolumeIndex(int disk, int volume) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Lookup and share happen under one lock, so the listing cannot be replaced between them.
    return Share(GetStorageByDiskVolumeIndex(disk, volume));
}

// Returning the listing keeps alive the records that the text pointers refer to. Without an
// enumerator, out is left unchanged.
std::shared_ptr<const void> VXUIDeviceData::GetAllDeviceInfo(std::list<_DiskVolumeData>& out) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_enumerator) return m_listing;
    // The disks map is ordered by index, so the records come in disk order; a disk whose record is
    // not accepted is skipped.
    for (const auto& [index, disk] : m_listing->disks) {
        _DiskVolumeData record;
        if (!GetDiskDataByStorage(disk, record)) continue;
        GetDiskVolumeInfo(disk, record.children);
        out.push_back(std::move(record));
    }
    return m_listing;
}

int VXUIDeviceData::GetDiskDataByStorage(IStorageDevice* disk, _DiskVolumeData& out) const {
    if (!GetDiskDataByDiskInfo(DiskInfoOf(disk), out)) return 0;
    out.canOpen = disk->IsPermitted() ? 1 : 0;
    out.diskIndex = GetDiskIndexByStorage(disk);
    out.identity = Identity(disk);
    return 1;
}

int VXUIDeviceData::GetDiskDataByDiskInfo(const CCollectDiskDeviceInfoStruct* info, _DiskVolumeData& out) {
    if (!info || info->kind != 0) return 0;
    out.name = info->registryName;
    out.devicePath = info->bsdName;
    // Multiplied in 64 bits: for example, 512 × 31116288 = 15931539456 bytes, which does not fit
    // in 32 bits.
    out.size = static_cast<std::uint64_t>(info->sectorSize) * static_cast<std::uint64_t>(info->totalSectors);
    out.used = 0;
    out.isDmg = info->busType == BUS_VIRTUAL ? 1 : 0;
    out.isUsb = info->busType == BUS_USB ? 1 : 0;
    return 1;
}

void VXUIDeviceData::GetDiskVolumeInfo(IStorageDevice* disk, std::list<_DiskVolumeData>& out) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const ListingRef listing = ListingOf(disk);
    const auto it = listing->volumes.find(disk);
    if (it == listing->volumes.end()) return;
    for (IStorageDevice* volume : it->second) {
        _DiskVolumeData record;
        if (!volume) continue;
        // canOpen is set before the record is checked; a record for an unsupported volume is
        // dropped along with it.
        record.canOpen = volume->IsPermitted() ? 1 : 0;
        if (GetVolumeDataByStorage(volume, record)) out.push_back(std::move(record));
    }
}

int VXUIDeviceData::GetVolumeDataByStorage(IStorageDevice* volume, _DiskVolumeData& out) const {
    if (!GetVolumeDataByVolumeInfo(GetVolumeInfo(volume), out)) return 0;
    // The disk comes from the listing holding the volume, but both indices come from the current
    // listing, so a volume known only to an earlier listing gets indices of -1.
    IStorageDevice* disk = GetDiskStorageByVolumeStorage(volume);
    out.diskIndex = GetDiskIndexByStorage(disk);
    out.volumeIndex = GetVolumeIndexByStorage(disk, volume);
    out.identity = Identity(volume);
    return 1;
}

int VXUIDeviceData::GetVolumeDataByVolumeInfo(const CCollectedVolumeDeviceInfoStruct* info, _DiskVolumeData& out) {
    if (!info || info->kind != 0 || !IsSupportVolume(info)) return 0;
    // A volume made from a partition entry has no volume name, only the label
    // its file system carries (the name the results tree shows too).
    const bool labelled = std::memchr(info->label, 0, sizeof info->label) != nullptr && info->label[0] != 0;
    out.name = info->volumeName[0] || !labelled ? info->volumeName : info->label;
    out.size = static_cast<std::uint64_t>(info->sectorSize) * static_cast<std::uint64_t>(info->totalSectors);
    out.used = 0;
    out.fileSystem = info->fileSystemType;
    return 1;
}

bool VXUIDeviceData::IsSupportVolume(const CCollectedVolumeDeviceInfoStruct* info) {
    if (!info) return true;
    const CCollectDiskDeviceInfoStruct* disk = DiskInfoOf(info->disk);
    if (!disk) return true;
    switch (disk->partitionScheme) {
    case PARTITION_SCHEME_APM: {
        // The names are compared within contentType's fixed size, so the field needs no NUL
        // terminator.
        const std::size_t n = sizeof info->contentType;
        return std::strncmp(info->contentType, "Apple_partition_map", n) != 0 &&
               std::strncmp(info->contentType, "Apple_Free", n) != 0;
    }
    case PARTITION_SCHEME_GPT:
        return !(info->typeGuid == kEfiSystemPartition) && !(info->typeGuid == kAppleBootPartition);
    default:
        return true;
    }
}

CCollectedVolumeDeviceInfoStruct* VXUIDeviceData::GetVolumeInfo(IStorageDevice* device) {
    if (!device) return nullptr;
    auto* data = dynamic_cast<IVolumeDeviceData*>(device->GetPrivateData());
    return data ? data->GetVolumeInfo() : nullptr;
}

bool VXUIDeviceData::IsVolumeStorageSupported(IStorageDevice* device) {
    return IsSupportVolume(GetVolumeInfo(device));
}

int VXUIDeviceData::IsDiskStorage(IStorageDevice* device) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return device && ListingOf(device)->volumes.count(device) ? 1 : 0;
}

IStorageDevice* VXUIDeviceData::GetStorageByDiskVolumeIndex(int disk, int volume) const {
    // A disk index of -1 gives null and a volume index of -1 gives the disk itself; any other
    // negative index gives null through the index lookups.
    if (disk == -1) return nullptr;
    IStorageDevice* d = GetDiskStorageByIndex(disk);
    if (volume == -1) return d;
    return GetVolumeStorageByIndex(d, volume);
}

IStorageDevice* VXUIDeviceData::GetDiskStorageByIndex(int index) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index < 0) return nullptr;
    const auto it = m_listing->disks.find(static_cast<std::uint32_t>(index));
    return it == m_listing->disks.end() ? nullptr : it->second;
}

IStorageDevice* VXUIDeviceData::GetVolumeStorageByIndex(IStorageDevice* disk, int index) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!disk || index < 0) return nullptr;
    const auto it = m_listing->volumes.find(disk);
    if (it == m_listing->volumes.end()) return nullptr;
    int i = 0;
    // Volumes are numbered by their position in the disk's list, so a lookup walks the list.
    for (IStorageDevice* volume : it->second)
        if (i++ == index) return volume;
    return nullptr;
}

int VXUIDeviceData::GetDiskIndexByStorage(IStorageDevice* disk) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!disk) return -1;
    for (const auto& [index, d] : m_listing->disks)
        if (d == disk) return static_cast<int>(index);
    return -1;
}

IStorageDevice* VXUIDeviceData::GetDiskStorageByVolumeStorage(IStorageDevice* volume) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!volume) return nullptr;
    for (const auto& [disk, volumes] : ListingOf(volume)->volumes)
        for (IStorageDevice* v : volumes)
            if (v == volume) return disk;
    return nullptr;
}

int VXUIDeviceData::GetVolumeIndexByStorage(IStorageDevice* disk, IStorageDevice* volume) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_listing->volumes.find(disk);
    // Checks only the current listing; a disk that is not in it gives -1.
    if (!volume || it == m_listing->volumes.end()) return -1;
    int i = 0;
    for (IStorageDevice* v : it->second) {
        if (v == volume) return i;
        ++i;
    }
    return -1;
}

bool VXUIDeviceData::GetDiskVolumeIndexByStorage(IStorageDevice* device, int& disk, int& volume) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    disk = -1;
    volume = -1;
    // Only the current listing counts here, so a device known only to an earlier listing gives
    // false with both indices at -1.
    if (!m_listing->Holds(device)) return false;
    // A disk keeps a volume index of -1.
    if (m_listing->volumes.count(device)) {
        disk = GetDiskIndexByStorage(device);
        return true;
    }
    IStorageDevice* d = GetDiskStorageByVolumeStorage(device);
    if (!d) return false;
    disk = GetDiskIndexByStorage(d);
    volume = GetVolumeIndexByStorage(d, device);
    return true;
}

void VXUIDeviceData::GetDiskVolumeStorage(IStorageDevice* disk, std::list<IStorageDevice*>& out) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const ListingRef listing = ListingOf(disk);
    const auto it = listing->volumes.find(disk);
    // out is replaced only when the disk is found, and otherwise left as it was.
    if (it != listing->volumes.end()) out = it->second;
}

std::vector<CDeviceUse> VXUIDeviceData::HoldOpen(IStorageDevice* device) const {
    std::vector<CDeviceUse> held;
    if (!device) return held;
    std::list<IStorageDevice*> volumes;
    GetDiskVolumeStorage(device, volumes);
    held.reserve(volumes.size() + 1);
    // The device comes first, followed by a disk's volumes; a volume has no list of its own, so it
    // is held alone.
    held.emplace_back(device);
    for (IStorageDevice* volume : volumes)
        held.emplace_back(volume);
    return held;
}
