/*
 * Builds three recovery dialogs in code: a progress dialog with three stacked panels (progress,
 * stop question, no-space question), a finished dialog with the save folder link and share
 * buttons, and a not-finished dialog that tells what was and was not copied. Helpers in the
 * anonymous namespace place panels, labels and buttons by frame. setFolderLink stores a folder
 * path on a label, and the dialogs open that folder when the link is clicked. The progress dialog
 * reports each answer to its delegate through tell, and quitAsked_ ties an application quit to the
 * stop question. The not-finished dialog needs setFilesNotWhole before its window is built, then
 * changeRecoveryFilesPoint to fill its text.
 */
#include "ui/windows/RecoveryDialogs.h"

#include "platform/Localization.h"
#include "platform/NotificationCenter.h"
#include "services/UIController.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/Geometry.h"
#include "ui/kit/ModalSession.h"
#include "ui/widgets/ImageButtons.h"
#include "ui/widgets/ProgressViews.h"
#include "ui/widgets/TCImageWindow.h"
#include "ui/windows/DeviceWaitLine.h"
#include "ui/windows/LinkUrl.h"

#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>

#include <algorithm>

namespace salvor::windows {

using platform::localizedString;

namespace {

// Width shared by all three dialogs; their 420-wide rows sit 20 in from each side.
constexpr double kWidth = 460;
// Dynamic property name under which setFolderLink keeps the real path, since the link's href is
// always the fixed word "folder".
constexpr const char* kLinkPath = "folderLinkPath";

// The panel takes the parent's current size, so the parent must already have its final size; the
// panels of one dialog all cover the same area.
QWidget* addPanel(QWidget* parent, const char* name) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(QLatin1String(name));
    kit::setFrame(panel, kit::Frame{0, 0, double(parent->width()), double(parent->height())});
    return panel;
}

// Text starts empty; each caller sets it later, after the localized strings are looked up.
QLabel* addText(QWidget* parent, const char* name, const kit::Frame& f, double points, bool wrap = false) {
    QLabel* l = widgets::makeLabel(QString(), points, 0);
    l->setParent(parent);
    kit::setFrame(l, f);
    l->setObjectName(QLatin1String(name));
    l->setWordWrap(wrap);
    return l;
}

QPushButton* addPushButton(QWidget* parent, const char* name, const QString& title, const kit::Frame& f) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(QLatin1String(name));
    b->setFocusPolicy(Qt::StrongFocus);
    kit::setFrame(b, f);
    return b;
}

// A confirmation button as read from a window description: usable once enabled.
widgets::TCImageButton* addImageButton(QWidget* parent, const char* name, const kit::Frame& f) {
    // Buttons read from a description start unusable; windowDidLoad enables them.
    widgets::TCImageButton* b = widgets::TCImageButton::fromDescription(parent);
    b->setObjectName(QLatin1String(name));
    kit::setFrame(b, f);
    return b;
}

// Return and Enter press the window's default button (the dialog's own
// shortcut finds it; a second shortcut for the same keys would make both
// ambiguous, and neither would fire).
void bindReturn(QWidget* /*window*/, QPushButton* button) { button->setDefault(true); }

// The title bar of the recovery dialogs: the window's title and one blank.
widgets::DialogTitleBar installBar(widgets::TCImageWindow* w) {
    // The bar's title gets the window title plus a trailing space; with no title label the bar is
    // returned unchanged.
    widgets::DialogTitleBar bar = widgets::installDialogTitleBar(w);
    if (bar.title) bar.title->setText(localizedString("WINDOW_TOP_TITLE") + QLatin1Char(' '));
    return bar;
}

} // namespace

// The tooltip is set even for an empty path, so an empty path clears any earlier tooltip.
void setFolderLink(QLabel* label, const QString& path) {
    if (!label) return;
    label->setToolTip(path);
    // No folder: the label keeps what it showed and links nowhere.
    if (path.isEmpty()) return;
    label->setProperty(kLinkPath, path);
    label->setTextFormat(Qt::RichText);
    label->setFont(kit::systemFont(12));
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The path is HTML-escaped, so a name holding < or & shows literally instead of breaking the
    // markup.
    label->setText(QStringLiteral("<a href=\"folder\" style=\"color: rgb(90, 160, 255); text-decoration: underline;\">%1</a>")
                       .arg(path.toHtmlEscaped()));
}

