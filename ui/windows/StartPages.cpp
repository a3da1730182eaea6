/*
 * Builds the three start pages: a welcome page whose logo opens a localized link, a file-type
 * page, and a device page. On the file-type page, six toggles and an all-types box keep
 * `selectArr` (one bit string per ticked type) and the box image in step, and the delegate hears
 * every change. On the device page, the controller serves as the outline's data source and
 * delegate, and it keeps the chosen disk or volume across refreshes. An attach or detach
 * notification goes to `RefreshDevice`, which waits, then asks for a background refresh; that
 * refresh posts `kDevicesListed`, which leads to `getDiskValue` and then `InitFinished`. Each
 * page's widgets are built in `loadView` and wired in `awakeFromNib`, so `awakeFromNib` relies on
 * the pointers `loadView` set.
 */
#include "ui/windows/StartPages.h"

#include "platform/Localization.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "services/Log.h"
#include "services/UIController.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/Geometry.h"
#include "ui/kit/NamedImages.h"
#include "ui/widgets/DialogTitleBar.h"
#include "ui/widgets/ImageButtons.h"
#include "ui/widgets/Panels.h"
#include "ui/windows/Dialogs.h"
#include "ui/windows/LinkUrl.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>

namespace salvor::windows {

using platform::localizedString;
using platform::NotificationCenter;
using widgets::OutlineItem;
using widgets::OutlineView;

namespace {

// Posted once the device list stands again after a refresh.
constexpr const char* kDevicesListed = "DeviceListRefreshed";

// An empty page of the page size, filled with the outline's row colour so that every start page
// shares one background.
QWidget* newPage() {
    auto* page = new QWidget;
    page->resize(kPageWidth, kPageHeight);
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, widgets::outlineRowColor());
    page->setPalette(pal);
    return page;
}

// An enabled image button whose four state images are named from one stem: "continue" gives
// continue_normal, continue_press, continue_hover and continue_disable.
widgets::TCImageButton* pillButton(QWidget* parent, const QString& stem, const kit::Frame& f) {
    auto* b = widgets::TCImageButton::fromDescription(parent);
    kit::setFrame(b, f);
    b->setButtonEnabled(true);
    b->setImageFromFileNormalName(stem + QStringLiteral("_normal"), stem + QStringLiteral("_press"),
                                  stem + QStringLiteral("_hover"), stem + QStringLiteral("_disable"));
    return b;
}

// Outline items are the raw node pointers handed out by `child`; the refs in `allDiskArr` own
// them, so the pointer is only good until the list is rebuilt.
DiskVolumeNodeData* itemOf(OutlineItem item) { return static_cast<DiskVolumeNodeData*>(item); }

} // namespace

// ---- welcome page ------------------------------------------------------------

QWidget* VXComeInViewController::loadView() {
    QWidget* page = newPage();
    blowTitleLabel = windowLabel(page, localizedString("PAGE_ONE_BLOW_TITLE"), kit::Frame{0, 360, 1000, 40}, 24, 2);
    blowNodeLabel = windowLabel(page, localizedString("PAGE_ONE_BLOW_DISCRIPTION"), kit::Frame{100, 260, 800, 80}, 14, 2);
    auto* icon = new QPushButton(page);
    icon->setFlat(true);
    icon->setIcon(kit::namedPixmap(QStringLiteral("logo")));
    icon->setIconSize(QSize(64, 64));
    kit::setFrame(icon, kit::Frame{468, 420, 64, 64});
    // The logo is a flat button, so a click opens the link rather than doing nothing.
    connect(icon, &QPushButton::clicked, this, [this] { iconButtonAction(); });
    auto* go = pillButton(page, QStringLiteral("continue"), kit::Frame{455, 80, 90, 32});
    connect(go, &QAbstractButton::clicked, this, [this] { InfoButtonClick(); });
    return page;
}

// The link is itself a localized string, so each language can point somewhere different.
void VXComeInViewController::iconButtonAction() { VXLinkUrl::open(localizedString("MAIN_ICON_LINK")); }

// ---- file-type page ----------------------------------------------------------

