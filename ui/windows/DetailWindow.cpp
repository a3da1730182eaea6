// The results window: how it is built, how scan and load updates enter it,
// the notifications it follows and how it closes.
#include "ui/windows/DetailWindow.h"

#include "platform/Localization.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "services/Log.h"
#include "services/PublicUtilities.h"
#include "services/UIController.h"
#include "ui/kit/Alert.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/ModalSession.h"
#include "ui/kit/NamedImages.h"
#include "ui/kit/WindowFade.h"
#include "ui/widgets/AttachedWindow.h"
#include "ui/widgets/ImageButtons.h"
#include "ui/widgets/Panels.h"
#include "ui/widgets/ProgressViews.h"
#include "ui/widgets/TCImageWindow.h"
#include "ui/windows/AppDelegate.h"
#include "ui/windows/ProgressWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include <chrono>

namespace salvor::windows {

using platform::localizedString;
using platform::NotificationCenter;

namespace {

// Layout sizes: the left pane's first width, the tab strip of the left pane, the
// creation/modification sub-tabs and the bar of the right pane that holds the view switch.
constexpr int kLeftPaneWidth = 250;
constexpr int kTabHeight = 40;
constexpr int kSubTabHeight = 30;
constexpr int kPageBarHeight = 40;
// Title colour for all five tab buttons, applied in awakeFromNib.
const QColor kTabTitleColor(174, 184, 222, 255);

// Flat tab button in the 13-point system font that never takes focus; its parent owns it.
QPushButton* tabButton(QWidget* parent, const char* objectName) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(objectName));
    b->setFlat(true);
    b->setFont(kit::systemFont(13));
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// The dark background of the panes.
void darkBackground(QWidget* w, const QColor& c = QColor(32, 36, 39)) {
    // Without auto-fill the palette's Window colour would not be painted behind the pane.
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, c);
    w->setPalette(pal);
}

} // namespace

// A photo without an image gives an empty QImage, not a null dereference.
QImage Photo::imageRepresentation() const { return image ? *image : QImage(); }

// ---- the list / preview / grid switch -----------------------------------------

ResultsSegment::ResultsSegment(QWidget* parent) : QWidget(parent), group_(new QButtonGroup(this)) {
    // Icons for the list, preview and grid buttons in that order; the button id is its index, and
    // the list starts chosen.
    static const char* const names[] = {"list_focus", "preview_no_hover", "grid_no_hover"};
    for (int i = 0; i < 3; ++i) {
        auto* b = new QPushButton(this);
        b->setCheckable(true);
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        // Buttons are 30 wide side by side at x 0, 30 and 60, so the switch needs the 90-point
        // width it is given in buildRightPane.
        b->setGeometry(i * 30, 0, 30, 24);
        b->setIcon(QIcon(kit::namedPixmap(QLatin1String(names[i]))));
        group_->addButton(b, i);
    }
    group_->button(0)->setChecked(true);
    // selected_ is updated before the signal so a receiver reading it sees the new index;
    // setSelectedSegment does not emit, as only a click reaches idClicked.
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        selected_ = id;
        emit segmentClicked(id);
    });
}

void ResultsSegment::setSelectedSegment(int index) {
    // Indexes outside 0..2 are ignored.
    if (index < 0 || index > 2) return;
    selected_ = index;
    group_->button(index)->setChecked(true);
}

void ResultsSegment::setImage(int index, const QString& imageName) {
    if (QAbstractButton* b = button(index)) b->setIcon(QIcon(kit::namedPixmap(imageName)));
}

QAbstractButton* ResultsSegment::button(int index) const { return group_->button(index); }

// ---- building --------------------------------------------------------------------

VXDeletailWindowController::VXDeletailWindowController()
    : kit::WindowController(QStringLiteral("VXDeletailWindowController")) {}

// Observers and pending delayed calls are removed first so no callback reaches a half-destroyed
// window; queued tasks are dropped and the running one is awaited before members go.
VXDeletailWindowController::~VXDeletailWindowController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    platform::cancelPerforms(this);
    if (operationQueue) {
        operationQueue->clear();
        operationQueue->waitForDone();
    }
    releaseChildControllers();
}

// popView is detached before attachedWindow is deleted so that only deepScanVC deletes it, which
// prevents a double delete.
void VXDeletailWindowController::releaseChildControllers() {
    if (attachedWindow) {
        if (popView) popView->setParent(nullptr);
        delete attachedWindow.data();
    }
    delete deepScanVC; // also takes popView, which it made
    deepScanVC = nullptr;
    popView = nullptr;
}

// The cast holds because loadWindow creates the window as a TCImageWindow.
widgets::TCImageWindow* VXDeletailWindowController::imageWindow() {
    return static_cast<widgets::TCImageWindow*>(window());
}

