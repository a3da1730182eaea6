// The progress box while a scan runs, the result summary when it ends, the
// deep-scan suggestion that points at the deep-scan button, and resizes.
#include "ui/windows/DetailWindow.h"

#include "platform/Localization.h"
#include "platform/MainThread.h"
#include "services/PublicUtilities.h"
#include "services/UIController.h"
#include "ui/widgets/AttachedWindow.h"
#include "ui/widgets/ImageButtons.h"
#include "ui/widgets/ProgressViews.h"
#include "ui/widgets/TCImageWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QLabel>
#include <QSplitter>

#include <chrono>
#include <functional>

namespace salvor::windows {

using platform::localizedFormat;

namespace {
// Widths in pixels that the left pane of the splitter is held between.
constexpr double kPopupSeconds = 8.0;
constexpr int kMinLeftPane = 223;
constexpr int kMaxLeftPane = 400;
} // namespace

void VXDeletailWindowController::getScanProgress() {
    VXUIController& facade = VXUIController::shared();
    isDeepScan = facade.IsDeepScan();
    // The view switch stays locked during a running deep scan unless it is paused.
    segment->setEnabled(!isDeepScan || isPause);
    double percent = 0;
    std::uint64_t count = 0;
    const QString remaining = facade.GetScanProgress(&percent, &count);
    const std::int64_t now = clock->now().toSecsSinceEpoch();
    // The remaining-time text changes at most once per clock second; a zero lastUpdateTime lets
    // the first call through.
    if (lastUpdateTime == 0 || now - lastUpdateTime >= 1) {
        remainTimeLabel->setText(localizedFormat("PAGE_FOUR_REMAININGTIME", remaining));
        lastUpdateTime = now;
    }
    findFilesLabel->setText(localizedFormat("PAGE_FOUR_FILESFOUND", QString::number(count)));
    // A value such as 0.6 shows as 0, so the bar stays empty until a whole percent is done.
    if (percent < 1) percent = 0;
    progressView->changeProgressValue(static_cast<float>(percent));

    // The flags reset while a scan runs, so each end of a scan can give its message again.
    if (facade.IsScanRunning()) toldDeviceGone = 0, toldUnreadable = 0;
    if (!facade.IsScanRunning()) {
        double goneAt = 0;
        // A device that went away cannot be scanned deeper either.
        const bool gone = facade.ScanEndedByDeviceGone(&goneAt);
        flowView->cacheManager().freeCache();
        if (selectTypeCount != 0) {
            // The path tree is complete whatever view is shown.
            facade.SetViewType(0);
            facade.RefreshData();
            outlineView->willReloadData();
            timeOutlineView->willReloadData();
            facade.GetScanTreeNodeData(&allDiskArr, false);
            facade.SetViewType(int(selectTypeCount));
            reloadOutlines();
        }
        segment->setEnabled(true);
        for (QWidget* w : std::initializer_list<QWidget*>{continueButton, deepScanLabel, progressView, loadImageView,
                                                          pauseButton, stopButton, continueScanButton})
            w->hide();
        recovertyButton->show();
        selectFilesLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        kit::setFrame(selectFilesLabel, kit::Frame{40, 40, 380, 18}, kit::autoresizingMask(selectFilesLabel));
        const double W = kit::frame(abox).width;
        // The recovery button is 100 wide and centred: in a box 460 wide it sits at x 180.
        kit::setFrame(recovertyButton, kit::Frame{W / 2 - 50, 10, 100, 30}, kit::kViewMinXMargin | kit::kViewMaxXMargin);
        findFilesLabel->hide();
        remainTimeLabel->hide();
        selectFilesLabel->show();
        search->setEnabled(true);
        isDeepScan = facade.IsDeepScan();
        createExportButton(isDeepScan);
        // The suggestion is for a finished quick scan of a device still present, not an import. It
        // pops up only while deepScanVC has not yet been made.
        if (!isDeepScan && !isImport && !gone) {
            continueButton->show();
            deepScanLabel->show();
            if (!deepScanVC) {
                deepScanVC = new VXDeepScanViewController;
                deepScanVC->delegate = this;
                showPopoverWithViewController(deepScanVC);
            }
        }
        ExpandeRootItem();
        isCanClick = 1;
        // These exits come before the summary text and the end messages.
        if (isCloseWindow) {
            if (!terminatePosts) terminateApplication();
            return;
        }
        if (isSelectBackHome) {
            isSelectBackHome = 0;
            doBackHomeAction(1);
            return;
        }
        std::uint64_t size = 0, files = 0;
        facade.GetScanFileSize(&size, &files);
        selectFilesLabel->setText(localizedFormat("PAGE_FOUR_ALL_FILES_SIZE",
                                                  VXPublicUtilities::longlongConvertVolSpace(static_cast<long long>(size)),
                                                  static_cast<long long>(files)));
        // At most one message is given per ended scan: device gone first, then a hung read, then
        // unreadable sectors. None is given once toldDetach is set.
        if (gone && !toldDeviceGone && !toldDetach) {
            toldDeviceGone = 1;
            tellDeviceGone(goneAt, files);
        } else if (!gone && !toldUnreadable && !toldDetach && facade.ScanStoppedWhileNotAnswering()) {
            // Stopped inside a read the device never answered: the device
            // hung, whatever the sectors read before it said.
            toldUnreadable = 1;
            tellStoppedNotAnswering(files);
        } else if (!gone && !toldUnreadable && !toldDetach && facade.GetScanUnreadableSectors() > 0) {
            // Not a clean scan: what the unreadable sectors held is not all listed.
            toldUnreadable = 1;
            tellUnreadable();
        }
    }
    // These buttons are set from isCanClick on every call, running or not.
    for (widgets::TCImageButton* b : {backHomeButton, pauseButton, stopButton}) b->setButtonEnabled(isCanClick);
}

namespace {

// While the suggestion shows, a press anywhere in its window lets it go and
// still reaches what was pressed (the bubble takes no clicks of its own, so it
// never swallows one meant for the tabs or rows under it).
class DismissOnPress : public QObject {
public:
    DismissOnPress(QWidget* window, std::function<void()> dismiss, QObject* owner)
        : QObject(owner), window_(window), dismiss_(std::move(dismiss)) {
        // The filter sees every event in the application. Its owner is the bubble, so it is
        // deleted with the bubble.
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only the first press in the suggestion's window counts. Returning false still delivers
        // the press to its target.
        if (event->type() != QEvent::MouseButtonPress || !window_ || done_) return false;
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w || w->window() != window_->window()) return false;
        done_ = true;
        // Not inside the press: the bubble goes once it has been delivered.
        QTimer::singleShot(0, this, [this] { dismiss_(); });
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::function<void()> dismiss_;
    bool done_ = false;
};

void letClicksThrough(QWidget* bubble, QWidget* window, std::function<void()> dismiss) {
    if (!bubble) return;
    bubble->setAttribute(Qt::WA_TransparentForMouseEvents);
    new DismissOnPress(window, std::move(dismiss), bubble);
}

// The centre of a control in its window, lower-left origin.
QPointF centreInWindow(QWidget* control, QWidget* window) {
    const QPoint c = control->mapTo(window, control->rect().center());
    // The y axis is flipped: in a window 600 high, a centre at y 100 gives 500.
    return {double(c.x()), double(window->height() - c.y())};
}
} // namespace

void VXDeletailWindowController::showPopoverWithViewController(VXDeepScanViewController* vc) {
    // An existing bubble is kept, but each call still schedules another hide.
    if (!attachedWindow) {
        popView = vc->view();
        attachedWindow = widgets::MAAttachedWindow::initWithView(popView, centreInWindow(pointButton, aWindow), aWindow,
                                                                 widgets::MASideBottomRight, 10);
        letClicksThrough(attachedWindow, aWindow, [this] { popupViewHidden(); });
        if (attachedWindow) attachedWindow->show();
    }
    // kPopupSeconds is 8, so the bubble goes after 8000 ms unless a press dismisses it earlier.
    platform::performAfterDelay(std::chrono::milliseconds(std::lround(kPopupSeconds * 1000)),
                                [this] { popupViewHidden(); }, this);
}

void VXDeletailWindowController::popupViewHidden() {
    if (attachedWindow) {
        // The view stays with its controller; only the bubble goes.
        if (popView) {
            popView->hide();
            // Detaching the view keeps it from being deleted along with the bubble, its Qt parent.
            popView->setParent(nullptr);
        }
        attachedWindow->hide();
        attachedWindow->deleteLater();
        attachedWindow = nullptr;
    }
    // This is set even with no bubble, and it stops windowDidResize from rebuilding the bubble.
    isClodePopView = 1;
}

void VXDeletailWindowController::windowDidResize() {
    if (!aWindow) return;
    if (titleImage) kit::setFrame(titleImage, kit::Frame{titleBarView->width() / 2.0 - 118, 81, 15, 15});
    double percent = 0;
    std::uint64_t count = 0;
    VXUIController::shared().GetScanProgress(&percent, &count);
    progressView->changeProgressValue(static_cast<float>(percent));
    const int left = splistLeftView->width();
    // The left pane is clamped: a width of 180 becomes 223, and the right pane gets the rest after
    // the handle, at least 1.
    if (left < kMinLeftPane || left > kMaxLeftPane) {
        const int width = left < kMinLeftPane ? kMinLeftPane : kMaxLeftPane;
        splistView->setSizes({width, std::max(1, splistView->width() - width - splistView->handleWidth())});
    }
    splistView->update();
    // A bubble still showing is rebuilt at the button's new position. The view is detached first
    // so the old bubble does not delete it.
    if (attachedWindow && !isClodePopView && popView) {
        popView->setParent(nullptr);
        attachedWindow->hide();
        attachedWindow->deleteLater();
        attachedWindow = widgets::MAAttachedWindow::initWithView(popView, centreInWindow(pointButton, aWindow), aWindow,
                                                                 widgets::MASideBottomRight, 10);
        letClicksThrough(attachedWindow, aWindow, [this] { popupViewHidden(); });
        if (attachedWindow) attachedWindow->show();
    }
}

} // namespace salvor::windows