namespace {
// Pairs an image stem with a caption key. A toggle's index in `kToggles` is its tag, and bit `1 <<
// tag` is what `selectArr` holds for it.
struct TypeToggle {
    const char* stem;
    const char* caption;
};
constexpr TypeToggle kToggles[6] = {
    {"icon_graphics", "PAGE_TWO_PICTURE_TITLE"}, {"icon_audio", "PAGE_TWO_MUSIC_TITLE"},
    {"icon_video", "PAGE_TWO_MOVIE_TITLE"},      {"icon_archive", "PAGE_TWO_ARCHIVE_TITLE"},
    {"icon_document", "PAGE_TWO_DOCUMENT_TITLE"}, {"icon_other", "PAGE_TWO_OTHER_TITLE"},
};
} // namespace

QWidget* VXSelectTypeViewController::loadView() {
    QWidget* page = newPage();
    auto* top = new widgets::SelectTypeTopView(page);
    kit::setFrame(top, kit::Frame{0, 478, 1000, 140});
    midlleLabel = windowLabel(top, QString(), kit::Frame{0, 50, 1000, 30}, 20, 2);
    // The toggles stand 140 apart: tag 0 at x 105, tag 5 at x 805.
    for (int tag = 0; tag < 6; ++tag) {
        typeButtons[tag] = widgets::TypeButton::fromDescription(page);
        typeButtons[tag]->setObjectName(QString::fromLatin1(kToggles[tag].stem));
        // 90 high: the picture, the title and, below it, the check mark.
        kit::setFrame(typeButtons[tag], kit::Frame{105.0 + tag * 140, 260, 90, 90});
    }
    // The all-types box is a push button that shows a checkbox image; `setBoxImage` swaps that
    // image as the state changes.
    alltypesButton = new QPushButton(page);
    alltypesButton->setObjectName(QStringLiteral("alltypesButton"));
    alltypesButton->setIconSize(QSize(14, 14));
    alltypesButton->setFocusPolicy(Qt::TabFocus);
    widgets::setFocusRing(alltypesButton);
    kit::setFrame(alltypesButton, kit::Frame{425, 190, 20, 20});
    alltypesLabel = windowLabel(page, QString(), kit::Frame{450, 190, 200, 20}, 14, 0);
    startScanButton = widgets::TCImageButton::fromDescription(page);
    startScanButton->setObjectName(QStringLiteral("startScanButton"));
    kit::setFrame(startScanButton, kit::Frame{425, 70, 150, 40});
    // Tab walks the toggles, the box and the start button in this order.
    QWidget* previous = typeButtons[0];
    // Each pair links the previous widget to the next, so the chain runs toggle 0 to 5, then the
    // box, then the start button.
    for (QWidget* next : {static_cast<QWidget*>(typeButtons[1]), static_cast<QWidget*>(typeButtons[2]),
                          static_cast<QWidget*>(typeButtons[3]), static_cast<QWidget*>(typeButtons[4]),
                          static_cast<QWidget*>(typeButtons[5]), static_cast<QWidget*>(alltypesButton),
                          static_cast<QWidget*>(startScanButton)}) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
    return page;
}

void VXSelectTypeViewController::awakeFromNib() {
    alltypesLabel->setText(localizedString("PAGE_TWO_ALLTYPES"));
    midlleLabel->setText(localizedString("PAGE_TWO_MIDLLE_STRING"));
    startScanButton->setButtonEnabled(true);
    startScanButton->setImageFromFileNormalName(QStringLiteral("start_normal"), QStringLiteral("start_press"),
                                                QStringLiteral("start_hover"), QStringLiteral("start_disable"));
    connect(startScanButton, &QAbstractButton::clicked, this, [this] { beginToStartScan(); });
    // The toggles get their images and captions here, and each click passes the toggle itself so
    // that its tag can be found.
    for (int tag = 0; tag < 6; ++tag) {
        widgets::TypeButton* b = typeButtons[tag];
        const QString stem = QString::fromLatin1(kToggles[tag].stem);
        b->setButtonEnabled(true);
        b->setImageFromFileNormalName(stem + QStringLiteral("_normal"), stem + QStringLiteral("_press"),
                                      stem + QStringLiteral("_hover"), stem + QStringLiteral("_disable"));
        b->setTextWithName(localizedString(kToggles[tag].caption));
        connect(b, &QAbstractButton::clicked, this, [this, b] { selectButtonClick(b); });
    }
    connect(alltypesButton, &QPushButton::clicked, this, [this] { allTypesButtonClick(); });
    // The box starts empty, matching an empty `selectArr`.
    setBoxImage(QStringLiteral("checkbox_no"));
}