QWidget* VXDeletailWindowController::loadWindow() {
    // Built with the platform's bar; the 90-point bar set after the build
    // takes its height from the content, so the window stays 1000 x 700.
    const double barNow = widgets::TCImageWindow::platformMetrics().titleBarHeight;
    // E.g. with a 28-point platform bar the window is made 672 high, so the content plus the later
    // bar still come to the full height.
    auto* w = new widgets::TCImageWindow(QSize(kWidth, int(kHeight - barNow)));
    w->setWindowTitle(localizedString("WINDOW_TOP_TITLE"));
    if (VXAppDelegate::current()) w->setApplicationMenu(VXAppDelegate::current()->menu());
    QWidget* content = w->contentView();
    const double height = content->height();

    // The panes are built at their first size, then handed to the split view.
    splistView = new widgets::CustemSplitView(Qt::Horizontal, content);
    splistView->setObjectName(QStringLiteral("splistView"));
    kit::setFrame(splistView, kit::Frame{0, 0, double(kWidth), height}, kit::kViewWidthSizable | kit::kViewHeightSizable);
    splistView->setChildrenCollapsible(false);
    splistView->setHandleWidth(1);
    splistLeftView = new QWidget(splistView);
    splistLeftView->setObjectName(QStringLiteral("splistLeftView"));
    splistLeftView->resize(kLeftPaneWidth, int(height));
    auto* right = new QWidget(splistView);
    right->setObjectName(QStringLiteral("splistRightView"));
    // One point is left for the split handle: 1000 - 250 - 1 gives 749.
    right->resize(kWidth - kLeftPaneWidth - 1, int(height));
    buildLeftPane(splistLeftView);
    buildRightPane(right);
    // The divider stays between 224 and 400 points.
    splistLeftView->setMinimumWidth(224);
    splistLeftView->setMaximumWidth(400);
    splistView->addWidget(splistLeftView);
    splistView->addWidget(right);
    // Only the right pane takes up a change in window width.
    splistView->setStretchFactor(0, 0);
    splistView->setStretchFactor(1, 1);
    splistView->setSizes({kLeftPaneWidth, kWidth - kLeftPaneWidth - 1});
    return w;
}

void VXDeletailWindowController::buildLeftPane(QWidget* pane) {
    darkBackground(pane);
    // Sizes are read from the pane, so the caller must resize it before building.
    const double w = pane->width(), h = pane->height();
    pathButton = tabButton(pane, "pathButton");
    typeButton = tabButton(pane, "typeButton");
    timeButton = tabButton(pane, "timeButton");
    // The tab strip is split in thirds, about 83.3 points each for a 250-point pane; the margins
    // keep the three adjacent when the pane is resized.
    const double third = w / 3;
    kit::setFrame(pathButton, kit::Frame{0, h - kTabHeight, third, kTabHeight}, kit::kViewMinYMargin | kit::kViewWidthSizable);
    kit::setFrame(typeButton, kit::Frame{third, h - kTabHeight, third, kTabHeight},
                  kit::kViewMinYMargin | kit::kViewWidthSizable | kit::kViewMinXMargin | kit::kViewMaxXMargin);
    kit::setFrame(timeButton, kit::Frame{2 * third, h - kTabHeight, third, kTabHeight},
                  kit::kViewMinYMargin | kit::kViewWidthSizable | kit::kViewMinXMargin);
    timeButton->setText(localizedString("PAGE_FOUR_SELECT_TYPE_BUTTON_TIME"));
    pathButton->setIcon(QIcon(kit::namedPixmap(QStringLiteral("bg_tab"))));
    connect(pathButton, &QPushButton::clicked, this, [this] { pathButtonClick(); });
    connect(typeButton, &QPushButton::clicked, this, [this] { typeButtonClick(); });
    connect(timeButton, &QPushButton::clicked, this, [this] { timeButtonClick(); });

    const int sizable = kit::kViewWidthSizable | kit::kViewHeightSizable;
    PTOutlineViewBlowView = new QWidget(pane);
    PTOutlineViewBlowView->setObjectName(QStringLiteral("PTOutlineViewBlowView"));
    // Tree and its holder fill the pane apart from the tab strip.
    kit::setFrame(PTOutlineViewBlowView, kit::Frame{0, 0, w, h - kTabHeight}, sizable);
    outlineView = new widgets::CustemOutlineView(PTOutlineViewBlowView);
    outlineView->setObjectName(QStringLiteral("outlineView"));
    kit::setFrame(outlineView, kit::Frame{0, 0, w, h - kTabHeight}, sizable);

    // Holds the creation/modification sub-tabs above its own tree; hidden until the time view is
    // chosen.
    timeOutlineBlowView = new QWidget(pane);
    timeOutlineBlowView->setObjectName(QStringLiteral("timeOutlineBlowView"));
    kit::setFrame(timeOutlineBlowView, kit::Frame{0, 0, w, h - kTabHeight}, sizable);
    const double inner = h - kTabHeight;
    creatButton = tabButton(timeOutlineBlowView, "creatButton");
    modifyButton = tabButton(timeOutlineBlowView, "modifyButton");
    kit::setFrame(creatButton, kit::Frame{0, inner - kSubTabHeight, w / 2, kSubTabHeight},
                  kit::kViewMinYMargin | kit::kViewWidthSizable);
    kit::setFrame(modifyButton, kit::Frame{w / 2, inner - kSubTabHeight, w / 2, kSubTabHeight},
                  kit::kViewMinYMargin | kit::kViewWidthSizable | kit::kViewMinXMargin);
    // The creation sub-tab runs the same handler as the main time tab.
    connect(creatButton, &QPushButton::clicked, this, [this] { timeButtonClick(); });
    connect(modifyButton, &QPushButton::clicked, this, [this] { modifyTimeButtonClick(); });
    timeOutlineView = new widgets::CustemOutlineView(timeOutlineBlowView);
    timeOutlineView->setObjectName(QStringLiteral("timeOutlineView"));
    kit::setFrame(timeOutlineView, kit::Frame{0, 0, w, inner - kSubTabHeight}, sizable);
    timeOutlineBlowView->hide();

    // Both trees get one column without header, this object as data source and delegate, and the
    // key filter in eventFilter.
    for (widgets::CustemOutlineView* o : {outlineView, timeOutlineView}) {
        auto cell = std::make_unique<widgets::NewButton>();
        o->addTableColumn(QStringLiteral("Name"), QString(), kLeftPaneWidth, std::move(cell));
        o->header()->hide();
        o->header()->setStretchLastSection(true);
        o->setUniformRowHeights(true);
        o->setDataSource(this);
        o->setDelegate(this);
        o->setIsSelectRow(-1); // no chosen row until one is chosen
        o->installEventFilter(this);
    }
}

