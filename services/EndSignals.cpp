#include "services/EndSignals.h"

#include "engine/utility/EndSignals.h"
#include "services/UIController.h"
#include "services/SaveAndRestoreNodeOperate.h"
#include "services/UIRecovery.h"
#include "engine/utility/CatchExeception.h"
#include "platform/SingleInstance.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace salvor::services {

void routeEndSignals(QObject* context, std::function<void(int)> handler) {
    CatchEndSignals();
    const int fd = EndSignalsReadFd();
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [fd, handler = std::move(handler)] {
        unsigned char bytes[16];
        ssize_t n = 0;
        while ((n = ::read(fd, bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < n; ++i) handler(bytes[i]);
    });
}

bool isWriting() {
    VXUIController& facade = VXUIController::shared();
    return facade.IsRecoveryWorking() || facade.IsSaveWorking();
}

namespace {
// Changes whenever the recovery or the save reports progress, and while a
// save writes, whenever the device under its file completes a request: a
// stopped save puts the old save back in pieces each of which may take
// longer than the silence allowed on a slow card or a busy machine, and
// only a device that stops answering hangs it. That is not looked at while
// the scanned device is not answering: a save reads it too, and may hang
// there while other programs keep the device it writes to busy.
std::tuple<std::uint64_t, std::uint64_t, std::optional<std::uint64_t>> WritersProgress() {
    VXSaveAndRestoreNodeOperate& save = VXSaveAndRestoreNodeOperate::instance();
    std::optional<std::uint64_t> destination;
    VXUIController& facade = VXUIController::shared();
    if (facade.IsSaveWorking() && !facade.IsDeviceNotAnswering()) destination = save.DestinationRequestsDone();
    return {VXUIRecovery::instance().GetProgressInfo().current, save.GetProgressInfo().current, destination};
}
} // namespace

void endAfterWriting(QObject* context, std::function<void()> end, bool leaving) {
    if (!isWriting()) {
        end();
        return;
    }
    VXUIController& facade = VXUIController::shared();
    if (facade.IsRecoveryRunning()) facade.StopRecvoery();
    if (facade.IsSaveWorking()) facade.StopSave();
    auto* poll = new QTimer(context);
    auto last = std::make_shared<std::pair<decltype(WritersProgress()), std::chrono::steady_clock::time_point>>(
        WritersProgress(), std::chrono::steady_clock::now());
    QObject::connect(poll, &QTimer::timeout, context, [poll, leaving, last, end = std::move(end)] {
        if (isWriting()) {
            if (!leaving) return;
            const auto now = std::chrono::steady_clock::now();
            if (const auto progress = WritersProgress(); progress != last->first) *last = {progress, now};
            if (now - last->second < kSilentWriterLeftAfter) return;
            CatchExeception::WriteLog("ending: a recovery or save silent since the stop (a read in flight) is left\n");
        }
        poll->stop();
        poll->deleteLater();
        end();
    });
    poll->start(20);
}

void endBySignal(int number) {
    VXUIRecovery::RemoveUnfinishedFiles(); // a preview's, say
    // As leaving by Quit: the instance lock and its socket go first (a new
    // start is not refused), then every other descriptor as the signal ends
    // the process.
    salvor::platform::SingleInstance::shared().release();
    EndBySignal(number);
}

} // namespace salvor::services
