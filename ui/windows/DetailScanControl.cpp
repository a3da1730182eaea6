// Scan control from the results window: pause and resume, stop, back home
// to a new start window, and a deep scan of the same device in this window.
#include "ui/windows/DetailWindow.h"

#include "platform/Localization.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "services/EndSignals.h"
#include "services/Log.h"
#include "services/UIController.h"
#include "ui/kit/Alert.h"
#include "ui/kit/ModalSession.h"
#include "ui/kit/ViewAnimation.h"
#include "ui/widgets/ImageButtons.h"
#include "ui/widgets/ProgressViews.h"
#include "ui/widgets/TCImageWindow.h"
#include "ui/windows/AppDelegate.h"
#include "ui/windows/ProgressWindow.h"
#include "ui/windows/RootWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>

#include <chrono>

namespace salvor::windows {

using platform::localizedString;
using platform::NotificationCenter;

namespace {

// Length in seconds of the animation group in hideRecoveryButtonAnimated, shared by the box and
// the button so both slides end together.
constexpr double kSlideSeconds = 0.4;
// Posted when the list read again on going home stands (the device page,
// once shown, reads it again on this post).
constexpr const char* kDevicesListedAfterHome = "DeviceListRefreshed";

// The function-local static holds the start window last made by showRootWindow; because it is a
// QPointer it reads as null once that window has been deleted, so lastShownRootWindow never hands
// out a pointer to a freed window.
QPointer<VXRootWindowController>& shownRoot() {
    static QPointer<VXRootWindowController> root;
    return root;
}

// Deleted once no modal run is on the stack: a run entered from one of the
// object's handlers (the export's progress window) may return into it.
void releaseWhenIdle(QObject* object) {
    // The guard is taken before the check so that each retry can tell whether the object was
    // deleted while it waited.
    QPointer<QObject> guard(object);
    // With no modal run on the stack, deleteLater frees the object when control is back in the
    // main loop; inside a modal run the check is repeated every 100 ms, and a deleted object ends
    // the retries because the guard is then null.
    if (kit::modalDepth() == 0) {
        object->deleteLater();
        return;
    }
    platform::performAfterDelay(std::chrono::milliseconds(100), [guard] {
        if (guard) releaseWhenIdle(guard);
    });
}

// Field-for-field conversions between kit::Frame and QRectF, needed because the animation group
// works on QRectF while the views are placed through kit frames.
QRectF asRect(const kit::Frame& f) { return {f.x, f.y, f.width, f.height}; }
kit::Frame asFrame(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }

// Builds the two-button warning used by the stop and back-home questions; every text is looked up
// through localizedString, and the caller opens it as a sheet.
kit::Alert sheetAlert(const char* title, const char* yes, const char* no, const char* informative) {
    kit::Alert alert(localizedString(title), localizedString(yes), localizedString(no), {}, localizedString(informative));
    alert.setIcon(QStringLiteral("warning_b"));
    // Dismissed, the question changes nothing: the scan goes on, the results stay.
    alert.setSafeAnswer(kit::kAlertAlternateReturn);
    return alert;
}

} // namespace

VXRootWindowController* VXDeletailWindowController::lastShownRootWindow() { return shownRoot(); }

// The facade's toggle is sent first; the local isPause flag is then flipped to match, starting
// from the 0 that windowDidLoad sets.
void VXDeletailWindowController::pauseButtonClick() {
    VXUIController& facade = VXUIController::shared();
    facade.PauseOrResumeScan();
    // If the scan is no longer running after the toggle, the click finishes it instead:
    // StopScan(1), clicks are locked and getScanProgress brings the display up to date.
    if (!facade.IsScanRunning()) {
        isPause = 0;
        facade.StopScan(1);
        isCanClick = 0;
        getScanProgress();
        return;
    }
    searchClearButtonClick();
    stopImageLoading();
    stopGridImageLoading();
    isPause = isPause ? 0 : 1;
    isDeepScan = facade.IsDeepScan();
    // Resuming a deep scan locks the switch on the list view and shows that view; in every other
    // case the switch stays usable.
    if (isDeepScan && !isPause) {
        segment->setEnabled(false);
        segment->setSelectedSegment(0);
        segmentSelect(0);
    } else {
        segment->setEnabled(true);
    }
    // Resuming clears every tick, swaps continue for pause, disables search, slides the recovery
    // button out if shown, and refreshes the page after 500 ms.
    if (!isPause) {
        untickAllRoots();
        pauseButton->show();
        continueScanButton->hide();
        search->setEnabled(false);
        if (recovertyButton->isVisible()) hideRecoveryButtonAnimated(110);
        selectFilesLabel->hide();
        findFilesLabel->show();
        remainTimeLabel->show();
        platform::performAfterDelay(std::chrono::milliseconds(500), [this] { refashDetailPageData(); }, this);
    } else {
        isCanClick = 1;
        pauseButton->hide();
        continueScanButton->show();
        search->setEnabled(true);
    }
}

// Ignored once the window is closing; the scan is paused while the question is open unless the
// user had paused it already.
void VXDeletailWindowController::stopButtonClick() {
    if (isCloseWindow) return;
    stopButton->setImageFromFileNormalName(QStringLiteral("del_normal"), QStringLiteral("del_press"),
                                           QStringLiteral("del_normal"), QStringLiteral("del_normal"));
    if (!isPause) VXUIController::shared().PauseOrResumeScan();
    sheetAlert("PAGE_FOUR_SCAN_STOP_TITLE", "PAGE_FOUR_SCAN_STOP_YES_BUTTON", "PAGE_FOUR_SCAN_STOP_NO_BUTTON",
               "PAGE_FOUR_SCAN_STOP_NODE")
        .beginSheetModalForWindow(window(), [this](int code) { alertEndedStop(code); }, this);
}

// The alternate answer keeps the scan: it is resumed only when this question paused it, so a scan
// the user paused stays paused.
void VXDeletailWindowController::alertEndedStop(int code) {
    if (code == kit::kAlertAlternateReturn) {
        if (isPause) return;
        VXUIController::shared().PauseOrResumeScan();
        isCanClick = 1;
        return;
    }
    // Any other answer stops the scan: ticks and the recovery button go, the four bar buttons are
    // disabled, and stopAction runs 500 ms later.
    untickAllRoots();
    if (recovertyButton->isVisible() && isPause) hideRecoveryButtonAnimated(100);
    isPause = 0;
    search->setEnabled(false);
    recovertyButton->hide();
    for (widgets::TCImageButton* b : {pauseButton, continueScanButton, stopButton, backHomeButton})
        b->setButtonEnabled(false);
    platform::performAfterDelay(std::chrono::milliseconds(500), [this] { stopAction(); }, this);
}

void VXDeletailWindowController::stopAction() {
    VXUIController::shared().StopScan(0);
    getScanProgress();
    isCanClick = 0;
    continueScanButton->setButtonEnabled(false);
}

// With a scan running the user is asked first, the scan paused meanwhile; otherwise the page end
// time is recorded and doBackHomeAction(1) goes home, asking about an unsaved result on the way.
void VXDeletailWindowController::backButtonAction() {
    if (isCloseWindow) return;
    VXUIController& facade = VXUIController::shared();
    if (facade.IsScanRunning()) {
        if (!facade.IsPause()) facade.PauseOrResumeScan();
        sheetAlert("PAGE_FOUR_SCAN_BACKHOME_TITLE", "PAGE_FOUR_SCAN_BACKHOME_YES_BUTTON",
                   "PAGE_FOUR_SCAN_BACKHOME_NO_BUTTON", "PAGE_FOUR_SCAN_BACKHOME_NODE")
            .beginSheetModalForWindow(window(), [this](int code) { alertEndedBackHome(code); }, this);
        return;
    }
    tPageEnd = QDateTime::currentSecsSinceEpoch();
    doBackHomeAction(1);
}

// The alternate answer resumes the scan unless it was paused before, mirroring alertEndedStop.
void VXDeletailWindowController::alertEndedBackHome(int code) {
    VXUIController& facade = VXUIController::shared();
    if (code == kit::kAlertAlternateReturn) {
        if (!isPause) facade.PauseOrResumeScan();
        isCanClick = 1;
        return;
    }
    untickAllRoots();
    isPause = 0;
    for (widgets::TCImageButton* b : {backHomeButton, continueScanButton, stopButton, recovertyButton})
        b->setButtonEnabled(false);
    // If the scan has already ended the window goes home at once; if it still runs,
    // isSelectBackHome stays 1 and the move home is left for later.
    facade.StopScan(1);
    isCanClick = 0;
    isSelectBackHome = 1;
    if (!facade.IsScanRunning()) {
        isSelectBackHome = 0;
        doBackHomeAction(1);
    }
}

// A nonzero flag first offers to save the result; when SaveScanResult holds the leave, its
// callback disables Home and re-enters here with flag 1 once writing has ended. Flag 0, used after
// a detach, skips the save step.
void VXDeletailWindowController::doBackHomeAction(int flag) {
    if (flag && !SaveScanResult([this] {
            // Home once the save has ended; no second Home meanwhile.
            backHomeButton->setButtonEnabled(false);
            services::endAfterWriting(this, [this] { doBackHomeAction(1); });
            // Putting back the file saved there before may take a while.
            VXProgressWindow::showWhileSaveEnds();
        }))
        return;
    // Set first, so a scan update that arrives during the teardown stops in DataInitFinished
    // before scheduling more work.
    shuttingDown = 1;
    untickAllRoots();
    stopImageLoading();
    stopGridImageLoading();
    services::writeLog("begin back home\n");
    NotificationCenter::defaultCenter().post("SetLangauageMemu");
    stopRefreshTimer();
    clearList();
    services::writeLog("begin send data to server\n");
    VXUIController& facade = VXUIController::shared();
    facade.SpyIDIncreateTable2(4162, isDeepScan);
    facade.SpyIDSaveToServerTable();
    services::writeLog("finish send data to server\n");
    selectTypeCount = 0;
    facade.SetViewType(0);
    resetCounters();
    // Observers go before the found files are dropped, so no late notification can fill the
    // emptied views again.
    NotificationCenter::defaultCenter().removeObserver(this);
    // The next scan frees the found nodes: no view keeps a handle to them.
    dropFoundFiles();
    close();
    // The new start window comes 200 ms after this window has closed; the delayed call is tied to
    // this object.
    platform::performAfterDelay(std::chrono::milliseconds(200), [this] { showRootWindow(); }, this);
    services::writeLog("finish back home\n");
}

// Every view is told to expect a reload before the lists and cached images are released, so none
// keeps a handle to a freed node.
void VXDeletailWindowController::dropFoundFiles() {
    clearList();
    outlineView->willReloadData();
    timeOutlineView->willReloadData();
    opDataFile.reset();
    for (OpNodeList* roots : {&allDiskArr, &allTypeArr, &allCreatTimeArr, &allModifyTimeArr}) roots->clear();
    reloadOutlines();
    photos.clear();
    flowView->cacheManager().freeCache();
    flowView->reloadData();
}

// The new start window is recorded in shownRoot, becomes the delegate's root window and takes its
// menu before it is shown and centred.
void VXDeletailWindowController::showRootWindow() {
    auto* root = new VXRootWindowController;
    root->isNotFristLoad = 1;
    shownRoot() = root;
    if (VXAppDelegate* app = VXAppDelegate::current()) {
        // The new start window takes the old one's place; the old one, and
        // this window with it, go once the loop is back.
        VXRootWindowController* old = app->rootWindowCon;
        app->rootWindowCon = root;
        root->imageWindow()->setApplicationMenu(app->menu());
        if (old) {
            // This window is scheduled for release only when the old start window points to it;
            // that link is cleared first so the old window cannot reach it afterwards.
            if (old->deletailWC == this) {
                old->deletailWC = nullptr;
                releaseWhenIdle(this);
            }
            releaseWhenIdle(old);
        }
    }
    root->showWindow();
    centerWindow(root->window());
    root->window()->activateWindow();
    // Listed on a thread of its own: a device that hangs never holds the
    // start window blank; its device page waits for the list.
    VXUIController::shared().RefreshDeviceInfoInBackground(kDevicesListedAfterHome);
}

// Refused while a save runs; otherwise the page is reset to its scanning state, the found files
// are dropped, and doDeepScanAction follows 200 ms later.
void VXDeletailWindowController::deepSrcanButtonAction() {
    // The scan would free the nodes the save still reads.
    if (VXProgressWindow::refusedWhileSaving()) return;
    untickAllRoots();
    popupViewHidden();
    stopImageLoading();
    stopGridImageLoading();
    resetCounters();
    showNoValueNote();
    isCanClick = 1;
    isPause = 0;
    isDeepScan = 1;
    segment->setEnabled(true);
    segment->setSelectedSegment(0);
    selectSegmentCount = 0;
    for (QWidget* w : std::initializer_list<QWidget*>{tableScrollView, tableView, progressView, loadImageView,
                                                      pauseButton, stopButton, findFilesLabel, remainTimeLabel})
        w->show();
    // Only this list is null-checked, since some of its widgets may not have been made.
    for (QWidget* w : std::initializer_list<QWidget*>{coverFlower, gridView, selectFilesLabel, continueButton,
                                                      deepScanLabel, exportButton, recovertyButton})
        if (w) w->hide();
    continueButton->setButtonEnabled(false);
    search->setEnabled(false);
    dropFoundFiles();
    platform::performAfterDelay(std::chrono::milliseconds(200), [this] { doDeepScanAction(); }, this);
}

// The time trees are marked for rebuilding and bSave cleared; the deep scan's updates arrive under
// "NormalScranValue", the same name DataInitFinished listens to.
void VXDeletailWindowController::doDeepScanAction() {
    VXUIController& facade = VXUIController::shared();
    ClearSelectedFilesInfo();
    for (widgets::TCImageButton* b : {backHomeButton, pauseButton, stopButton}) b->setButtonEnabled(false);
    continueScanButton->setButtonEnabled(true);
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    bSave = 0;
    facade.ResetShouldBuild();
    // An update that came in the meantime may have filled the views again.
    dropFoundFiles();
    facade.DoDeepScan("NormalScranValue");
}

// The box grows by 100 while the button slides to x = new width + xOffset, y 17, size 100 x 30;
// e.g. a 600-wide box and xOffset 110 send it to x 810. The button is hidden at the end only if it
// still exists.
void VXDeletailWindowController::hideRecoveryButtonAnimated(double xOffset) {
    kit::Frame box = kit::frame(subBox);
    const kit::Frame from = box;
    box.width += 100;
    kit::AnimationGroup group(kSlideSeconds);
    auto place = [](QWidget* v, const QRectF& r) { kit::setFrame(v, asFrame(r)); };
    group.animateFrame(subBox, asRect(from), asRect(box), place);
    group.animateFrame(recovertyButton, asRect(kit::frame(recovertyButton)),
                       QRectF(box.width + xOffset, 17, 100, 30), place);
    group.run([button = QPointer<widgets::TCImageButton>(recovertyButton)] {
        if (button) button->hide();
    });
}

} // namespace salvor::windows