void VXDeletailWindowController::buildListTable(widgets::CustomTableView* table) {
    auto tick = std::make_unique<widgets::ButtonCell>();
    // A tick click passes the cell's tag to nsbuttonCellClick.
    tick->action = [this](widgets::ButtonCell& cell) { nsbuttonCellClick(cell.tag); };
    table->addTableColumn(QStringLiteral("CheckBox"), QString(), 40, std::move(tick));
    auto name = std::make_unique<widgets::ImageAndTextCell>();
    name->textColor = QColor(160, 170, 211);
    table->addTableColumn(QStringLiteral("Name"), localizedString("PAGE_FOUR_TABLE_NAME"), 220, std::move(name));
    for (const char* id : {"Size", "Path", "Created"}) {
        auto c = std::make_unique<widgets::ImageAndTextCell>();
        c->textColor = QColor(160, 170, 211);
        // The header key is built from the column id, e.g. "Path" gives PAGE_FOUR_TABLE_PATH; Path
        // is 220 wide, Size and Created 100.
        const QString key = QStringLiteral("PAGE_FOUR_TABLE_%1").arg(QString::fromLatin1(id).toUpper());
        table->addTableColumn(QLatin1String(id), localizedString(key), QLatin1String(id) == QLatin1String("Path") ? 220 : 100,
                              std::move(c));
    }
    table->setDataSource(this);
    table->setDelegate(this);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->setTabKeyNavigation(false); // Tab leaves the list
}