// A null label, or one never given a path, yields an empty string, which openFolder ignores.
QString folderLinkPath(const QLabel* label) { return label ? label->property(kLinkPath).toString() : QString(); }

void openFolder(const QString& path) {
    if (!path.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// ---- progress dialog ----------------------------------------------------------

VXShowScanProgressWindowController::VXShowScanProgressWindowController()
    : FadingDialog(QStringLiteral("VXShowScanProgressWindowController"), QSize(int(kWidth), 170)) {}

// All three panels are built at once over the same area; showPanel keeps exactly one of them
// visible.
void VXShowScanProgressWindowController::awakeFromNib() {
    QWidget* content = imageWindow()->contentView();

    recoveryProgressView = addPanel(content, "recoveryProgressView");
    titleLabel = addText(recoveryProgressView, "titleLabel", {20, 128, 420, 20}, 14);
    scaningFileName = addText(recoveryProgressView, "scaningFileName", {20, 98, 420, 18}, 12);
    progressBar = new QProgressBar(recoveryProgressView);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    widgets::styleProgressBar(progressBar);
    kit::setFrame(progressBar, kit::Frame{20, 70, 420, 14});
    // Under the bar, while the recovery waits for its device.
    deviceWaitLabel = addText(recoveryProgressView, "deviceWaitLine", {20, 50, 420, 17}, 12);
    sayWhileDeviceIsWaitedFor(deviceWaitLabel);
    stopButton = addPushButton(recoveryProgressView, "stopButton", localizedString("PAGE_FOUR_RECOVERY_STOP_YES_BUTTON"),
                               {340, 18, 100, 30});
    connect(stopButton, &QPushButton::clicked, this, [this] { stopProgressButtonAction(); });

    warningView = addPanel(content, "warningView");
    warningTitle = addText(warningView, "warningTitle", {20, 128, 420, 20}, 14);
    warningNode = addText(warningView, "warningNode", {20, 64, 420, 56}, 12, true);
    noButton = addImageButton(warningView, "noButton", {230, 18, 100, 30});
    yesButton = addImageButton(warningView, "yesButton", {340, 18, 100, 30});
    connect(noButton, &QAbstractButton::clicked, this, [this] { noButtonAction(); });
    connect(yesButton, &QAbstractButton::clicked, this, [this] { yesButtonAction(); });

    noMemeryView = addPanel(content, "noMemeryView");
    noMemeryTitle = addText(noMemeryView, "noMemeryTitle", {20, 128, 420, 20}, 14);
    noMemeryNode = addText(noMemeryView, "noMemeryNode", {20, 64, 420, 56}, 12, true);
    noMemeryContinueButton = addImageButton(noMemeryView, "noMemeryContinueButton", {200, 18, 130, 30});
    noMemeryCancelButton = addImageButton(noMemeryView, "noMemeryCancelButton", {340, 18, 100, 30});
    connect(noMemeryContinueButton, &QAbstractButton::clicked, this, [this] { continueButtonAction(); });
    connect(noMemeryCancelButton, &QAbstractButton::clicked, this, [this] { cancelButtonAction(); });

    titleLabel->setText(localizedString("PAGE_FOUR_RECOVER_PROGRESS_TITLE"));
    warningTitle->setText(localizedString("PAGE_FOUR_RECOVERY_STOP_TITLE"));
    warningNode->setText(localizedString("PAGE_FOUR_RECOVERY_STOP_NODE"));
    yesButton->setText(localizedString("PAGE_FOUR_RECOVERY_STOP_YES_BUTTON"));
    noButton->setText(localizedString("PAGE_FOUR_RECOVERY_STOP_NO_BUTTON"));
    noMemeryTitle->setText(localizedString("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"));
    noMemeryNode->setText(localizedString("PAGE_FOUR_RECOVERY_NO_SPACE_NODE"));
    // The button that goes on carries the NO text, the one that stops the YES text.
    noMemeryContinueButton->setText(localizedString("PAGE_FOUR_RECOVERY_NO_SPACE_NO_BUTTON"));
    noMemeryCancelButton->setText(localizedString("PAGE_FOUR_RECOVERY_NO_SPACE_YES_BUTTON"));

    // The dialog opens on the progress panel; the other two appear only through the stop button, a
    // quit or setNoMemeryViewHidden.
    showPanel(recoveryProgressView);
    fadeIn();
}

// Enables the four image buttons that awakeFromNib created, so it relies on awakeFromNib having
// run first.
void VXShowScanProgressWindowController::windowDidLoad() {
    bar = installBar(imageWindow());
    for (widgets::TCImageButton* b : {yesButton, noButton, noMemeryContinueButton, noMemeryCancelButton})
        b->setButtonEnabled(true);
}

void VXShowScanProgressWindowController::showPanel(QWidget* panel) {
    for (QWidget* p : {recoveryProgressView, warningView, noMemeryView}) p->setVisible(p == panel);
}

void VXShowScanProgressWindowController::changeProgressValue(double percent, const QString& name) {
    window();
    // Fractions are dropped and the value is held to the bar's range: 104.7 shows 100, 42.9 shows
    // 42, and -3 shows 0.
    progressBar->setValue(int(std::clamp(percent, 0.0, 100.0)));
    // A null name keeps the file name shown before, while an empty but non-null name clears it.
    if (!name.isNull()) scaningFileName->setText(name);
}

void VXShowScanProgressWindowController::setNoMemeryViewHidden() {
    window();
    showPanel(noMemeryView);
}

// With no delegate, answers change only the visible panel.
void VXShowScanProgressWindowController::tell(int action) {
    if (delegate_) delegate_->stopButtonAction(action);
}

// Only asks; the delegate hears 1, the same code as for going on, so the recovery is not stopped
// here.
void VXShowScanProgressWindowController::stopProgressButtonAction() {
    showPanel(warningView);
    tell(1);
}

void VXShowScanProgressWindowController::noButtonAction() {
    quitAsked_ = false;
    showPanel(recoveryProgressView);
    tell(1);
}

void VXShowScanProgressWindowController::yesButtonAction() {
    // The flag is read before it is cleared, so the quit notification goes out only when the
    // question came from applicationShouldTerminate.
    const bool quit = quitAsked_;
    quitAsked_ = false;
    // The modal session ends before the delegate hears 2, the only code that stops the recovery.
    kit::stopModalFor(window());
    tell(2);
    // The delegate has stopped the recovery; the application ends once it has.
    if (quit) platform::NotificationCenter::defaultCenter().post("appWillTerminate");
}

// Closing has three outcomes: during a quit question it returns to progress, on the progress panel
// it asks, and otherwise it counts as Yes.
void VXShowScanProgressWindowController::closeWindow() {
    if (quitAsked_) {
        // Escape on the quit's question: no quit, the recovery goes on.
        quitAsked_ = false;
        // With the no-space panel showing instead of the question, only the quit flag is dropped
        // and no panel changes.
        if (!warningView->isHidden()) noButtonAction();
        return;
    }
    if (recoveryProgressView && recoveryProgressView->isVisible())
        stopProgressButtonAction();
    else
        yesButtonAction();
}

// Always refuses the quit for now; the quit happens later, when Yes posts appWillTerminate.
bool VXShowScanProgressWindowController::applicationShouldTerminate() {
    window();
    quitAsked_ = true;
    // If the stop question is already up, it is reused and quitAsked_ is just set.
    if (!recoveryProgressView->isHidden()) stopProgressButtonAction();
    QWidget* w = window();
    w->raise();
    w->activateWindow();
    return false;
}

// Closing the window counts as choosing stop; false keeps the window until stopModalFor and the
// delegate end it.
bool VXShowScanProgressWindowController::windowShouldClose(QWidget*) {
    yesButtonAction();
    return false;
}

// Going on after the no-space warning behaves like No on the stop question.
void VXShowScanProgressWindowController::continueButtonAction() {
    quitAsked_ = false;
    showPanel(recoveryProgressView);
    tell(1);
}

// ---- finished dialog --------------------------------------------------------

VXScanEndSaveWindowController::VXScanEndSaveWindowController()
    : FadingDialog(QStringLiteral("VXScanEndSaveWindowController"), QSize(int(kWidth), 200)) {}

void VXScanEndSaveWindowController::awakeFromNib() {
    QWidget* content = imageWindow()->contentView();
    recoveryEndTitle = addText(content, "recoveryEndTitle", {20, 158, 420, 20}, 14);
    recoveryEndNode = addText(content, "recoveryEndNode", {20, 128, 420, 20}, 12);
    savePathLabel = addText(content, "savePathLabel", {20, 96, 420, 22}, 12);
    // The href is ignored; the path comes back from the label's stored property.
    connect(savePathLabel, &QLabel::linkActivated, this, [this] { jumpToSavePath(); });
    facebookButton = addPushButton(content, "facebookButton", QStringLiteral("Facebook"), {20, 18, 90, 30});
    twitterButton = addPushButton(content, "twitterButton", QStringLiteral("Twitter"), {116, 18, 90, 30});
    googleButton = addPushButton(content, "googleButton", QStringLiteral("Google"), {212, 18, 90, 30});
    connect(facebookButton, &QPushButton::clicked, this, [this] { facebookButtonAction(); });
    connect(twitterButton, &QPushButton::clicked, this, [this] { twitterButtonAction(); });
    connect(googleButton, &QPushButton::clicked, this, [this] { googleAddButtonAction(); });
    okButton = addPushButton(content, "okButton", QString(), {360, 18, 80, 30});
    connect(okButton, &QPushButton::clicked, this, [this] { okButtonAction(); });
    // Return and Enter press OK through the dialog's default button.
    bindReturn(imageWindow(), okButton);

    recoveryEndTitle->setText(localizedString("PAGE_FOUR_RECOVER_END_TITLE"));
    recoveryEndNode->setText(localizedString("PAGE_FOUR_RECOVER_END_NODE"));
    okButton->setText(localizedString("PAGE_FOUR_RECOVERY_STOP_BUTTON"));
    fadeIn();
}

void VXScanEndSaveWindowController::windowDidLoad() {
    bar = installBar(imageWindow());
    // savePathStr_ must be set before the window loads; if it is empty the label stays blank.
    setFolderLink(savePathLabel, savePathStr_);
    okButton->setFocus();
}

void VXScanEndSaveWindowController::jumpToSavePath() { openFolder(folderLinkPath(savePathLabel)); }

void VXScanEndSaveWindowController::okButtonAction() {
    // The window pointer is taken before close() so that the modal session can still be ended on
    // it.
    QWidget* w = window();
    close();
    kit::stopModalFor(w);
}

void VXScanEndSaveWindowController::facebookButtonAction() {
    // Each share button records its own id before opening its link.
    VXUIController::shared().SpyIDStringTable2(4132, QStringLiteral("1"));
    VXLinkUrl::open(VXLinkUrl::GetUrl(QStringLiteral("FaceBookURL")));
}

void VXScanEndSaveWindowController::twitterButtonAction() {
    VXUIController::shared().SpyIDStringTable2(4131, QStringLiteral("1"));
    const QString url = VXLinkUrl::GetUrl(QStringLiteral("Twitter"));
    // Characters in ":/?&=#%+" stay as they are, so the URL's structure and any existing escapes
    // survive and only other characters, such as spaces, are encoded.
    VXLinkUrl::open(QString::fromLatin1(QUrl::toPercentEncoding(url, ":/?&=#%+")));
}

void VXScanEndSaveWindowController::googleAddButtonAction() {
    VXUIController::shared().SpyIDStringTable2(4130, QStringLiteral("1"));
    VXLinkUrl::open(VXLinkUrl::GetUrl(QStringLiteral("GoogleURL")));
}

// ---- not-finished dialog ------------------------------------------------------

VXScanNotEndSaveWindowController::VXScanNotEndSaveWindowController()
    : FadingDialog(QStringLiteral("VXScanNotEndSaveWindowController"), QSize(int(kWidth), 170)) {}

// Sizes the dialog for the file lists. For example, with kDamagedNamed at least 2, two damaged
// names and 5 unread give 1+2+0 = 3 lines, so 54 + 36 = 90 extra and a height of 260.
void VXScanNotEndSaveWindowController::setFilesNotWhole(double unread, const QStringList& damaged) {
    unread_ = unread;
    damaged_ = damaged;
    // A line for the heading, one per name, one for the others' count.
    const int lines = damaged.isEmpty() ? 0 : 1 + int(std::min<qsizetype>(damaged.size(), kDamagedNamed)) +
                                                  (damaged.size() > kDamagedNamed ? 1 : 0);
    // Each line is 18 high; the unread sentence gets 36, room for two wrapped lines.
    extraHeight_ = 18.0 * lines + (unread > 0 ? 36.0 : 0.0);
    contentSize_.setHeight(170 + int(extraHeight_));
}

void VXScanNotEndSaveWindowController::awakeFromNib() {
    QWidget* content = imageWindow()->contentView();
    // awakeFromNib reads extraHeight_ here, so setFilesNotWhole must come before the window is
    // built.
    showRecoveryNoteLabel = addText(content, "showRecoveryNoteLabel", {20, 96, 420, 52 + extraHeight_}, 12, true);
    // File names are shown as they are, never read as markup.
    showRecoveryNoteLabel->setTextFormat(Qt::PlainText);
    savePathLabel = addText(content, "savePathLabel", {20, 64, 420, 22}, 12);
    connect(savePathLabel, &QLabel::linkActivated, this, [this] { jumpToSavePath(); });
    okButton = addPushButton(content, "okButton", localizedString("PAGE_FOUR_RECOVERY_STOP_BUTTON"), {360, 18, 80, 30});
    connect(okButton, &QPushButton::clicked, this, [this] { okButtonAction(); });
    bindReturn(imageWindow(), okButton);
    fadeIn();
}

void VXScanNotEndSaveWindowController::windowDidLoad() {
    bar = installBar(imageWindow());
    okButton->setFocus();
}

void VXScanNotEndSaveWindowController::changeRecoveryFilesPoint(double count, const QString& path,
                                                                 double notRecovered, bool sourceGone, bool ranToEnd) {
    window();
    setFolderLink(savePathLabel, path);
    // With nothing copied, no file is said to be in the folder.
    // A recovery that ran to its end with no copy holding zeros says nothing
    // of zeros in the folder.
    const bool zeros = !damaged_.isEmpty() || unread_ <= 0;
    // Order of choice: a lost source first, then a full run with zeros, then a full run without,
    // and otherwise a run cut short.
    const char* none = sourceGone          ? "PAGE_FOUR_RECOVER_DEVICE_GONE_NONE"
                       : ranToEnd && zeros ? "PAGE_FOUR_RECOVER_FAILED_NONE"
                       : ranToEnd          ? "PAGE_FOUR_RECOVER_UNREAD_NONE"
                                           : "PAGE_FOUR_RECOVER_NOTEND_NONE";
    const char* some = sourceGone          ? "PAGE_FOUR_RECOVER_DEVICE_GONE_NODE"
                       : ranToEnd && zeros ? "PAGE_FOUR_RECOVER_FAILED_NODE"
                       : ranToEnd          ? "PAGE_FOUR_RECOVER_UNREAD_NODE"
                                           : "PAGE_FOUR_RECOVER_NOTEND_NODE";
    // Any count below 1, including 0.5, takes the no-files text.
    QString note = count < 1 ? localizedString(none) : platform::localizedFormat(some, count);
    // Before it: how many were not recovered, how many not written at all,
    // and the damaged copies by name, so that they can be found.
    QStringList told;
    if (notRecovered > 0) told << platform::localizedFormat("PAGE_FOUR_RECOVER_NOTEND_LEFT", notRecovered);
    if (unread_ > 0) told << platform::localizedFormat("PAGE_FOUR_RECOVER_UNREAD_LEFT", unread_);
    if (!damaged_.isEmpty()) {
        QStringList names = damaged_.mid(0, kDamagedNamed);
        if (damaged_.size() > kDamagedNamed)
            names << platform::localizedFormat("PAGE_FOUR_RECOVER_DAMAGED_MORE", double(damaged_.size() - kDamagedNamed));
        told << localizedString("PAGE_FOUR_RECOVER_DAMAGED_FILES") + QLatin1Char('\n') + names.join(QLatin1Char('\n')) +
                    QLatin1Char('\n');
    }
    // The parts are joined with spaces. Without a damaged block a space separates them from the
    // note; with one, the block's own trailing newline does.
    if (!told.isEmpty()) note = told.join(QLatin1Char(' ')) + (damaged_.isEmpty() ? QStringLiteral(" ") : QString()) + note;
    showRecoveryNoteLabel->setText(note);
    // Kept for jumpToSavePath, which opens this path directly instead of reading the label's
    // property.
    savePtahStr_ = path;
}

void VXScanNotEndSaveWindowController::jumpToSavePath() { openFolder(savePtahStr_); }

void VXScanNotEndSaveWindowController::okButtonAction() {
    QWidget* w = window();
    kit::stopModalFor(w);
    close();
}

} // namespace salvor::windows
