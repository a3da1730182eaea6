// The results window's recovery, search, selection, previews and view
// switching over a fake facade that serves one found tree of real nodes.
#include "engine/tree/FilesystemNode.h"
#include "platform/Localization.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "services/ResultTrees.h"
#include "tests/support/TestFileNode.h"
#include "tests/ui/windows/WindowTestSupport.h"
#include "ui/kit/Alert.h"
#include "ui/kit/Geometry.h"
#include "ui/widgets/ImageButtons.h"
#include "ui/widgets/TCImageWindow.h"
#include "ui/windows/DetailWindow.h"
#include "ui/windows/RecoveryDialogs.h"
#include "ui/windows/ResultSelection.h"

#include <QBuffer>
#include <QDir>
#include <QProgressBar>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>

#include <sys/stat.h>
#include <unistd.h>

using namespace salvor;
using namespace salvor::windows;
using salvor::test::FakeFacade;
using salvor::test::TestFileNode;

namespace {

// One found file system: a root holding files f0 … f(n-1) of 1000 bytes.
struct ResultsFake : FakeFacade {
    // The single found file system; every file the fake adds becomes its child, and
    // UnselectedAllNodes unticks through it.
    CFilesystemNode root{SEARCHER_FAT, "disk(FAT/FAT32)", "disk", 1};
    // Each file is held by unique_ptr, so its address stays fixed as the vector grows; the root
    // and the window keep raw pointers to these nodes.
    std::vector<std::unique_ptr<TestFileNode>> files;
    // Every text that DoSearchWithString accepted, in order; a refused call records nothing, which
    // is how the search test tells a refused search from a sent one.
    std::vector<QString> searches;
    // Set when a search is accepted and cleared only by StopSearch; while it is set, each further
    // search is refused.
    bool searching = false;
    QString searchKey;
    // Counts every GetScanTreeNodeData call, including those that find the list already filled;
    // the switching test uses it to tell whether a tab rebuilt its tree.
    int treeBuilds = 0;

    // Names run f0.jpg to f(n-1).jpg, so open(3) gives f0.jpg, f1.jpg and f2.jpg; the preview fake
    // in stripAndGrid reads the single digit after "f", which holds only while n is at most 10.
    explicit ResultsFake(int n) {
        root.ShowNode(1);
        for (int i = 0; i < n; ++i) add(QStringLiteral("f%1.jpg").arg(i).toStdString());
    }
    TestFileNode* add(const std::string& name) {
        // Ids start at 10, because files.size() is read before the push: the first file is 10, the
        // next 11. The 1 matches the root's id, as later children pass their parent's
        // GetCurrentNodeID(). The 1000 is the size that GetSelectedFilesAmout adds up.
        files.push_back(std::make_unique<TestFileNode>(10 + files.size(), 1, name, false, 1000));
        files.back()->ShowNode(1);
        root.AddChild(files.back().get());
        return files.back().get();
    }
    // Fills only an empty list, with one expandable item wrapping the root; a list that already
    // holds items is left as it is. It answers 1 either way and ignores the flag.
    int GetScanTreeNodeData(OpNodeList* roots, bool) override {
        ++treeBuilds;
        if (!roots->empty()) return 1;
        TreeNodeData d;
        d.isFileSystem = 1, d.isDirectory = 1, d.node = &root;
        OpNodeRef item = OpNodeData::initWithNodeData(d);
        item->setExpandAble(1);
        roots->emplace_back(item);
        return 1;
    }
    // Hands off to the real result-tree code, so the window's file list is built from the fake's
    // nodes exactly as it would be from a real scan.
    int GetFileNodeToArray(OpNodeList& out, const OpNodeRef& item) override {
        return VXResultTrees::GetFileNodeToArray(out, item);
    }
    // Adds onto whatever count and size the caller passes in, so the caller must zero them first.
    // Only fully ticked files count: three ticked files give 3 and 3000 bytes, and a partly ticked
    // file adds nothing.
    void GetSelectedFilesAmout(int* count, std::uint64_t* size) override {
        for (auto& f : files)
            if (f->GetCheckedStatus() == CHECK_ALL) ++*count, *size += std::uint64_t(f->GetFileSize());
    }
    void UnselectedAllNodes() override { root.SetCheck(CHECK_NONE); }
    // Refuses while a search is marked running, returning false and recording nothing; the second
    // argument is ignored.
    bool DoSearchWithString(const QString& text, const std::string&) override {
        if (searching) return false;
        searches.push_back(text);
        searching = true, searchKey = text;
        return true;
    }
    QString GetSearchString() override { return searchKey; }
    // Clears only the running flag; searchKey is kept, so GetSearchString still answers the last
    // accepted text.
    void StopSearch() override { searching = false; }
};

// Target of the "file" URL handler set in initTestCase: it records each local path it is asked to
// open and launches nothing. The slot's name must match the "open" string passed to setUrlHandler.
class Workspace : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened << url.toLocalFile(); }
};