void VXDeletailWindowController::buildRightPane(QWidget* pane) {
    darkBackground(pane, QColor(39, 43, 47));
    // page is the height left for the views once the switch bar is taken off.
    const double w = pane->width(), h = pane->height(), page = h - kPageBarHeight;
    const int sizable = kit::kViewWidthSizable | kit::kViewHeightSizable;
    segment = new ResultsSegment(pane);
    segment->setObjectName(QStringLiteral("segment"));
    // The switch sits 110 points from the right edge of the bar and keeps that place as the pane
    // grows.
    kit::setFrame(segment, kit::Frame{w - 110, h - kPageBarHeight + 8, 90, 24}, kit::kViewMinXMargin | kit::kViewMinYMargin);
    connect(segment, &ResultsSegment::segmentClicked, this, [this](int index) { segmentSelect(index); });

    tableScrollView = new QWidget(pane);
    tableScrollView->setObjectName(QStringLiteral("tableScrollView"));
    kit::setFrame(tableScrollView, kit::Frame{0, 0, w, page}, sizable);
    tableView = new widgets::CustomTableView(tableScrollView);
    tableView->setObjectName(QStringLiteral("tableView"));
    kit::setFrame(tableView, kit::Frame{0, 0, w, page}, sizable);
    buildListTable(tableView);

    // The preview view splits the page into halves: the image flow and a second list built like
    // the first.
    coverFlower = new QWidget(pane);
    coverFlower->setObjectName(QStringLiteral("coverFlower"));
    kit::setFrame(coverFlower, kit::Frame{0, 0, w, page}, sizable);
    darkBackground(coverFlower, Qt::black);
    flowView = new widgets::ImageFlowView(coverFlower);
    flowView->setObjectName(QStringLiteral("flowView"));
    kit::setFrame(flowView, kit::Frame{0, page / 2, w, page / 2}, kit::kViewWidthSizable | kit::kViewMinYMargin | kit::kViewHeightSizable);
    coverFlowerTableView = new widgets::CustomTableView(coverFlower);
    coverFlowerTableView->setObjectName(QStringLiteral("coverFlowerTableView"));
    kit::setFrame(coverFlowerTableView, kit::Frame{0, 0, w, page / 2}, kit::kViewWidthSizable | kit::kViewMaxYMargin | kit::kViewHeightSizable);
    buildListTable(coverFlowerTableView);
    coverFlower->hide();

    // The grid view is the third view, hidden until the switch selects it.
    gridView = new QWidget(pane);
    gridView->setObjectName(QStringLiteral("gridView"));
    kit::setFrame(gridView, kit::Frame{0, 0, w, page}, sizable);
    gridScroll = new widgets::CNGridScrollView(gridView);
    kit::setFrame(gridScroll, kit::Frame{0, 0, w, page}, sizable);
    gridMainView = gridScroll->gridView();
    gridMainView->setObjectName(QStringLiteral("gridMainView"));
    gridMainView->setDataSource(this);
    gridMainView->setDelegate(this);
    gridView->hide();
}

void VXDeletailWindowController::awakeFromNib() {
    // Only the detach notification is followed from the start; scan notifications are added later
    // by observeScanNotifications.
    NotificationCenter::defaultCenter().addObserver(
        this, "RefreshDetachDevice", [this](const platform::Notification& n) { RefreshDevice(n.value("USBPath")); });
    typeButton->setText(localizedString("PAGE_FOUR_SELECT_TYPE_BUTTON_TYPE"));
    pathButton->setText(localizedString("PAGE_FOUR_SELECT_TYPE_BUTTON_PATH"));
    creatButton->setText(localizedString("PAGE_FOUR_SELECT_TYPE_BUTTON_CREATTIME"));
    modifyButton->setText(localizedString("PAGE_FOUR_SELECT_TYPE_BUTTON_MODIFYTIME"));
    for (QPushButton* b : {pathButton, typeButton, timeButton, creatButton, modifyButton})
        setButtonTitleColor(b, kTabTitleColor);
    bSave = 0;
    flowSelectedIndex = 0;
    publicItem.reset();
    fadeIn();
    window()->installEventFilter(this); // resizes
    rectNew = kit::Frame{};
    defaultLayout = hoverLayout = selectionLayout = widgets::CNGridViewItemLayout::defaultLayout();
    nImageState = -1;
    gridImageState = -1;
    iSearchClickCN = iSearchClearCN = iTypeClickCN = iPreviewModeCN = iPauseCN = iContinueCN = iPauseRecoveryCN =
        iNameSortCN = iSizeSortCN = iPathSortCN = iTimeSortCN = 0;
    // Counters start at zero and the page start time is recorded as seconds since the epoch.
    tPageStart = QDateTime::currentSecsSinceEpoch();
}