// Keeps the name so that the image now shown can be read back, not just displayed.
void VXSelectTypeViewController::setBoxImage(const QString& name) {
    boxImage_ = name;
    alltypesButton->setIcon(kit::namedPixmap(name));
}

// Flips the toggle first, so `changeAllSelectState` sees the new state.
void VXSelectTypeViewController::selectButtonClick(widgets::TypeButton* toggle) {
    toggle->changeSelect(!toggle->isSelect());
    changeAllSelectState(toggle);
}

// Finds the tag by comparing pointers with the six toggles; tag 3, for example, is stored as "8".
void VXSelectTypeViewController::changeAllSelectState(widgets::TypeButton* toggle) {
    int tag = 0;
    while (tag < 6 && typeButtons[tag] != toggle) ++tag;
    const QString bit = QString::number(1 << tag);
    // A tick appends the bit and an untick removes every copy of it. Because each click flips the
    // toggle, appends and removals alternate.
    if (toggle->isSelect())
        selectArr.append(bit);
    else
        selectArr.removeAll(bit);
    // `selectAllCount` is 1 for all six, 2 for some and 0 for none. With three ticked, the box
    // shows checkbox_election, the count is 2 and Start is enabled.
    if (!selectArr.isEmpty()) {
        const bool all = selectArr.size() == 6;
        setBoxImage(all ? QStringLiteral("checkbox_yes") : QStringLiteral("checkbox_election"));
        selectAllCount = all ? 1 : 2;
        startScanButton->setButtonEnabled(true);
    } else {
        setBoxImage(QStringLiteral("checkbox_no"));
        selectAllCount = 0;
        startScanButton->setButtonEnabled(false);
    }
    // The delegate gets the whole list of bit strings, not only the one that changed.
    if (delegate) delegate->changeContinueButtonState(selectArr);
}

// With all six ticked (count 1), a click clears every toggle. From none or some (count 0 or 2), it
// ticks all six and rebuilds `selectArr` as "1", "2", "4", "8", "16", "32".
void VXSelectTypeViewController::allTypesButtonClick() {
    selectArr.clear();
    const bool all = selectAllCount != 1;
    selectAllCount = all ? 1 : 0;
    setBoxImage(all ? QStringLiteral("checkbox_yes") : QStringLiteral("checkbox_no"));
    for (int tag = 0; tag < 6; ++tag) {
        typeButtons[tag]->changeSelect(all);
        if (all) selectArr.append(QString::number(1 << tag));
    }
    startScanButton->setButtonEnabled(all);
    if (delegate) delegate->changeContinueButtonState(selectArr);
}

// ---- device page -------------------------------------------------------------

VXSelectDiskViewController::~VXSelectDiskViewController() {
    // Both the observers and the delayed refresh capture `this`, so they are removed before the
    // object goes.
    NotificationCenter::defaultCenter().removeObserver(this);
    platform::cancelPerforms(this);
    // The outline goes with the view; it must not ask for the items any more.
    if (outlineView) {
        outlineView->setDataSource(nullptr);
        outlineView->setDelegate(nullptr);
    }
}