// An 8×8 solid red PNG built in memory; the grid test looks for that 8-pixel width and the red
// pixel in the thumbnail.
QByteArray pngBytes() {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// Each test opens its own window over a fresh fake through open(), and cleanup tears both down
// afterwards.
class ResultsRecoveryTest : public QObject {
    Q_OBJECT
    QTemporaryDir config_;
    Workspace workspace_;
    std::unique_ptr<ResultsFake> fake_;
    // Reset before fake_ in cleanup, because the window points into the fake's nodes.
    std::unique_ptr<VXDeletailWindowController> w_;

    // A results window whose scan has ended with the fake's tree.
    void open(int files) {
        // The fake is made before the window. getData runs before the scan key is set and
        // postScanUpdate announces the end. The wait then holds until the window's list has one
        // entry per file.
        fake_ = std::make_unique<ResultsFake>(files);
        w_ = std::make_unique<VXDeletailWindowController>();
        w_->window()->show();
        w_->getData();
        fake_->scanKey = "NormalScranValue";
        fake_->postScanUpdate();
        // A QVERIFY in a helper returns only from the helper; the failure is still recorded and
        // the calling test carries on.
        QVERIFY(QTest::qWaitFor([&] { return w_->arrList.size() == std::size_t(files); }));
    }
    // From unticked or partly ticked, the box ticks all files; from fully ticked, it unticks them
    // all, as selectionAndLabel checks.
    void tickAll() { w_->listViewSelectAllButton->click(); }
    // Null when no panel is open or the panel is not a file dialog.
    QFileDialog* chooser() { return qobject_cast<QFileDialog*>(w_->panel); }
    // Types path into the open chooser and presses Return.
    void choose(const QString& path) {
        QFileDialog* fd = chooser();
        QVERIFY(fd && fd->isVisible());
        // The name field is found by its object name in Qt's widget-based file dialog; typing a
        // path there and pressing Return accepts that path.
        auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        edit->setText(path);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    // The alert on screen (its title), answered with answer.
    QString answerAlert(int answer) {
        QString title;
        // QVERIFY expands to a bare return, which cannot compile in a function that answers a
        // QString. The void lambda records the failure instead, and the next line then answers an
        // empty title.
        [&] { QVERIFY(QTest::qWaitFor([] { return !kit::Alert::openAlerts().isEmpty(); })); }();
        if (kit::Alert::openAlerts().isEmpty()) return {};
        QMessageBox* box = kit::Alert::openAlerts().front();
        title = box->text();
        // On the same-device sheet, answer 1 reopens the chooser and 0 starts the recovery, as
        // recoveryChecks shows.
        kit::Alert::buttonForAnswer(box, answer)->click();
        // Lets the click's follow-up events run before the title is handed back.
        QTest::qWait(1);
        return title;
    }
    static QString key(const char* k) { return platform::localizedString(k); }
    // Saves a picture of widget beside the test program and answers it.
    static QImage screenshot(QWidget* widget, const char* name) {
        // The result of save is not checked, so a failure to write the picture does not fail a
        // test; the returned image is what the pixel checks use.
        const QImage image = widget->grab().toImage();
        QDir().mkpath(QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots"));
        image.save(QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/%1.png").arg(QLatin1String(name)));
        return image;
    }

private slots:
    void initTestCase() {
        test::setUpWindowTests(config_);
        // File URLs go to workspace_.open, so the finished dialog's link is read back from
        // workspace_.opened instead of opening a file manager.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &workspace_, "open");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    // The window is dropped before the fake whose nodes it shows. Clearing the free-space query
    // ends any override a test set, and the opened list is emptied for the next test.
    void cleanup() {
        w_.reset();
        fake_.reset();
        setFreeSpaceQuery({});
        workspace_.opened.clear();
    }

    // The box's image names stand for the three states: checkbox_no for none ticked, checkbox_yes
    // for all ticked, checkbox_election for some ticked.
    void selectionAndLabel() {
        open(4);
        const auto box = [&] { return static_cast<widgets::GridTickBox*>(w_->listViewSelectAllButton)->imageName(); };
        QCOMPARE(box(), QStringLiteral("checkbox_no"));
        QVERIFY(!w_->recovertyButton->isUsable());
        tickAll();
        QCOMPARE(box(), QStringLiteral("checkbox_yes"));
        QVERIFY(w_->recovertyButton->isUsable() && w_->recovertyButton->isVisible());
        // Four files of 1000 bytes make 4000 bytes, and 4000 / 1024 ≈ 3.906, shown as "3.91 KB".
        QCOMPARE(w_->selectFilesLabel->text(), platform::localizedFormat("PAGE_FOUR_SELECT_FILES", QStringLiteral("3.91 KB"), 4));
        tickAll(); // fully ticked: unticked
        QCOMPARE(box(), QStringLiteral("checkbox_no"));
        QVERIFY(!w_->recovertyButton->isUsable());
        QVERIFY(w_->selectFilesLabel->text().contains(QStringLiteral("0 byte")));
        // Ticking a node directly bypasses the window, so changeSelectAllButtonState must be
        // called before the box shows the partly ticked state.
        fake_->files[1]->SetCheck(CHECK_ALL);
        w_->changeSelectAllButtonState();
        QCOMPARE(box(), QStringLiteral("checkbox_election"));
        tickAll(); // partly: all ticked
        QCOMPARE(w_->selectedFileCnt, 4);
        // Refused while a scan runs unpaused.
        fake_->scanStatus = 2;
        tickAll();
        // Had the click gone through, the fully ticked list would have been unticked, so file 0
        // keeping CHECK_ALL shows the click was refused.
        QCOMPARE(fake_->files[0]->GetCheckedStatus(), CHECK_ALL);
    }

    void recoveryChecks() {
        open(3);
        tickAll();
        QTemporaryDir dest;
        // Not writable: a read-only mount as root, mode 0555 otherwise.
        QTemporaryDir locked;
        // Mode 0555 does not stop root from writing, so as root the folder is made unwritable by
        // mounting a read-only tmpfs on it.
        const bool root = ::geteuid() == 0;
        if (root) QCOMPARE(QProcess::execute("mount", {"-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", locked.path()}), 0);
        else ::chmod(locked.path().toLocal8Bit().constData(), 0555);
        w_->recovertyButton->click();
        // While the chooser is open the button stays unusable, so the recovery cannot be started a
        // second time.
        QVERIFY(!w_->recovertyButton->isUsable());
        choose(locked.path());
        QCOMPARE(answerAlert(1), key("PAGE_FOUR_RECOVERY_NO_COMPETENCE_TITLE"));
        // Unmounted before the checks that follow, so a failed check cannot leave the mount
        // behind.
        if (root) QProcess::execute("umount", {locked.path()});
        QCOMPARE(fake_->count("DoRecovery"), 0);
        QVERIFY(w_->recovertyButton->isUsable());

        // Free space: exactly 105 % refuses, one byte more starts.
        std::uint64_t free = 3150;
        // The query captures free by reference, so each later change to free is seen without
        // setting the query again.
        setFreeSpaceQuery([&](const QString&) { return std::optional<std::uint64_t>(free); });
        w_->recovertyButton->click();
        choose(dest.path());
        QCOMPARE(answerAlert(1), key("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"));
        QCOMPARE(fake_->count("DoRecovery"), 0);
        free = 3151;
        // The run ends as soon as it starts, so the finished dialog opens; its handler is set up
        // before the click, so it is waiting when the dialog opens modally.
        fake_->recoveryEndsAtOnce = true;
        test::whenModal(QStringLiteral("VXScanEndSaveWindowController"), [](QWidget* w) {
            QTest::keyClick(w->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::Key_Space);
        });
        w_->recovertyButton->click();
        choose(dest.path());
        QVERIFY(QTest::qWaitFor([&] { return fake_->count("DoRecovery") == 1; }));
        QCOMPARE(fake_->recoveryPath, dest.path());
        // The fake is handed the address of the window's own allDiskArr, not a separate list.
        QCOMPARE(fake_->recoveryItems, &w_->allDiskArr);

        // The same device: the default reopens the chooser half a second later;
        // the alternate starts without the space check.
        fake_->sameDevice = true;
        // With nothing free, any space check would refuse, so a start by the alternate answer
        // proves that answer skips the check.
        free = 0;
        w_->recovertyButton->click();
        choose(dest.path());
        QCOMPARE(answerAlert(1), key("PAGE_FOUR_SAVE_SAME_PATH_TITLE"));
        // Right after the answer the chooser is gone; it must reappear within the 2000 ms wait.
        QVERIFY(!chooser());
        QVERIFY(QTest::qWaitFor([&] { return chooser() && chooser()->isVisible(); }, 2000));
        test::whenModal(QStringLiteral("VXScanEndSaveWindowController"), [](QWidget* w) {
            QTest::keyClick(w->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::Key_Space);
        });
        choose(dest.path());
        QCOMPARE(answerAlert(0), key("PAGE_FOUR_SAVE_SAME_PATH_TITLE"));
        QVERIFY(QTest::qWaitFor([&] { return fake_->count("DoRecovery") == 2; }));

        // Cancel: nothing starts, the button is usable, the frame is kept.
        fake_->sameDevice = false;
        w_->recovertyButton->click();
        // The frame given to the chooser before Escape must be kept in rectNew and used again when
        // the chooser next opens.
        chooser()->setGeometry(100, 80, 640, 420);
        QTest::keyClick(chooser(), Qt::Key_Escape);
        QVERIFY(w_->recovertyButton->isUsable());
        QCOMPARE(w_->rectNew, (kit::Frame{100, 80, 640, 420}));
        w_->recovertyButton->click();
        QCOMPARE(chooser()->geometry(), QRect(100, 80, 640, 420));
        QTest::keyClick(chooser(), Qt::Key_Escape);

        // Nothing ticked and nothing free still asks.
        tickAll();
        QCOMPARE(w_->selectedFileSize, 0u);
        // The button is unusable with nothing ticked, so the handler is called directly.
        w_->recovrtyButtonClick();
        choose(dest.path());
        // With 0 bytes needed and 0 free, the sheet still refuses, just as free equal to 105 % of
        // the need refused 3150.
        QCOMPARE(answerAlert(1), key("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"));
        QCOMPARE(fake_->count("DoRecovery"), 2);
    }

    // A run: progress shows the name, stop pauses, no resumes, yes stops and
    // shows the count; a natural end shows the finished dialog and its link.
    void recoveryProgress() {
        open(3);
        tickAll();
        QTemporaryDir dest;
        fake_->recoveryName = QStringLiteral("f1.jpg");
        // 1500 of 3000 puts the run halfway, which is what the bar's pixel check depends on.
        fake_->recoveryTotal = 3000, fake_->recoveryCurrent = 1500;
        fake_->recoveredFiles = 2;
        QString noteShown, nameShown;
        int pausedStatus = -1, resumedStatus = -1;
        QColor barFill;
        test::whenModal(QStringLiteral("VXShowScanProgressWindowController"), [&](QWidget* w) {
            nameShown = w->findChild<QLabel*>(QStringLiteral("scaningFileName"))->text();
            auto* bar = w->findChild<QProgressBar*>(QStringLiteral("progressBar"));
            const QImage shot = screenshot(w, "recovery_progress");
            // At half progress the point a quarter in is filled and the point three quarters in is
            // not. barFill is set only when their colours differ and stays invalid otherwise.
            const QPoint filled = bar->mapTo(w, QPoint(bar->width() / 4, bar->height() / 2));
            const QPoint empty = bar->mapTo(w, QPoint(bar->width() * 3 / 4, bar->height() / 2));
            if (shot.pixelColor(filled) != shot.pixelColor(empty)) barFill = shot.pixelColor(filled);
            // Stop pauses the run (status 3) and asks; No lets it go on (status 2). The
            // stopped-dialog handler is set up before Yes stops the run for good.
            w->findChild<QPushButton*>(QStringLiteral("stopButton"))->click();
            pausedStatus = fake_->recoveryStatus;
            w->findChild<QAbstractButton*>(QStringLiteral("noButton"))->click();
            resumedStatus = fake_->recoveryStatus;
            test::whenModal(QStringLiteral("VXScanNotEndSaveWindowController"), [&](QWidget* d) {
                noteShown = d->findChild<QLabel*>(QStringLiteral("showRecoveryNoteLabel"))->text();
                QApplication::setActiveWindow(d);
                QTest::keyClick(d, Qt::Key_Return);
            });
            w->findChild<QPushButton*>(QStringLiteral("stopButton"))->click();
            w->findChild<QAbstractButton*>(QStringLiteral("yesButton"))->click();
        });
        w_->recovertyButton->click();
        choose(dest.path());
        // The note is the last thing set, so waiting for it waits for the whole exchange.
        QVERIFY(QTest::qWaitFor([&] { return !noteShown.isEmpty(); }));
        QCOMPARE(nameShown, QStringLiteral("f1.jpg"));
        QVERIFY(barFill.isValid()); // half done: the bar's first quarter differs from its last
        QCOMPARE(pausedStatus, 3);
        QCOMPARE(resumedStatus, 2);
        // Recovered and not recovered (of the three ticked).
        QVERIFY(noteShown.endsWith(platform::localizedFormat("PAGE_FOUR_RECOVER_NOTEND_NODE", 2.0)));
        QVERIFY(noteShown.startsWith(platform::localizedFormat("PAGE_FOUR_RECOVER_NOTEND_LEFT", 1.0)));
        QCOMPARE(fake_->count("StopRecvoery"), 1);
        // Both the progress window and every modal level must be gone before the next run starts.
        QTRY_VERIFY(!w_->recoveryProgressWindow && kit::modalDepth() == 0);

        // Natural end: the finished dialog; its link opens the folder.
        QString linked;
        test::whenModal(QStringLiteral("VXShowScanProgressWindowController"), [&](QWidget*) {
            fake_->recoveryError = 0x0100000000000001ULL; // an error: the out-of-space panel
            // The error reaches the window while the progress dialog is modal. Fifty milliseconds
            // later the out-of-space panel must be showing, and endRecovery then ends the run, so
            // the finished dialog's handler follows the link.
            fake_->postRecovery();
            test::whenModal(QStringLiteral("VXScanEndSaveWindowController"), [&](QWidget* d) {
                // The link goes through the URL handler, so its path lands in workspace_.opened;
                // value(0) stays empty if nothing was opened.
                w_->scanEndSaveWC->jumpToSavePath();
                linked = workspace_.opened.value(0);
                d->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
            });
            QTimer::singleShot(50, [&] {
                QVERIFY(!w_->recoveryProgressWindow->noMemeryView->isHidden());
                fake_->endRecovery();
            });
        });
        w_->recovertyButton->click();
        choose(dest.path());
        QVERIFY(QTest::qWaitFor([&] { return !linked.isEmpty(); }));
        QCOMPARE(linked, dest.path());
        QTRY_COMPARE(kit::modalDepth(), 0);
        QVERIFY(!w_->recoveryProgressWindow);

        // An end because the scanned device stopped answering: the
        // not-finished dialog says why, never the finished one.
        // (The finished dialog would stand unanswered: no note would come.)
        QString goneNote;
        // The out-of-space error from the last run is cleared so this end is caused by the device
        // alone.
        fake_->recoveryError = 0;
        fake_->recoveredFiles = 2;
        test::whenModal(QStringLiteral("VXShowScanProgressWindowController"), [&](QWidget*) {
            test::whenModal(QStringLiteral("VXScanNotEndSaveWindowController"), [&](QWidget* d) {
                goneNote = d->findChild<QLabel*>(QStringLiteral("showRecoveryNoteLabel"))->text();
                QApplication::setActiveWindow(d);
                QTest::keyClick(d, Qt::Key_Return);
            });
            // Set only after the stopped-dialog handler is waiting, because endRecovery opens that
            // dialog.
            fake_->recoverySourceGone = true;
            fake_->endRecovery();
        });
        w_->recovertyButton->click();
        choose(dest.path());
        QVERIFY(QTest::qWaitFor([&] { return !goneNote.isEmpty(); }));
        QVERIFY2(goneNote.endsWith(QStringLiteral(
                     "The device stopped answering, so the recovery stopped after 2 files. They were copied whole into this folder:")),
                 qPrintable(goneNote));
        QTRY_COMPARE(kit::modalDepth(), 0);
        // Cleared so the following runs end for their own reasons.
        fake_->recoverySourceGone = false;

        // An end with a file not copied whole (unreadable sectors): never
        // "Recovery complete"; what was and was not copied whole is said.
        QString failedNote;
        // Two of the three files are copied whole and one is not, so the note starts with one left
        // over.
        fake_->failedFiles = 1;
        test::whenModal(QStringLiteral("VXShowScanProgressWindowController"), [&](QWidget*) {
            test::whenModal(QStringLiteral("VXScanNotEndSaveWindowController"), [&](QWidget* d) {
                failedNote = d->findChild<QLabel*>(QStringLiteral("showRecoveryNoteLabel"))->text();
                QApplication::setActiveWindow(d);
                QTest::keyClick(d, Qt::Key_Return);
            });
            fake_->endRecovery();
        });
        w_->recovertyButton->click();
        choose(dest.path());
        QVERIFY(QTest::qWaitFor([&] { return !failedNote.isEmpty(); }));
        QVERIFY2(failedNote.startsWith(platform::localizedFormat("PAGE_FOUR_RECOVER_NOTEND_LEFT", 1.0)) &&
                     failedNote.contains(QStringLiteral("The recovery ended: 2 files were copied whole")),
                 qPrintable(failedNote));
        QTRY_COMPARE(kit::modalDepth(), 0);

        // Damaged copies are named, so that they can be found, the first few
        // and the others counted; files not written at all (nothing of them
        // read) are counted apart. With no copy holding zeros, none is said to.
        const QStringList damaged = {QStringLiteral("Fat_0001/CARD/DCIM/<b>img_0001.jpg"),
                                     QStringLiteral("Fat_0001/CARD/b.jpg"), QStringLiteral("Fat_0001/CARD/c.jpg"),
                                     QStringLiteral("Fat_0001/CARD/d.jpg"), QStringLiteral("Fat_0001/CARD/e.jpg"),
                                     QStringLiteral("Fat_0001/CARD/f.jpg"), QStringLiteral("Fat_0001/CARD/g.jpg")};
        // Each row sets the fake's failed, unread and damaged-name values for one run, then lists
        // texts the note must contain and texts it must not.
        const struct {
            std::uint64_t failed, unread;
            QStringList damaged;
            QStringList told, untold;
        } rows[] = {
            {7, 0, damaged,
             {damaged[0], damaged[4], platform::localizedFormat("PAGE_FOUR_RECOVER_DAMAGED_MORE", 2.0),
              QStringLiteral("the copies hold zeros")},
             {damaged[5], platform::localizedFormat("PAGE_FOUR_RECOVER_UNREAD_LEFT", 0.0)}},
            {3, 2, damaged.mid(0, 1),
             {damaged[0], platform::localizedFormat("PAGE_FOUR_RECOVER_UNREAD_LEFT", 2.0)},
             {platform::localizedFormat("PAGE_FOUR_RECOVER_DAMAGED_MORE", 0.0)}},
            {2, 2, {},
             {platform::localizedFormat("PAGE_FOUR_RECOVER_UNREAD_LEFT", 2.0),
              QStringLiteral("The recovery ended: 2 files were copied whole into this folder:")},
             {QStringLiteral("zeros")}},
        };
        for (const auto& row : rows) {
            QString note;
            QLabel* label = nullptr;
            fake_->failedFiles = row.failed;
            fake_->unreadFiles = row.unread;
            fake_->damagedFiles = row.damaged;
            test::whenModal(QStringLiteral("VXShowScanProgressWindowController"), [&](QWidget*) {
                test::whenModal(QStringLiteral("VXScanNotEndSaveWindowController"), [&](QWidget* d) {
                    label = d->findChild<QLabel*>(QStringLiteral("showRecoveryNoteLabel"));
                    note = label->text();
                    // Every line of it shows.
                    QVERIFY(label->heightForWidth(label->width()) <= label->height());
                    QApplication::setActiveWindow(d);
                    QTest::keyClick(d, Qt::Key_Return);
                });
                fake_->endRecovery();
            });
            w_->recovertyButton->click();
            choose(dest.path());
            QVERIFY(QTest::qWaitFor([&] { return !note.isEmpty(); }));
            for (const QString& t : row.told) QVERIFY2(note.contains(t), qPrintable(t + QLatin1String(" | ") + note));
            for (const QString& t : row.untold) QVERIFY2(!note.contains(t), qPrintable(t + QLatin1String(" | ") + note));
            QTRY_COMPARE(kit::modalDepth(), 0);
        }
        fake_->unreadFiles = 0;
        fake_->damagedFiles.clear();
        fake_->failedFiles = 0;
    }

    // Escape on the same-device and free-space sheets starts nothing (the
    // first's safe answer is to choose again, the second's to cancel).
    void sheetsDismissedWriteNothing() {
        open(3);
        tickAll();
        QTemporaryDir dest;
        // Works like answerAlert, but dismisses the sheet with Escape instead of a button.
        const auto escapeAlert = [&] {
            [&] { QVERIFY(QTest::qWaitFor([] { return !kit::Alert::openAlerts().isEmpty(); })); }();
            if (kit::Alert::openAlerts().isEmpty()) return QString();
            QMessageBox* box = kit::Alert::openAlerts().front();
            const QString title = box->text();
            QTest::keyClick(box, Qt::Key_Escape);
            return title;
        };
        fake_->sameDevice = true;
        w_->recovertyButton->click();
        choose(dest.path());
        QCOMPARE(escapeAlert(), key("PAGE_FOUR_SAVE_SAME_PATH_TITLE"));
        // Escape on the same-device sheet acts like choosing again: the chooser comes back, and it
        // is then cancelled.
        QVERIFY(QTest::qWaitFor([&] { return chooser() && chooser()->isVisible(); }, 2000));
        QTest::keyClick(chooser(), Qt::Key_Escape);
        fake_->sameDevice = false;
        // Ten bytes free against the 3000 that three files need.
        setFreeSpaceQuery([](const QString&) { return std::optional<std::uint64_t>(10); });
        w_->recovertyButton->click();
        choose(dest.path());
        QCOMPARE(escapeAlert(), key("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"));
        QTest::qWait(600); // past the chooser's half-second return
        QCOMPARE(fake_->count("DoRecovery"), 0);
        QVERIFY(!chooser() && w_->recovertyButton->isUsable());
    }

    // However a run is stopped, it ends as the Stop button ends it: the
    // stopped dialog with what was and was not recovered, and the next
    // Recover starts.
    void stopRoutes_data() {
        QTest::addColumn<int>("route");
        QTest::newRow("Stop, then Escape on the question") << 0;
        QTest::newRow("Escape on the progress, then on the question") << 1;
        QTest::newRow("Escape on the out-of-space panel") << 2;
        QTest::newRow("the window's close") << 3;
    }
    void stopRoutes() {
        QFETCH(int, route);
        open(3);
        tickAll();
        QTemporaryDir dest;
        // One file recovered of three ticked, so every route must report 1 recovered and 2 left.
        fake_->recoveredFiles = 1;
        QString note;
        bool asked = false;
        test::whenModal(QStringLiteral("VXShowScanProgressWindowController"), [&](QWidget* w) {
            QApplication::setActiveWindow(w);
            VXShowScanProgressWindowController* dialog = w_->recoveryProgressWindow;
            switch (route) {
            case 0:
                dialog->stopButton->click();
                QTest::keyClick(w, Qt::Key_Escape);
                break;
            case 1:
                QTest::keyClick(w, Qt::Key_Escape);
                // The first Escape must pause the run (status 3) and show the question; the second
                // answers it.
                asked = dialog->warningView->isVisible() && fake_->recoveryStatus == 3;
                QTest::keyClick(w, Qt::Key_Escape);
                break;
            case 2:
                fake_->recoveryError = 0x0100000000000001ULL;
                fake_->postRecovery();
                // The timer is bound to the dialog, so Qt drops it if the dialog is destroyed
                // first. After 50 ms it checks the out-of-space panel, then presses Escape.
                QTimer::singleShot(50, w, [w, dialog, &asked] {
                    asked = !dialog->noMemeryView->isHidden();
                    QTest::keyClick(w, Qt::Key_Escape);
                });
                break;
            default: w->close();
            }
            test::whenModal(QStringLiteral("VXScanNotEndSaveWindowController"), [&](QWidget* d) {
                note = d->findChild<QLabel*>(QStringLiteral("showRecoveryNoteLabel"))->text();
                QApplication::setActiveWindow(d);
                QTest::keyClick(d, Qt::Key_Escape);
            });
        });
        w_->recovertyButton->click();
        choose(dest.path());
        QVERIFY(QTest::qWaitFor([&] { return !note.isEmpty(); }));
        if (route == 1 || route == 2) QVERIFY(asked);
        // Whatever the route, the fake is asked to stop exactly once.
        QCOMPARE(fake_->count("StopRecvoery"), 1);
        QVERIFY2(note.contains(platform::localizedFormat("PAGE_FOUR_RECOVER_NOTEND_NODE", 1.0)), qPrintable(note));
        QVERIFY2(note.contains(platform::localizedFormat("PAGE_FOUR_RECOVER_NOTEND_LEFT", 2.0)), qPrintable(note));
        QTRY_VERIFY(!w_->recoveryProgressWindow && kit::modalDepth() == 0);

        fake_->recoveryError = 0;
        // The next run must start normally after a stopped one; it ends at once, so the finished
        // dialog opens and the second DoRecovery is counted.
        fake_->recoveryEndsAtOnce = true;
        bool finished = false;
        test::whenModal(QStringLiteral("VXScanEndSaveWindowController"), [&](QWidget* d) {
            finished = true;
            QApplication::setActiveWindow(d);
            QTest::keyClick(d, Qt::Key_Escape);
        });
        w_->recovertyButton->click();
        choose(dest.path());
        QVERIFY(QTest::qWaitFor([&] { return finished; }));
        QCOMPARE(fake_->count("DoRecovery"), 2);
        QTRY_COMPARE(kit::modalDepth(), 0);
    }

    // The layout follows the window from its minimum up: at each size the
    // panes fill the content, the tabs stay on screen, the list reaches the
    // right edge (pictures kept beside the test program).
    void followsItsSize() {
        open(3);
        QWidget* win = w_->window();
        // Three window sizes, checked one after another with the same measurements.
        for (const QSize size : {QSize(1000, 700), QSize(1400, 900), QSize(1500, 950)}) {
            win->resize(size);
            QTest::qWait(50);
            const QString name = QStringLiteral("results_%1x%2").arg(size.width()).arg(size.height());
            const QImage shot = screenshot(win, name.toLatin1().constData());
            // grab renders in device pixels, so the picture is the window size times the device
            // pixel ratio.
            QCOMPARE(shot.size(), size * win->devicePixelRatio());
            auto* content = static_cast<widgets::TCImageWindow*>(win)->contentView();
            QCOMPARE(content->width(), size.width());
            const QRect split(w_->splistView->mapTo(win, QPoint(0, 0)), w_->splistView->size());
            // QRect::right() is left + width − 1, so a split view reaching the edge of a 1000-wide
            // window ends at 999.
            QCOMPARE(split.right(), size.width() - 1);
            QCOMPARE(split.bottom(), size.height() - 1);
            for (QPushButton* tab : {w_->pathButton, w_->typeButton, w_->timeButton}) {
                const QRect r(tab->mapTo(win, QPoint(0, 0)), tab->size());
                QVERIFY2(tab->isVisible() && win->rect().contains(r) && r.top() >= split.top(),
                         qPrintable(name + QStringLiteral(": tab %1 at %2,%3").arg(tab->objectName()).arg(r.x()).arg(r.y())));
            }
            const QRect list(w_->tableView->mapTo(win, QPoint(0, 0)), w_->tableView->size());
            // The list may stop up to 2 pixels short of the right edge and 60 short of the bottom.
            QVERIFY2(list.right() >= size.width() - 2, qPrintable(name + QStringLiteral(": list ends at %1").arg(list.right())));
            QVERIFY2(list.bottom() >= size.height() - 60, qPrintable(name + QStringLiteral(": list ends at %1").arg(list.bottom())));
        }
    }

    void search() {
        open(3);
        QLineEdit* field = w_->search->textField();
        // Sets the field's text and calls the window's search handler, as typing and confirming
        // would.
        const auto searchFor = [&](const QString& text) {
            field->setText(text);
            w_->doSearchWithKey(text);
        };
        searchFor(QStringLiteral(" "));
        searchFor(QStringLiteral("  "));
        // Texts of blanks only never reach the facade.
        QVERIFY(fake_->searches.empty());
        searchFor(QStringLiteral(" word "));
        QCOMPARE(fake_->searches, (std::vector<QString>{QStringLiteral("word")}));
        // A sent search empties the window's lists until results come back.
        QVERIFY(w_->arrList.empty() && w_->allDiskArr.empty());
        // Typed while that search runs: refused now, searched when it posts.
        searchFor(QStringLiteral("  word"));
        QCOMPARE(fake_->searches.size(), 1u);
        // The refused text is searched once this notification is posted.
        platform::NotificationCenter::defaultCenter().post("DoSearchValue");
        QCOMPARE(fake_->searches.back(), QStringLiteral(" word"));
        // Marks the fake idle so the clear's own search is accepted.
        fake_->StopSearch();
        // Clearing after a search searches "" once; clearing an empty field nothing.
        w_->searchClearButtonClick();
        QCOMPARE(fake_->searches.back(), QString());
        fake_->StopSearch();
        const std::size_t n = fake_->searches.size();
        // The field is already empty, so this second clear sends nothing.
        w_->searchClearButtonClick();
        QCOMPARE(fake_->searches.size(), n);
    }

    void stripAndGrid() {
        open(10);
        const QByteArray png = pngBytes();
        std::atomic<int> asked[10] = {};
        // Each file's index comes from the digit in its name. f3 answers an empty PreviewImage, so
        // its load fails; every other file answers the red PNG.
        fake_->preview = [&](IFileNode* f) {
            const std::string name = f->GetFileName();
            const int i = name[1] - '0';
            ++asked[i];
            return i == 3 ? PreviewImage{} : PreviewImage{png, QString()};
        };
        // Segment 1 is the strip. The wait holds until no entry still carries the "Loading..." id.
        w_->segmentSelect(1);
        QVERIFY(QTest::qWaitFor([&] {
            return std::all_of(w_->photos.begin(), w_->photos.end(),
                               [](const PhotoRef& p) { return p->imageID != QStringLiteral("Loading..."); });
        }));
        QCOMPARE(w_->photos.size(), 10u);
        // Failed (f3): the placeholder image, the file name as title.
        for (std::size_t i = 0; i < w_->photos.size(); ++i) {
            const Photo& p = *w_->photos[i];
            QCOMPARE(p.imageID, OpNodeData::fileNodeName(w_->arrList[i].file()));
            // Only f3, the failed load, has no image; its entry still carries the file name as its
            // id.
            QCOMPARE(bool(p.image), p.imageID != QStringLiteral("f3.jpg"));
        }
        w_->selectedCoverFlow(5); // loaded or tried: not asked again
        QTest::qWait(20);
        // Selecting another picture does not ask again for one already loaded or tried, so f3 was
        // asked once in all.
        QCOMPARE(asked[3].load(), 1);
        w_->stopImageLoading();
        // The loading has already stopped, so the second call must return at once.
        w_->stopImageLoading(); // stopped already: at once

        // Segment 2 is the grid, which must show while the strip hides.
        w_->segmentSelect(2);
        QVERIFY(!w_->gridView->isHidden() && w_->coverFlower->isHidden());
        QVERIFY(QTest::qWaitFor([&] {
            auto* item = dynamic_cast<widgets::CNGridViewItem*>(w_->gridMainView->visibleItem(0));
            return item && item->itemImage().width() == 8;
        }));
        // Ten items occupy indexes 0 to 9, so index 10 finds nothing.
        QVERIFY(!w_->itemAtIndex(w_->gridMainView, 10, 0)); // past the end
        {
            auto* item = dynamic_cast<widgets::CNGridViewItem*>(w_->gridMainView->visibleItem(0));
            const QImage shot = screenshot(w_->window(), "results_grid");
            // The centre of the rectangle the grid gives an 8×8 picture must be red in the
            // screenshot.
            const QRectF at = widgets::CNGridViewItem::imageRectForSize(QSizeF(8, 8), item->rect());
            QCOMPARE(shot.pixelColor(item->mapTo(w_->window(), at.center().toPoint())), QColor(Qt::red));
        }
        // A grid tick: a partly ticked entry becomes ticked.
        TestFileNode* parent = fake_->files[2].get();
        TestFileNode child(99, parent->GetCurrentNodeID(), "inner");
        child.ShowNode(1);
        parent->AddChild(&child);
        auto sibling = std::make_unique<TestFileNode>(98, parent->GetCurrentNodeID(), "inner2");
        sibling->ShowNode(1);
        parent->AddChild(sibling.get());
        parent->SetCheck(CHECK_ALL);
        sibling->SetCheck(CHECK_NONE);
        QCOMPARE(OpNodeData::fileNodeState(parent), 1);
        const auto at = std::find_if(w_->arrList.begin(), w_->arrList.end(),
                                     [&](const OpNodeEntry& e) { return e.file() == parent; });
        w_->doSelectItem(at - w_->arrList.begin());
        QCOMPARE(OpNodeData::fileNodeState(parent), 2);
        w_->segmentSelect(0);
        // child is a local and sibling a local unique_ptr, so the window must go before they are
        // destroyed at the end of the function.
        w_.reset(); // before the nodes it shows
    }

    void switching() {
        open(3);
        {
            // A scan under way: the progress box in the bar, the panes below.
            fake_->scanStatus = 2;
            // With scanStatus 2 a scan is running, and getScanProgress refreshes the view for it.
            w_->getScanProgress();
            const QImage shot = screenshot(w_->window(), "scan_running");
            QCOMPARE(shot.pixelColor(100, 400), QColor(32, 36, 39));
            fake_->scanStatus = 0;
        }
        // The current segment or tab again changes nothing.
        w_->segmentSelect(0);
        // Selecting segment 0, which is already showing, is not counted.
        QCOMPARE(w_->selectSegmentCount, 0);
        const int before = fake_->treeBuilds;
        w_->pathButtonClick();
        QCOMPARE(fake_->treeBuilds, before);
        // A date tab shown twice without new data is built once.
        fake_->scanStatus = 0;
        // The first visit to the date tab may build its tree; the visits after it must not build
        // again.
        w_->timeButtonClick();
        const int builds = fake_->treeBuilds;
        w_->pathButtonClick();
        w_->timeButtonClick();
        QCOMPARE(fake_->treeBuilds, builds);
        // The tab's image property is "bg_tab".
        QCOMPARE(w_->timeButton->property("tabImage").toString(), QStringLiteral("bg_tab"));
        // The date sub-tabs: no plate on either; the chosen one has the white title.
        QVERIFY(w_->modifyButton->icon().isNull() && w_->creatButton->icon().isNull());
        QCOMPARE(w_->creatButton->palette().color(QPalette::ButtonText), QColor(Qt::white));
        w_->pathButtonClick();
        // Results but an item without files: the note on all three pages.
        w_->opDataFile.reset();
        w_->refashDetailPageData();
        QVERIFY(w_->gridNoValueView && w_->gridNoValueView->isVisibleTo(w_->gridView));
        QVERIFY(w_->tableView->noValueView() && w_->coverFlowerTableView->noValueView());
        // No results at all: no note.
        w_->allDiskArr.clear();
        // With no results, showNoValueNote removes all three notes.
        w_->showNoValueNote();
        QVERIFY(!w_->gridNoValueView && !w_->tableView->noValueView() && !w_->coverFlowerTableView->noValueView());
        // The split view keeps the left pane within 224 and 400.
        w_->splistView->setSizes({100, 900});
        QVERIFY(w_->splistLeftView->width() >= 224);
        w_->splistView->setSizes({700, 300});
        QVERIFY(w_->splistLeftView->width() <= 400);
        // Spanish first: the ticked-files label 550 wide at y 30.
        platform::UserDefaults::setAppleLanguages({QStringLiteral("es")});
        w_->changeSelectCountLabelPos();
        QCOMPARE(kit::frame(w_->selectFilesLabel), (kit::Frame{0, 30, 550, 15}));
        platform::UserDefaults::setAppleLanguages({});
    }

    // Tab reaches the recover button and Space fires it.
    void keyboard() {
        open(2);
        tickAll();
        QApplication::setActiveWindow(w_->window());
        w_->window()->activateWindow();
        bool reached = false;
        // At most 40 Tab presses. Each press goes to the focused widget, or to the window when
        // nothing has focus.
        for (int i = 0; i < 40 && !reached; ++i) {
            QWidget* focus = QApplication::focusWidget();
            reached = focus == w_->recovertyButton;
            if (!reached) QTest::keyClick(focus ? focus : w_->window(), Qt::Key_Tab);
        }
        QVERIFY(reached);
        QTest::keyClick(w_->recovertyButton, Qt::Key_Space);
        // Space on the focused button must open the chooser exactly as a click does.
        QVERIFY(QTest::qWaitFor([&] { return chooser() && chooser()->isVisible(); }));
        QTest::keyClick(chooser(), Qt::Key_Escape);
    }
};

// QTEST_MAIN supplies main for this test class. The moc include is needed because the Q_OBJECT
// classes are declared in this .cpp file.
QTEST_MAIN(ResultsRecoveryTest)
#include "ResultsRecoveryTest.moc"