void VXDeletailWindowController::windowDidLoad() {
    for (widgets::CustomTableView* t : {tableView, coverFlowerTableView}) {
        t->horizontalHeader()->setStretchLastSection(true);
        t->horizontalHeader()->setSectionsMovable(false);
    }
    aWindow = imageWindow();
    aWindow->setTitleBarHeight(kBarHeight);
    aWindow->setTrafficLightButtonsLeftMargin(13);
    titleBarView = aWindow->titleBarView();
    aWindow->setTopButtonMoveUp(35);
    aWindow->setMinimumSize(kWidth, kHeight);
    isCanClick = 1;
    isCloseWindow = 0;
    isPause = 0;
    isImport = 0;
    buildDetailViewWindowTitleBar();
    listViewTableHeaderView();
    changeCoverViewTableHeaderView();
    allDiskArr.clear();
    allTypeArr.clear();
    allCreatTimeArr.clear();
    allModifyTimeArr.clear();
    arrList.clear();
    operationQueue = new QThreadPool(this);
    // One thread only, so queued tasks run one at a time in order; the destructor clears and waits
    // for this pool.
    operationQueue->setMaxThreadCount(1);
    photos.clear();
    flowView->setBackgroundColor(Qt::black);
    flowView->setDataSource(this);
    flowView->setDelegate(this);
    stopRefreshTimer();
    // The view switch is locked while a deep scan is the current scan.
    isDeepScan = VXUIController::shared().IsDeepScan();
    segment->setEnabled(!isDeepScan);
    pointCloseButton(aWindow, this, [this] { closeWindow(); });
    // Tab order: trees, list, search field, then the bar's buttons.
    QWidget::setTabOrder(outlineView, timeOutlineView);
    QWidget::setTabOrder(timeOutlineView, tableView);
    QWidget::setTabOrder(tableView, search->textField());
    QWidget::setTabOrder(search->textField(), backHomeButton);
    QWidget::setTabOrder(backHomeButton, continueButton);
    QWidget::setTabOrder(continueButton, pauseButton);
    QWidget::setTabOrder(pauseButton, continueScanButton);
    QWidget::setTabOrder(continueScanButton, stopButton);
}

// Filters window resizes and key presses in both trees.
bool VXDeletailWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == aWindow && event->type() == QEvent::Resize) {
        // After the window's own layout has placed the bar and the content.
        QMetaObject::invokeMethod(this, [this] { windowDidResize(); }, Qt::QueuedConnection);
        return false;
    }
    // The key is re-sent to the tree with keyInTree_ set, so this filter lets the copy through
    // instead of catching it again; without the guard it would recurse.
    if ((watched == outlineView || watched == timeOutlineView) && event->type() == QEvent::KeyPress && !keyInTree_) {
        // Letters select nothing in the trees (no type-ahead); for the other
        // keys the tree's selection asks which key moves it.
        auto* key = static_cast<QKeyEvent*>(event);
        // A key whose text starts with a letter or digit is swallowed, so the tree never jumps by
        // typed name.
        if (!key->text().isEmpty() && key->text().at(0).isLetterOrNumber()) return true;
        keyInTree_ = key->key();
        QCoreApplication::sendEvent(watched, event);
        keyInTree_ = 0;
        return true;
    }
    return kit::WindowController::eventFilter(watched, event);
}

// ---- data entry -------------------------------------------------------------------

void VXDeletailWindowController::observeScanNotifications() {
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, "NormalScranValue", [this](const platform::Notification&) { DataInitFinished(); });
    nc.addObserver(this, "DoSearchValue", [this](const platform::Notification&) { SearchTreeView(); });
    nc.addObserver(this, "DoSearchFinished", [this](const platform::Notification&) { reloadTreeView(); });
    nc.addObserver(this, "DoRecovery", [this](const platform::Notification&) { recoveryAction(); });
    nc.addObserver(this, "RefreshTableView", [this](const platform::Notification&) { refreshTableView(); });
}

void VXDeletailWindowController::getData() {
    // A tree left from a previous scan is emptied, views warned first, before the new scan starts.
    if (!allDiskArr.empty()) {
        outlineView->willReloadData();
        timeOutlineView->willReloadData();
        allDiskArr.clear();
        reloadOutlines();
    }
    isDeepScan = 0;
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    observeScanNotifications();
    // The scan's updates are posted under "NormalScranValue" and reach DataInitFinished.
    VXUIController::shared().DoScanWithData(selectDiskVolumeData, "NormalScranValue");
}

// A loaded result hides the scan controls and has the facade post its data again under the same
// name a live scan uses.
void VXDeletailWindowController::getImportData(const QString&) {
    isImport = 1;
    for (QWidget* w : std::initializer_list<QWidget*>{findFilesLabel, remainTimeLabel, pauseButton, stopButton,
                                                      progressView, loadImageView, continueButton, deepScanLabel})
        w->hide();
    backHomeButton->setButtonEnabled(true);
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    VXUIController::shared().RestorPostUIUpdate("NormalScranValue", false);
    observeScanNotifications();
}

// Removes every observer of this window, the detach watch included.
void VXDeletailWindowController::clearImportData() { NotificationCenter::defaultCenter().removeObserver(this); }

void VXDeletailWindowController::DataInitFinished() {
    VXUIController& facade = VXUIController::shared();
    // For views 0..3 the current tree is refilled from the facade; any other view leaves the trees
    // as they are.
    if (OpNodeList* roots = rootArray(selectTypeCount)) {
        outlineView->willReloadData();
        timeOutlineView->willReloadData();
        facade.GetScanTreeNodeData(roots, false);
    }
    reloadOutlines();
    getScanProgress();
    // The window may have gone home during the reload; nothing more may be scheduled on it.
    if (shuttingDown) return; // the window has gone
    platform::performAfterDelay(std::chrono::seconds(1), [this] { ExpandeRootItem(); }, this);
    // Once the scan has ended the root is selected and the totals label shows the full size and
    // count.
    if (!facade.IsScanRunning()) {
        SelectRootItem();
        setFoundAllFiles();
    }
    showNoValueNote();
}