QWidget* VXSelectDiskViewController::loadView() {
    QWidget* page = newPage();
    middleLabel = windowLabel(page, QString(), kit::Frame{0, 560, 1000, 30}, 20, 2);
    outlineView = new widgets::VXCustomOutlineView(page);
    outlineView->setObjectName(QStringLiteral("deviceOutline"));
    kit::setFrame(outlineView, kit::Frame{50, 90, 900, 450});
    // The four widths add up to 880 of the outline's 900. The "select" column holds only the check
    // mark of the chosen row.
    const struct {
        const char* id;
        int width;
    } columns[] = {{"Name", 480}, {"Size", 160}, {"FileSystem", 180}, {"select", 60}};
    for (const auto& c : columns) {
        const QString id = QString::fromLatin1(c.id);
        widgets::TableColumn* col =
            outlineView->addTableColumn(id, QString(), c.width, std::make_unique<widgets::ImageAndTextCell>());
        auto header = std::make_unique<widgets::CustomTableHeaderView>();
        header->font = kit::systemFont(12);
        col->headerCell = std::move(header);
    }
    backButton = pillButton(page, QStringLiteral("back"), kit::Frame{50, 30, 90, 32});
    scanButton = pillButton(page, QStringLiteral("continue"), kit::Frame{860, 30, 90, 32});
    scanButton->setObjectName(QStringLiteral("scanButton"));
    // Hidden until `InitFinished` finds devices that do not answer.
    notAnsweringLabel = windowLabel(page, QString(), kit::Frame{150, 36, 700, 20}, 12, 2);
    notAnsweringLabel->setObjectName(QStringLiteral("notAnsweringLabel"));
    notAnsweringLabel->hide();
    return page;
}

void VXSelectDiskViewController::awakeFromNib() {
    // Device events are observed from the moment the page is wired.
    enableRefreshDevice();
    middleLabel->setText(localizedString("PAGE_THREE_MIDLLE_STRING"));
    for (int i = 0; i < outlineView->columnCount(); ++i) {
        widgets::TableColumn* c = outlineView->column(i);
        // The check-mark column has no title: a second "File System" would
        // name something it does not show.
        const QString& id = c->identifier;
        // Titles are chosen by column identifier, so the column order set in `loadView` does not
        // matter here.
        c->headerCell->title = id == QLatin1String("Name")         ? localizedString("PAGE_THREE_TABLEVIEW_DRIVES")
                               : id == QLatin1String("Size")       ? localizedString("PAGE_THREE_TABLEVIEW_SIZE")
                               : id == QLatin1String("FileSystem") ? localizedString("PAGE_THREE_TABLEVIEW_FILESYSTEM")
                                                                   : QString();
    }
    // A double click on a row and one on the header both go through `doubleToScan`, which scans
    // only with a row selected and `bClickHead` false.
    connect(outlineView, &QAbstractItemView::doubleClicked, this, [this] { doubleToScan(); });
    connect(outlineView->header(), &QHeaderView::sectionDoubleClicked, this, [this] { doubleToScan(); });
    connect(backButton, &QAbstractButton::clicked, this, [this] { backHomeButtonAction(); });
    connect(scanButton, &QAbstractButton::clicked, this, [this] { doScanAction(); });
}

