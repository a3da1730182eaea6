/*
 * Runs a recovery controller over an ImageDevice cut from an image file. A quick scan (kind >= 0)
 * marks the device as a volume with a file-system record, and a deep scan marks it as a whole
 * disk. In both cases the controller's tree builders get a clock that never waits. Run hands the
 * device, progress and tree to the controller. Nodes then reads the recorded tree, and Recover
 * copies a node out through one writer per searcher type; each writer is made on first use and
 * kept until destruction.
 */
#include "tests/support/fs_Scan.h"

#include "engine/controller/RecoveryControllers.h"
#include "engine/include/DataRecovery.h"
#include "engine/include/DeviceRecords.h"
#include "engine/include/Owned.h"
#include "engine/tree/DirectoryTreeBuilder.h"
#include "engine/writer/DataRecovery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace salvor::test {
namespace {
// NowSeconds stays at 0 and SleepSeconds returns at once, so a builder's waits cost the tests no
// time.
class NoSleepClock : public ITreeBuilderClock {
public:
    long long NowSeconds() override { return 0; }
    void SleepSeconds(unsigned) override {}
};
} // namespace

struct FsScan::Private {
    NoSleepClock clock;
    Owned<IRecoveryFilter> filter{CreateFilter()};
    Owned<IRecoveryController> controller;
    std::map<int, Owned<IDataRecovery>> writers;
    TempDir out;
    int written = 0;
};

FsScan::FsScan(const std::string& image, unsigned sectorSize, int kind, unsigned long long startByte,
               unsigned long long windowSectors)
    : device(image, sectorSize, startByte, windowSectors), d(std::make_unique<Private>()) {
    EXPECT_TRUE(device.IsOpen()) << image;
    device.SetType(kind >= 0 ? DEVICE_VOLUME : DEVICE_DISK);
    if (kind >= 0) {
        // The volume record carries the file-system type taken from kind and the name "VOL".
        auto* info = new CCollectedVolumeDeviceInfoStruct;
        info->fileSystemType = static_cast<unsigned>(kind);
        std::strcpy(info->volumeName, "VOL");
        device.SetPrivateData(CreateVolumeDeviceData(info));
    }
    d->filter->SetFilterTypes(FILTER_ALL);
    d->filter->SetScanType(kind >= 0 ? SCAN_QUICK_UNMOUNTED : SCAN_DEEP);
    d->controller.reset(CreateRecoveryController(kind >= 0 ? RECOVERY_DELETED : RECOVERY_COMPLETE));
    // Only a controller derived from CRecoveryControllerBase takes the factory. The lambda
    // captures this, so the controller must not outlive the FsScan.
    if (auto* base = dynamic_cast<CRecoveryControllerBase*>(d->controller.get()))
        base->SetTreeBuilderFactory([this](bool replay) { return CreateTreeBuilder(replay, &d->clock); });
    d->controller->Initialize(d->filter.get());
}

FsScan::~FsScan() {
    // The writers, taken from the controller, are released before the controller itself.
    d->writers.clear();
    d->controller.reset();
}

CCompleteRecoveryController* FsScan::Deep() const {
    return dynamic_cast<CCompleteRecoveryController*>(d->controller.get());
}

ResultCode FsScan::Run() {
    return d->controller->StartDataRecovery(&device, &progress, &tree);
}

static std::string PathOf(IFileNode* node) {
    std::string path = node->GetFileName();
    int guard = 0;
    // Stops at the node whose parent is null, so the root's own name is left out: root R > A >
    // x.txt gives "A/x.txt". The guard caps the walk at 4096 levels.
    for (IFileNode* p = node->GetParent(); p && p->GetParent() && guard < 4096; p = p->GetParent(), ++guard)
        path = std::string(p->GetFileName()) + "/" + path;
    return path;
}

std::multimap<std::string, IFileNode*> FsScan::Nodes(const std::string& suffix) const {
    std::multimap<std::string, IFileNode*> out;
    for (IFileNode* n : tree.AllNodes()) {
        IFileNode* root = n;
        // Climbs to the root of the node's tree, with the same 4096-step cap.
        for (int guard = 0; root->GetParent() && guard < 4096; ++guard)
            root = root->GetParent();
        const std::string name = root->GetFileName();
        // Compares the root name's ending with the suffix; an empty suffix matches every root.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.emplace(PathOf(n), n);
    }
    return out;
}

std::string FsScan::Recover(IFileNode* node, _tagSearcherType type) {
    // operator[] leaves a null entry for the type; a writer that could not be made is asked for
    // again on the next call.
    auto& writer = d->writers[type];
    if (!writer) writer.reset(d->controller->GetDataRecovery(type));
    if (!writer || !node) return {};
    IFileReader* reader = writer->SetRecoverNode(node);
    if (!reader) return {};
    // The reader is only a check that the node can be read; it is released at once.
    reader->Release();
    // The outputs are named f0, f1, … in this scan's own temporary folder, so they never collide.
    const std::string dest = d->out.file(std::string("f").append(std::to_string(d->written++)));
    RecordingProgress p;
    if (IsFailure(writer->RecoverTo(dest.c_str(), &p, 0))) return {};
    return Sha256File(dest);
}

ResultCode FsScan::Recover(IFileNode* node, _tagSearcherType type, std::string* bytes) {
    bytes->clear();
    auto& writer = d->writers[type];
    if (!writer) writer.reset(d->controller->GetDataRecovery(type));
    if (!writer || !node) return WriterResult::NullArgument;
    IFileReader* reader = writer->SetRecoverNode(node);
    if (!reader) return WriterResult::NoReaderNoFile;
    reader->Release();
    const std::string dest = d->out.file(std::string("f").append(std::to_string(d->written++)));
    RecordingProgress p;
    const ResultCode result = writer->RecoverTo(dest.c_str(), &p, 0);
    *bytes = ReadWholeFile(dest);
    std::remove(dest.c_str());
    return result;
}

} // namespace salvor::test