void VXDeletailWindowController::setFoundAllFiles() {
    std::uint64_t size = 0, count = 0;
    // The size is turned into text by longlongConvertVolSpace, the count given as a plain number.
    VXUIController::shared().GetScanFileSize(&size, &count);
    selectFilesLabel->setText(
        platform::localizedFormat("PAGE_FOUR_ALL_FILES_SIZE", VXPublicUtilities::longlongConvertVolSpace(static_cast<long long>(size)), static_cast<long long>(count)));
}

// Rebuilds the tree and the lists from the search results, restarting the search only when the
// text has changed.
void VXDeletailWindowController::SearchTreeView() {
    VXUIController& facade = VXUIController::shared();
    stopRefreshTimer();
    OpNodeList* roots = rootArray(selectTypeCount);
    if (roots) {
        outlineView->willReloadData();
        timeOutlineView->willReloadData();
        // The tree is emptied and reloaded before being refilled, so views never see the removed
        // nodes; each reload is preceded by willReloadData.
        roots->clear();
        reloadOutlines();
        outlineView->willReloadData();
        timeOutlineView->willReloadData();
        facade.GetScanTreeNodeData(roots, true);
    }
    reloadOutlines();
    facade.StopSearch();
    const QString text = GetSearchText(search->textField()->text());
    // An empty lastSearchStr means no search has been sent; the same text twice sends only one
    // search.
    if (!lastSearchStr || *lastSearchStr != text) {
        facade.DoSearchWithString(text, "DoSearchValue");
        lastSearchStr = text;
    }
    ExpandeRootItem();
    stopImageLoading();
    stopGridImageLoading();
    clearList();
    reloadTables();
    std::vector<IFileNode*> shown;
    facade.GetSearchResultToArr(&shown);
    tableView->willReloadData();
    coverFlowerTableView->willReloadData();
    arrList.reserve(shown.size());
    for (IFileNode* n : shown) arrList.emplace_back(n);
    // The grid is redrawn only while it is the selected view, and the first preview is chosen only
    // in the preview view.
    if (selectSegmentCount == 2) {
        viewLoadCnt = 0;
        showGridView();
    }
    reloadTables();
    flowSelectedIndex = 0;
    photos.clear();
    showCoverFlowerViewWithRefresh(true);
    if (selectSegmentCount == 1) {
        nImageState = 0;
        selectedCoverFlow(0);
    }
    showNoValueNote();
}

// At the end of a search the trees are reloaded and a newer text, if typed meanwhile, is searched.
void VXDeletailWindowController::reloadTreeView() {
    reloadOutlines();
    VXUIController::shared().StopSearch();
    const QString text = GetSearchText(search->textField()->text());
    if (!lastSearchStr || *lastSearchStr != text) {
        VXUIController::shared().DoSearchWithString(text, "DoSearchValue");
        lastSearchStr = text;
    }
}

void VXDeletailWindowController::refreshTableView() { tableView->reloadData(); }

void VXDeletailWindowController::RefreshDevice(const std::string& usbPath) {
    // E.g. a volume whose parentName is the detached disk's name matches; a whole disk with an
    // empty parentName matches by its own name.
    if (!selectDiskVolumeData || usbPath.empty()) return;
    // A whole disk names itself; a volume names the disk it lies on.
    const QString disk = selectDiskVolumeData->parentName().isEmpty() ? selectDiskVolumeData->name()
                                                                      : selectDiskVolumeData->parentName();
    if (QString::fromStdString(usbPath) != disk) return;
    // The scan is stopped and the user told once; the detach watch is removed so a second report
    // makes no second sheet.
    VXUIController::shared().StopScan(1);
    toldDetach = 1;
    kit::Alert alert(QStringLiteral("Message"), QStringLiteral("OK"), {}, {}, QStringLiteral("The usb device is detatched!"));
    alert.setIcon(QStringLiteral("warning_b"));
    alert.beginSheetModalForWindow(window(), [this](int code) { alertEndedDetach(code); }, this);
    NotificationCenter::defaultCenter().removeObserver(this, "RefreshDetachDevice");
}