void VXSelectDiskViewController::InitFinished(const std::string& keep) {
    // Makes sure the view is loaded so `outlineView` exists. `listing_` then mutes
    // `selectionDidChange` while the rows are rebuilt.
    view();
    listing_ = true;
    rootArr.clear();
    outlineView->setDataSource(this);
    outlineView->setDelegate(this);
    outlineView->header()->setSectionsMovable(false);
    outlineView->reloadData();
    QAbstractItemModel* model = outlineView->model();
    // Every disk is expanded so its volumes show as rows. The fallback choice below and
    // `reloadRootRows` both count on this.
    for (int i = 0; i < model->rowCount(); ++i) outlineView->expand(model->index(i, 0));
    // The device chosen stays chosen while it is listed, wherever the list
    // now places it; otherwise row 1: the first volume of the first disk, or
    // the second disk. The choice follows the rebuilt list: after a refresh
    // the old items are gone.
    QModelIndex one;
    selectDiskVolume.reset();
    // `keep` is the previous choice's identity; an empty one skips the search. Disks are matched
    // before their volumes. A matched disk takes its own name as parent name, because it has no
    // parent.
    for (int i = 0; !keep.empty() && !one.isValid() && i < int(allDiskArr.size()); ++i) {
        const DiskVolumeNodeRef& disk = allDiskArr[size_t(i)];
        if (disk->identity() == keep) {
            one = model->index(i, 0);
            selectDiskVolume = disk;
            disk->setParentName(disk->name());
        }
        for (int j = 0; !one.isValid() && j < int(disk->children().size()); ++j)
            if (disk->children()[size_t(j)]->identity() == keep) {
                one = model->index(j, 0, model->index(i, 0));
                selectDiskVolume = disk->children()[size_t(j)];
            }
    }
    // For example, with disk A holding volume a1 and disk B after it, a1 is chosen. If A has no
    // volumes, B is chosen. A single disk without volumes leaves nothing chosen.
    if (!one.isValid() && !allDiskArr.empty() && !allDiskArr.front()->children().empty()) {
        one = model->index(0, 0, model->index(0, 0));
        selectDiskVolume = allDiskArr.front()->children().front();
    } else if (!one.isValid() && allDiskArr.size() > 1) {
        one = model->index(1, 0);
        selectDiskVolume = allDiskArr[1];
    }
    // Built again once the expansion is done, so the disk rows are counted over what is now
    // visible.
    rootArr.clear();
    reloadRootRows();
    // The row is looked up from the item, because the choice may now sit on a different row than
    // before.
    selectedRow = one.isValid() ? outlineView->rowForItem(selectDiskVolume.get()) : -1;
    outlineView->setSelectCellBackgroundColorWithRow(int(selectedRow));
    // Cleared before `setCurrentIndex`, so the selection change that follows is handled and the
    // delegate hears the new choice.
    listing_ = false;
    if (one.isValid()) {
        scanButton->setButtonEnabled(true);
        outlineView->selectionModel()->setCurrentIndex(
            one, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    logChoice();
    // A disk that hangs is not listed: said, so that its absence is not
    // taken for nothing attached; it is listed once it answers.
    std::vector<std::string> silent = VXUIController::shared().DevicesNotAnswering();
    if (silent.empty()) {
        notAnsweringLabel->hide();
    } else {
        QStringList nodes;
        for (const std::string& node : silent) nodes << QString::fromStdString(node);
        notAnsweringLabel->setText(platform::localizedFormat("PAGE_THREE_NOT_ANSWERING", nodes.join(QStringLiteral(", "))));
        notAnsweringLabel->show();
        services::writeLog("device page: not answering, not listed: %s\n", nodes.join(QStringLiteral(", ")).toUtf8().constData());
    }
    // The page's first listing gives the list the focus. A device coming or
    // going leaves it where the user put it (Tab to the scan button, then
    // Space); only focus gone from the window's shown controls comes back.
    const QWidget* focused = outlineView->window()->focusWidget();
    // Focus stays put only after the first listing, and only on another control that is still
    // visible and enabled.
    const bool kept = listedOnce_ && focused && focused != outlineView && focused->isVisible() && focused->isEnabled();
    if (!kept) outlineView->setFocus();
    listedOnce_ = true;
}

// True only when the chosen item is still listed and its row is selected under its current parent.
bool VXSelectDiskViewController::chosenRowSelected() const {
    if (!selectDiskVolume) return false;
    const QModelIndex chosen = outlineView->indexForItem(selectDiskVolume.get());
    return chosen.isValid() && outlineView->selectionModel()->isRowSelected(chosen.row(), chosen.parent());
}

// Turns a raw item back into its owning ref by searching disks, then their volumes. A null or
// unknown item gives an empty ref.
DiskVolumeNodeRef VXSelectDiskViewController::refFor(const DiskVolumeNodeData* item) const {
    if (!item) return {};
    for (const DiskVolumeNodeRef& disk : allDiskArr) {
        if (disk.get() == item) return disk;
        for (const DiskVolumeNodeRef& volume : disk->children())
            if (volume.get() == item) return volume;
    }
    return {};
}

// The first event of a burst starts the wait and later ones are dropped. With a delay D, events at
// 0 and D/2 give one refresh at D.
void VXSelectDiskViewController::RefreshDevice() {
    // The wait runs from the first event of a burst, not the last: events
    // coming faster than it never hold the list back.
    if (refreshPending_) return;
    refreshPending_ = true;
    platform::performAfterDelay(
        kRefreshDelay,
        [this] {
            refreshPending_ = false;
            // The background refresh posts `kDevicesListed` when done, and `enableRefreshDevice`
            // routes that to `getDiskValue`.
            VXUIController::shared().RefreshDeviceInfoInBackground(kDevicesListed);
        },
        this);
}

void VXSelectDiskViewController::getDiskValue() {
    // The identity is taken before `allDiskArr` is cleared, while the old node is still alive.
    const std::string keep = selectDiskVolume ? selectDiskVolume->identity() : std::string();
    listing_ = true;
    // The outline lets go of the old items before they are freed.
    if (outlineView) outlineView->willReloadData();
    allDiskArr.clear();
    VXUIController::shared().GetDeviceInfoToArray(allDiskArr);
    InitFinished(keep);
}

// Drops every observation and the pending refresh. Clearing the flag lets a later event schedule a
// refresh again.
void VXSelectDiskViewController::removeNotification() {
    NotificationCenter::defaultCenter().removeObserver(this);
    platform::cancelPerforms(this);
    refreshPending_ = false;
}

// Removes only the three device observations. The flag is cleared here because the cancelled
// perform would have cleared it.
void VXSelectDiskViewController::disableRefreshDevice() {
    NotificationCenter::defaultCenter().removeObserver(this, "RefreshAttachDevice");
    NotificationCenter::defaultCenter().removeObserver(this, "RefreshDetachDevice");
    NotificationCenter::defaultCenter().removeObserver(this, kDevicesListed);
    platform::cancelPerforms(this);
    refreshPending_ = false;
}

void VXSelectDiskViewController::enableRefreshDevice() {
    // Removing first means repeated calls still leave a single observer for each name.
    disableRefreshDevice(); // observed once
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    for (const char* name : {"RefreshAttachDevice", "RefreshDetachDevice"})
        nc.addObserver(static_cast<const void*>(this), name, [this](const platform::Notification&) { RefreshDevice(); });
    nc.addObserver(static_cast<const void*>(this), kDevicesListed,
                   [this](const platform::Notification&) { getDiskValue(); });
}

void VXSelectDiskViewController::doubleToScan() {
    if (outlineView->isSelectRow() != -1 && !bClickHead) doScanAction();
}

// A null item is the root, whose children are the disks.
int VXSelectDiskViewController::numberOfChildrenOfItem(OutlineView*, OutlineItem item) {
    if (!item) return int(allDiskArr.size());
    return int(itemOf(item)->children().size());
}

OutlineItem VXSelectDiskViewController::child(OutlineView*, int index, OutlineItem item) {
    const auto& list = item ? itemOf(item)->children() : allDiskArr;
    // An index out of range gives a null item rather than reading past the list.
    return index >= 0 && size_t(index) < list.size() ? list[size_t(index)].get() : nullptr;
}

bool VXSelectDiskViewController::isItemExpandable(OutlineView*, OutlineItem item) {
    return item ? !itemOf(item)->children().empty() : !allDiskArr.empty();
}

// The "select" column and a null item give an empty value; that column draws only an image.
QVariant VXSelectDiskViewController::objectValueForTableColumn(OutlineView*, widgets::TableColumn* column,
                                                               OutlineItem item) {
    if (!item) return {};
    const DiskVolumeNodeData* d = itemOf(item);
    if (column->identifier == QLatin1String("Name")) return d->name();
    if (column->identifier == QLatin1String("Size")) return d->sizeText();
    if (column->identifier == QLatin1String("FileSystem")) return d->kindText();
    return {};
}

void VXSelectDiskViewController::willDisplayCell(OutlineView*, widgets::Cell* cell, widgets::TableColumn* column,
                                                 OutlineItem item) {
    auto* text = dynamic_cast<widgets::ImageAndTextCell*>(cell);
    if (!text || !item) return;
    const DiskVolumeNodeData* d = itemOf(item);
    // The chosen row gets white text and the others a light blue. The check mark in the "select"
    // column shows only on that row.
    const bool chosen = selectedRow >= 0 && outlineView->rowForItem(item) == selectedRow;
    text->textColor = chosen ? QColor(Qt::white) : QColor(175, 186, 219);
    text->font = kit::systemFont(13);
    // A disk image is tested before USB, so an item that is both shows the mirror-image icon.
    if (column->identifier == QLatin1String("Name"))
        text->image = kit::namedPixmap(d->isDmg() ? QStringLiteral("mirror_image")
                                       : d->isUsb() ? QStringLiteral("usb.png")
                                                    : QStringLiteral("0IconImage"))
                          .scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    else if (column->identifier == QLatin1String("select"))
        text->image = chosen ? kit::namedPixmap(QStringLiteral("select")) : QPixmap();
    else
        text->image = QPixmap();
}

// Runs before the selection changes and records the choice. A volume takes its disk's name as
// parent name, and a disk takes its own. Every row may be selected.
bool VXSelectDiskViewController::shouldSelectItem(OutlineView*, OutlineItem item) {
    bClickHead = false;
    const int row = outlineView->rowForItem(item);
    outlineView->setSelectCellBackgroundColorWithRow(row);
    selectedRow = row;
    selectDiskVolume = refFor(itemOf(item));
    if (selectDiskVolume) {
        const DiskVolumeNodeData* parent = itemOf(outlineView->parentForItem(item));
        selectDiskVolume->setParentName(parent ? parent->name() : selectDiskVolume->name());
    }
    scanButton->setButtonEnabled(true);
    return true;
}

// A click on a row passes through `shouldSelectItem` first, so `selectDiskVolume` then differs
// from `oldSelectDiskVolume`. Equal values mean no row was chosen, as with a click on empty space.
void VXSelectDiskViewController::selectionDidChange(OutlineView*) {
    // A listing on its way reports its own choice when it ends.
    if (listing_) return;
    // The selection went without a row being chosen (a click on empty
    // space). A change that leaves the chosen row selected (one a burst of
    // events repeats) takes nothing away: the device stays chosen.
    if (selectDiskVolume == oldSelectDiskVolume && !chosenRowSelected()) {
        selectedRow = -1;
        selectDiskVolume.reset();
        scanButton->setButtonEnabled(false);
        outlineView->setSelectCellBackgroundColorWithRow(-1);
        outlineView->viewport()->update();
    }
    // The delegate hears about every change, including one that ends with nothing chosen.
    if (delegate) delegate->changeSelectDiskViewContinueButtonEnabled(selectDiskVolume);
    oldSelectDiskVolume = selectDiskVolume;
    logChoice();
}

// The parent name is the disk for a volume. When it is empty, the device's own name is logged in
// its place.
void VXSelectDiskViewController::logChoice() const {
    // What Return would scan, in the log: a report shows which device it was.
    if (!selectDiskVolume) {
        services::writeLog("device chosen: none\n");
        return;
    }
    const QString& parent = selectDiskVolume->parentName();
    services::writeLog("device chosen: %s (on %s)\n", selectDiskVolume->name().toUtf8().constData(),
                       (parent.isEmpty() ? selectDiskVolume->name() : parent).toUtf8().constData());
}

// Clears the highlight. The disk rows are rebuilt only if some were recorded.
void VXSelectDiskViewController::reloadCellBackgroundColor() {
    selectedRow = -1;
    if (!outlineView) return;
    outlineView->setSelectCellBackgroundColorWithRow(-1);
    if (rootArr.isEmpty()) return;
    rootArr.clear();
    reloadRootRows();
}

// Counts visible rows. For example, take A with 2 volumes expanded, B with none, and C with 1
// collapsed: A is row 0, B row 3 and C row 4, so `rootArr` is "0","4".
void VXSelectDiskViewController::reloadRootRows() {
    // The rows of the disks that have volumes, over what is expanded now.
    QAbstractItemModel* model = outlineView->model();
    int row = 0;
    for (int i = 0; i < model->rowCount(); ++i, ++row) {
        const QModelIndex disk = model->index(i, 0);
        const int volumes = model->rowCount(disk);
        if (volumes > 0) rootArr.append(QString::number(row));
        if (outlineView->isExpanded(disk)) row += volumes;
    }
    // The outline is given a pointer to the member list, not a copy, and the viewport is repainted
    // so the rows show the new list.
    outlineView->setIsRootArr(&rootArr);
    outlineView->viewport()->update();
}

} // namespace salvor::windows