namespace {
// Runs `open` once, on the first show of `window` (after the show has been
// handled), and never when `context` has gone first.
class OpenWhenShown final : public QObject {
public:
    // Parented to the window, so it is freed with it if the show never comes.
    OpenWhenShown(QWidget* window, QObject* context, std::function<void()> open)
        : QObject(window), m_context(context), m_open(std::move(open)) {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Removes itself on the first show and returns false, so the show goes on; the call is
        // queued until the show has been handled.
        if (watched == parent() && event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, m_context, m_open);
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QObject> m_context;
    std::function<void()> m_open;
};
} // namespace

// The waiter is found by name among direct children; deleting it removes its filter, so only the
// newest request opens.
void VXDeletailWindowController::openWhenShown(QWidget* w, std::function<void()> open) {
    // One waiting sheet: a second end told before the show replaces the first.
    delete w->findChild<QObject*>(QStringLiteral("salvorSheetWhenShown"), Qt::FindDirectChildrenOnly);
    auto* waiter = new OpenWhenShown(w, this, std::move(open));
    waiter->setObjectName(QStringLiteral("salvorSheetWhenShown"));
}

void VXDeletailWindowController::tellDeviceGone(double percent, std::uint64_t files) {
    // What was found stays listed: the sheet only tells why the scan ended
    // (a loaded result saved from such a scan, how far it got when it says).
    const QString told = percent < 0 ? platform::localizedFormat("PAGE_FOUR_LOADED_UNFINISHED_NODE", static_cast<long long>(files))
                                     : platform::localizedFormat("PAGE_FOUR_DEVICE_GONE_NODE",
                                                                 QString::number(percent, 'f', 0) + QLatin1Char('%'),
                                                                 static_cast<long long>(files));
    // A load ends while its results window is still hidden behind the
    // progress window; a sheet opened then would stay behind the window
    // shown after it, which takes no click and no Return while it waits.
    // The sheet opens once the window is on screen.
    if (QWidget* w = window(); w && !w->isVisible()) {
        // Retried with the same arguments once shown; by then the window is visible and the sheet
        // opens.
        openWhenShown(w, [this, percent, files] { tellDeviceGone(percent, files); });
        return;
    }
    // A loaded result's device may answer now: the sheet speaks of the scan.
    const bool loaded = isImport || percent < 0;
    kit::Alert alert(localizedString(loaded ? "PAGE_FOUR_LOADED_UNFINISHED_TITLE" : "PAGE_FOUR_DEVICE_GONE_TITLE"),
                     localizedString("PAGE_FOUR_RECOVERY_STOP_BUTTON"), {}, {}, told);
    alert.setIcon(QStringLiteral("warning_b"));
    // In front of its window, which a load has only just shown.
    if (QWidget* w = window()) {
        w->raise();
        w->activateWindow();
    }
    alert.beginSheetModalForWindow(window(), [](int) {}, this);
}

// Logged, then told in a one-button sheet with the number of files found.
void VXDeletailWindowController::tellStoppedNotAnswering(std::uint64_t files) {
    services::writeLog("scan stopped while its device was not answering\n");
    kit::Alert alert(localizedString("PAGE_FOUR_DEVICE_GONE_TITLE"), localizedString("PAGE_FOUR_RECOVERY_STOP_BUTTON"), {},
                     {}, platform::localizedFormat("PAGE_FOUR_STOPPED_NOT_ANSWERING_NODE", static_cast<long long>(files)));
    alert.setIcon(QStringLiteral("warning_b"));
    alert.beginSheetModalForWindow(window(), [](int) {}, this);
}

void VXDeletailWindowController::tellUnreadable() {
    services::writeLog("scan ended with %lld unreadable structure sectors\n", VXUIController::shared().GetScanUnreadableSectors());
    kit::Alert alert(localizedString("PAGE_FOUR_UNREADABLE_TITLE"), localizedString("PAGE_FOUR_RECOVERY_STOP_BUTTON"), {},
                     {}, localizedString("PAGE_FOUR_UNREADABLE_NODE"));
    alert.setIcon(QStringLiteral("warning_b"));
    alert.beginSheetModalForWindow(window(), [](int) {}, this);
}

void VXDeletailWindowController::alertEndedDetach(int code) {
    // Only the default answer goes home, and it skips the save question (flag 0).
    if (code == kit::kAlertDefaultReturn) doBackHomeAction(0);
}

// ---- closing ----------------------------------------------------------------------

void VXDeletailWindowController::terminateApplication() {
    // Image loading stops, shuttingDown is set and the window hidden before "appWillTerminate" is
    // posted; terminatePosts counts the posts.
    stopImageLoading();
    stopGridImageLoading();
    shuttingDown = 1;
    if (window()) window()->hide();
    ++terminatePosts;
    NotificationCenter::defaultCenter().post("appWillTerminate");
}

void VXDeletailWindowController::closeWindow() {
    if (isCloseWindow) return;
    VXUIController& facade = VXUIController::shared();
    // A running scan is paused and the user asked first; the close goes on in
    // alertEndedCloseWindow.
    if (facade.IsScanRunning()) {
        if (!facade.IsPause()) facade.PauseOrResumeScan();
        kit::Alert alert(localizedString("PAGE_FOUR_SCAN_STOP_TITLE"), localizedString("PAGE_FOUR_SCAN_STOP_YES_BUTTON"),
                         localizedString("PAGE_FOUR_SCAN_STOP_NO_BUTTON"), {},
                         localizedString("PAGE_FOUR_SCAN_STOP_NODE"));
        alert.setIcon(QStringLiteral("warning_b"));
        alert.setSafeAnswer(kit::kAlertAlternateReturn); // the window and its results stay
        alert.beginSheetModalForWindow(window(), [this](int code) { alertEndedCloseWindow(code); }, this);
        return;
    }
    facade.SpyIDStringTable1(4165, QStringLiteral("4"));
    // Quitting stops the save and waits for its end.
    if (SaveScanResult([this] { terminateApplication(); })) terminateApplication();
}

bool VXDeletailWindowController::SaveScanResult(std::function<void()> leave) {
    // True when askedBeforeLeavingSave did not take the leave over, so the caller proceeds itself;
    // false means leave will be called later.
    return !VXProgressWindow::askedBeforeLeavingSave(window(), this, std::move(leave));
}

void VXDeletailWindowController::alertEndedCloseWindow(int code) {
    VXUIController& facade = VXUIController::shared();
    // Any answer but the alternate one stops the scan; isCloseWindow then makes stop, Home and
    // close ignore further clicks.
    if (code != kit::kAlertAlternateReturn) {
        facade.StopScan(1);
        isCanClick = 0;
        isCloseWindow = 1;
        isPause = 0;
        getScanProgress();
        for (widgets::TCImageButton* b : {backHomeButton, pauseButton, stopButton, continueScanButton})
            b->setButtonEnabled(false);
        return;
    }
    // Keeping the scan resumes it unless it was paused before the question.
    if (!isPause) facade.PauseOrResumeScan();
    isCanClick = 1;
}

bool VXDeletailWindowController::windowShouldClose(QWidget*) {
    // Every close request takes the close button's road, so the process never
    // stays without a window and a running scan is asked about first.
    closeWindow();
    // Returning false keeps the window; closeWindow decides what happens.
    return false;
}

void VXDeletailWindowController::animationDidStop(bool) {
    // Acts only when the fade has reached alpha 0, so the end of a fade-in does nothing.
    if (!window() || kit::alphaValue(window()) != 0) return;
    stopImageLoading();
    stopGridImageLoading();
    close();
}

// ---- shared helpers ------------------------------------------------------------------

OpNodeList* VXDeletailWindowController::rootArray(std::int64_t view) {
    // 0 is the path tree, 1 type, 2 creation time, 3 modification time; any other value, e.g. 4,
    // gives null and callers skip the tree work.
    switch (view) {
    case 0: return &allDiskArr;
    case 1: return &allTypeArr;
    case 2: return &allCreatTimeArr;
    case 3: return &allModifyTimeArr;
    default: return nullptr;
    }
}

void VXDeletailWindowController::reloadOutlines() {
    outlineView->reloadData();
    timeOutlineView->reloadData();
}

void VXDeletailWindowController::reloadTables() {
    tableView->reloadData();
    coverFlowerTableView->reloadData();
}

void VXDeletailWindowController::clearList() {
    // Views are warned before the list is emptied and reloaded after.
    tableView->willReloadData();
    coverFlowerTableView->willReloadData();
    arrList.clear();
    reloadTables();
}

void VXDeletailWindowController::stopRefreshTimer() {
    // The timer is stopped at once and deleted later; viewLoadCnt is reset whether or not a timer
    // existed.
    if (refreshTimer) {
        refreshTimer->stop();
        refreshTimer->deleteLater();
        refreshTimer = nullptr;
    }
    viewLoadCnt = 0;
}

bool VXDeletailWindowController::scanRunsUnpaused() {
    VXUIController& facade = VXUIController::shared();
    return facade.IsScanRunning() && !facade.IsPause();
}

void VXDeletailWindowController::untickAllRoots() {
    // Only top-level entries that are items are reset to state 0; entries that are not items are
    // skipped.
    for (OpNodeList* roots : {&allDiskArr, &allTypeArr, &allCreatTimeArr, &allModifyTimeArr})
        for (const OpNodeEntry& e : *roots)
            if (e.isItem()) e.item()->setNodeState(0);
}

} // namespace salvor::windows
