// The window through whole transfers against the simulated box: a Download
// and an Upload from Connect to the end, and transfers the box breaks off.
// The window's state is followed as it changes, on the window's own thread,
// so that short states (the flash write after the last block) are seen
// however loaded the machine is.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QtEnvironment.h"
#include "box/Box.h"
#include "protocol/Protocol.h"
#include "protocol/Rig.h"
#include "ui/FlasherDlg.h"
#include "upload/UploadTestSupport.h"

namespace kelvane {
namespace {

using test::Bytes;
using test::PumpUntil;

enum State { kIdle, kConnected, kTransfer, kWriting, kMixed };
const char* StateName(int s) {
  static const char* const names[] = {"Idle", "Connected", "Transfer", "Writing", "mixed"};
  return names[s];
}

// What the window shows in each state: which controls and menu items are
// enabled, whether the writing notice is up, and whether the bar must be at 0.
struct StateRow {
  const char* what;
  bool (*on)(CFlasherDlg& d);
  bool expected[4];
  bool any[4];  // the state does not fix this row
};
bool Enabled(CFlasherDlg& d, int id) { return d.Control(id)->isEnabled(); }
bool MenuEnabled(CFlasherDlg& d, int id) { return d.MenuItem(id)->isEnabled(); }
const StateRow kStateRows[] = {
    {"port list", [](CFlasherDlg& d) { return Enabled(d, IDC_PORT); }, {1, 1, 0, 0}, {}},
    {"speed list", [](CFlasherDlg& d) { return Enabled(d, IDC_SPEED); }, {1, 1, 0, 0}, {}},
    {"kind list", [](CFlasherDlg& d) { return Enabled(d, IDC_KIND); }, {1, 1, 0, 0}, {}},
    {"direction list", [](CFlasherDlg& d) { return Enabled(d, IDC_DIRECTION); }, {1, 1, 0, 0}, {}},
    {"Load button", [](CFlasherDlg& d) { return Enabled(d, ID_LOAD); }, {1, 1, 0, 0}, {}},
    {"Load menu item", [](CFlasherDlg& d) { return MenuEnabled(d, ID_LOAD); }, {1, 1, 0, 0}, {}},
    {"Connect", [](CFlasherDlg& d) { return Enabled(d, ID_CONNECT); }, {1, 0, 0, 0}, {}},
    {"Disconnect", [](CFlasherDlg& d) { return Enabled(d, ID_DISCONNECT); }, {0, 1, 1, 1}, {}},
    {"Cancel", [](CFlasherDlg& d) { return Enabled(d, ID_CANCEL_TRANSFER); }, {0, 0, 1, 0}, {}},
    {"Clear channel list", [](CFlasherDlg& d) { return MenuEnabled(d, ID_CLEAR_CHANNEL_LIST); }, {1, 1, 0, 0}, {}},
    {"keep channel list", [](CFlasherDlg& d) { return MenuEnabled(d, ID_SAVE_CHANNEL_LIST); }, {1, 1, 0, 0}, {}},
    {"Exit", [](CFlasherDlg& d) { return MenuEnabled(d, ID_EXIT); }, {1, 1, 1, 1}, {}},
    {"writing notice shown", [](CFlasherDlg& d) { return !d.stWriting->isHidden(); }, {0, 0, 0, 1}, {}},
    {"progress at 0", [](CFlasherDlg& d) { return d.pbProgress->value() == 0; }, {1, 1, 0, 0}, {0, 0, 1, 1}},
};

// The state whose every row matches, or kMixed (the window between two
// states, one control changed and the next not yet).
int StateOf(CFlasherDlg& d) {
  for (int s = kIdle; s <= kWriting; ++s) {
    bool all = true;
    for (const StateRow& r : kStateRows) all = all && (r.any[s] || r.on(d) == r.expected[s]);
    if (all) return s;
  }
  return kMixed;
}

// Rows that do not match `state`, for a failure message.
std::string Mismatches(CFlasherDlg& d, int state) {
  std::string out;
  for (const StateRow& r : kStateRows)
    if (!r.any[state] && r.on(d) != r.expected[state]) out += std::string(r.what) + (r.on(d) ? " on; " : " off; ");
  return out;
}

// One state the window passed through, with what it showed on entering it.
struct Visit {
  int state;
  QString status;
  int progress, progressMax;
};

// Follows the window: every change of a control's enablement, of a menu
// item, of the writing notice or of the bar is looked at as it happens.
class CStateTrail : public QObject {
 public:
  explicit CStateTrail(CFlasherDlg& dlg) : dlg_(dlg) {
    for (int id : {IDC_PORT, IDC_SPEED, IDC_KIND, IDC_DIRECTION, ID_LOAD, ID_CONNECT, ID_DISCONNECT,
                   ID_CANCEL_TRANSFER, IDC_WRITING})
      dlg.Control(id)->installEventFilter(this);
    for (int id : {ID_LOAD, ID_CLEAR_CHANNEL_LIST, ID_SAVE_CHANNEL_LIST, ID_EXIT})
      connect(dlg.MenuItem(id), &QAction::changed, this, [this] { Look(); });
    connect(dlg.pbProgress, &QProgressBar::valueChanged, this, [this](int v) {
      progress.push_back(v);
      Look();
    });
    Look();
  }

  std::vector<int> States() const {
    std::vector<int> out;
    for (const Visit& v : visits) out.push_back(v.state);
    return out;
  }
  const Visit* First(int state) const {
    for (const Visit& v : visits)
      if (v.state == state) return &v;
    return nullptr;
  }

  std::vector<Visit> visits;  // consecutive states, the mixed ones left out
  std::vector<int> progress;  // every value the bar took

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::EnabledChange:
      case QEvent::ShowToParent:
      case QEvent::HideToParent:
        Look();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void Look() {
    const int s = StateOf(dlg_);
    if (s == kMixed || (!visits.empty() && visits.back().state == s)) return;
    visits.push_back({s, qobject_cast<QLabel*>(dlg_.Control(IDC_STATUS))->text(), dlg_.pbProgress->value(),
                      dlg_.pbProgress->maximum()});
  }
  CFlasherDlg& dlg_;
};

std::string Names(const std::vector<int>& states) {
  std::string out;
  for (int s : states) out += std::string(out.empty() ? "" : " > ") + StateName(s);
  return out;
}

// A message box as the window raised it, and what the window showed then.
struct Shown {
  QMessageBox::Icon icon;
  QString caption, text;
  bool writingNotice, cancelEnabled, linkOpen;
};

// A box that announces itself (03 04 30: LinkMode 0x30) once the window has
// connected, and again only after a long silence, so that no stale
// announcement meets the window's answer on a slow machine.
box::BoxConfig Loader() {
  box::BoxConfig c;
  c.announceAtStart = false;
  c.repeatMs = 1000;
  // The box's last 'K' and its closing reply must not reach the window in
  // one read (only a read's first byte counts): a flash write well apart.
  c.flashWriteMs = 300;
  return c;
}

// The box on a pseudo-terminal as COM1, the window on top, shown (offscreen)
// so that its controls report their changes. The window goes before the box.
class WindowTransferTest : public ::testing::Test {
 protected:
  void Open(box::BoxConfig cfg) {
    box = std::make_unique<box::CBox>(std::move(cfg));
    ASSERT_TRUE(box->Start());
    setenv("KELVANE_COM1", box->SlavePath().c_str(), 1);
    dlg = std::make_unique<CFlasherDlg>();
    dlg->SetMessageBoxHook([this](QMessageBox::Icon icon, const QString& caption, const QString& text,
                                  const QString&) {
      shown.push_back({icon, caption, text, !dlg->stWriting->isHidden(), dlg->btnCancel->isEnabled(),
                       dlg->link.IsOpen()});
    });
    dlg->show();
    trail = std::make_unique<CStateTrail>(*dlg);
  }
  void TearDown() override {
    trail.reset();
    dlg.reset();
    box.reset();
    unsetenv("KELVANE_COM1");
  }

  // Connect, then the box is switched on.
  void Connect() {
    qobject_cast<QPushButton*>(dlg->Control(ID_CONNECT))->click();
    if (dlg->link.IsOpen()) box->Announce();
  }
  // Waits until the link is closed, the window Idle (the sender hides the
  // notice and idles the controls last) and `messages` message boxes have
  // been shown, then until both worker threads have ended, so that no
  // message comes later.
  bool WaitForTheEnd(size_t messages) {
    return PumpUntil([&] { return !dlg->link.IsOpen() && StateOf(*dlg) == kIdle && shown.size() >= messages; },
                     30000) &&
           test::RunAsWorker([&] { dlg->link.WaitForThreads(); }, 10000);
  }
  QComboBox* List(int id) const { return qobject_cast<QComboBox*>(dlg->Control(id)); }
  QString StatusLine() const { return qobject_cast<QLabel*>(dlg->Control(IDC_STATUS))->text(); }
  // The window's trail, its messages and how the box saw each transfer, for
  // a failure message.
  std::string Story() const {
    std::string out = "trail " + Names(trail->States()) + "; messages:";
    for (const Shown& s : shown) out += " \"" + s.text.toStdString() + "\"";
    out += "; box:";
    for (const box::BoxTransfer& t : box->Transfers())
      out += std::string(" ") + box::BoxResultName(t.result) + " (" + t.detail + ")";
    return out;
  }
  std::vector<std::string> ShownTexts() const {
    std::vector<std::string> out;
    for (const Shown& s : shown) out.push_back(s.text.toStdString());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<box::CBox> box;
  std::unique_ptr<CFlasherDlg> dlg;
  std::unique_ptr<CStateTrail> trail;
  std::vector<Shown> shown;
};

TEST_F(WindowTransferTest, DownloadRunsFromConnectToUpgradeComplete) {
  test::CScratch files;
  const Bytes image = test::ProgramImage(4 * kBlockSize + 1000, 0x47);  // five blocks, the last one short
  const std::string path = files.Write("image.bin", image);
  Open(Loader());

  dlg->SetSelectedPath(path);
  dlg->SelectImageFile();
  ASSERT_EQ(List(IDC_KIND)->currentIndex(), kProgramOnly);
  ASSERT_EQ(StatusLine(), QString("image.bin  %1 Bytes").arg(image.size()));
  Connect();
  ASSERT_TRUE(dlg->link.IsOpen());
  ASSERT_TRUE(WaitForTheEnd(1)) << "now " << StateName(StateOf(*dlg)) << ", trail " << Names(trail->States());

  EXPECT_EQ(Names(trail->States()), "Idle > Connected > Transfer > Writing > Idle") << Story();
  // The bar went forward with the box's answers (several may come between
  // two looks) to the end of its range, and back to 0 at the end.
  ASSERT_GE(trail->progress.size(), 2u);
  EXPECT_EQ(trail->progress.back(), 0);
  EXPECT_EQ(trail->progress[trail->progress.size() - 2], 5);
  EXPECT_TRUE(std::is_sorted(trail->progress.begin(), trail->progress.end() - 1));
  EXPECT_EQ(std::adjacent_find(trail->progress.begin(), trail->progress.end() - 1), trail->progress.end() - 1)
      << "each position once";
  EXPECT_EQ(dlg->pbProgress->maximum(), 5);
  const Visit* writing = trail->First(kWriting);
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(writing->progress, 5);
  EXPECT_EQ(writing->progressMax, 5);

  ASSERT_EQ(shown.size(), 1u) << Story();
  EXPECT_EQ(shown[0].text, QStringLiteral("Upgrade Complete"));
  EXPECT_EQ(shown[0].icon, QMessageBox::Warning);
  EXPECT_EQ(shown[0].caption, QCoreApplication::applicationName());
  // The message comes while the notice is still up, Cancel still off, and
  // after the link has been closed.
  EXPECT_TRUE(shown[0].writingNotice);
  EXPECT_FALSE(shown[0].cancelEnabled);
  EXPECT_FALSE(shown[0].linkOpen);

  EXPECT_EQ(StateOf(*dlg), kIdle) << Mismatches(*dlg, kIdle);
  EXPECT_EQ(dlg->SelectedPath(), path);  // ready for the next Download
  ASSERT_EQ(box->WaitOutcome(5000), box::BoxResult::kDone) << box->Transfers().at(0).detail;
  EXPECT_EQ(box->Transfers().at(0).blocks, 5);
  EXPECT_TRUE(box->Flash() == image) << "the box's copy differs from the file";
}

TEST_F(WindowTransferTest, UploadStoresTheProgramUnderItsName) {
  test::CScratchDir cwd;
  ASSERT_TRUE(cwd.Ok());
  const Bytes area = test::Area(3 * kBlockSize + 100);  // four blocks
  box::BoxConfig cfg = Loader();
  cfg.areas[0x4F] = area;
  Open(std::move(cfg));

  // A file chosen for a Download before: the Upload forgets it.
  const std::string earlier = cwd.Path() + "/earlier.bin";
  test::WriteFile(earlier, test::ProgramImage(5000, 0x47));
  dlg->SetSelectedPath(earlier);
  dlg->SelectImageFile();
  List(IDC_DIRECTION)->setCurrentIndex(1);
  List(IDC_KIND)->setCurrentIndex(kProgramOnly);
  Connect();
  ASSERT_TRUE(dlg->link.IsOpen());
  ASSERT_TRUE(WaitForTheEnd(1)) << "now " << StateName(StateOf(*dlg)) << ", trail " << Names(trail->States());

  EXPECT_EQ(Names(trail->States()), "Idle > Connected > Transfer > Idle") << Story();
  const Visit* transfer = trail->First(kTransfer);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->status, QStringLiteral("Program.Dat"));  // named before the box sent anything
  EXPECT_EQ(StatusLine(), QStringLiteral("Program.Dat"));
  ASSERT_GE(trail->progress.size(), 2u);
  EXPECT_EQ(trail->progress.back(), 0);
  EXPECT_EQ(trail->progress[trail->progress.size() - 2], 4);
  EXPECT_TRUE(std::is_sorted(trail->progress.begin(), trail->progress.end() - 1));
  EXPECT_EQ(dlg->pbProgress->maximum(), 4);

  ASSERT_EQ(shown.size(), 1u) << Story();
  EXPECT_EQ(shown[0].text, QStringLiteral("Data Upload Complete"));
  EXPECT_EQ(shown[0].icon, QMessageBox::Warning);
  EXPECT_EQ(shown[0].caption, QCoreApplication::applicationName());

  EXPECT_EQ(StateOf(*dlg), kIdle) << Mismatches(*dlg, kIdle);
  EXPECT_EQ(dlg->SelectedPath(), "");
  ASSERT_EQ(box->WaitOutcome(5000), box::BoxResult::kDone) << box->Transfers().at(0).detail;
  EXPECT_TRUE(test::ReadFile(cwd.Path() + "/Program.Dat") == area) << "the stored file differs from the area";
}

// The box breaks the Download off: the window reports it, closes the link and
// is ready for the next attempt, without a word of completion.
TEST_F(WindowTransferTest, DownloadTheBoxBreaksOffEndsIdle) {
  struct Case {
    const char* what;
    box::BoxFault fault;
    size_t fileSize;
    std::vector<std::string> messages;  // sorted
    const char* trail;
    box::BoxResult result;
  };
  box::BoxFault refuse;
  refuse.kind = box::BoxFaultKind::kRefuse;
  refuse.bytes = test::Text("V1.07 only");
  box::BoxFault nak;
  nak.kind = box::BoxFaultKind::kNak;
  nak.block = 1;  // the box's first reply: nothing before it to share a read with
  const Case cases[] = {
      {"refused", refuse, 5000, {"Version mismatch \nV1.07 only"}, "Idle > Connected > Idle",
       box::BoxResult::kRefused},
      // Many blocks, so that plenty are left to send when the 'N' comes.
      {"'N' for block 1", nak, 100 * kBlockSize, {"Abort Download", "Upgrade Error"},
       "Idle > Connected > Transfer > Idle", box::BoxResult::kFaultInjected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    shown.clear();
    test::CScratch files;
    const std::string path = files.Write("image.bin", test::ProgramImage(c.fileSize, 0x47));
    box::BoxConfig cfg = Loader();
    cfg.faults.push_back(c.fault);
    Open(std::move(cfg));
    dlg->SetSelectedPath(path);
    dlg->SelectImageFile();
    Connect();
    ASSERT_TRUE(dlg->link.IsOpen());
    ASSERT_TRUE(WaitForTheEnd(c.messages.size()))
        << "now " << StateName(StateOf(*dlg)) << ", trail " << Names(trail->States());

    EXPECT_EQ(ShownTexts(), c.messages);
    for (const Shown& s : shown) {
      EXPECT_EQ(s.icon, s.text == "Abort Download" ? QMessageBox::Warning : QMessageBox::Critical)
          << s.text.toStdString();
    }
    EXPECT_EQ(Names(trail->States()), c.trail) << Story();
    EXPECT_EQ(StateOf(*dlg), kIdle) << Mismatches(*dlg, kIdle);
    EXPECT_FALSE(dlg->link.IsOpen());
    EXPECT_EQ(box->WaitOutcome(5000), c.result) << box->Transfers().at(0).detail;
  }
}

// Closing the window while a transfer runs or the box writes its flash asks
// first, and a key press (Enter, Escape) answers "no"; idle or only
// connected, it closes at once.
TEST_F(WindowTransferTest, ClosingDuringATransferAsksFirst) {
  test::CScratch files;
  const std::string path = files.Write("image.bin", test::ProgramImage(20 * kBlockSize, 0x47));
  box::BoxConfig cfg = Loader();
  cfg.pacing = true;        // the blocks take the line's time: seconds at 115200 bit/s
  cfg.flashWriteMs = 3000;  // and the flash write as long again
  Open(std::move(cfg));
  dlg->SetSelectedPath(path);
  dlg->SelectImageFile();

  struct Asked {
    QString text;
    bool noIsDefault, noOnEscape;
    int stateThen;
  };
  std::vector<Asked> asked;
  QMessageBox::StandardButton answer = QMessageBox::No;
  bool pressKey = false;  // answer with a real Enter on the box instead
  dlg->SetQuestionHook([&](QMessageBox& q) {
    asked.push_back({q.text() + " " + q.informativeText(), q.defaultButton() == q.button(QMessageBox::No),
                     q.escapeButton() == q.button(QMessageBox::No), StateOf(*dlg)});
    if (!pressKey) return answer;
    QTimer::singleShot(0, &q, [&q] {
      QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(q.focusWidget() ? q.focusWidget() : &q, &enter);
    });
    return static_cast<QMessageBox::StandardButton>(q.exec());
  });

  Connect();
  ASSERT_TRUE(dlg->link.IsOpen());
  // Only connected: Escape would close at once, so nothing is tried here.
  ASSERT_TRUE(PumpUntil([&] { return StateOf(*dlg) == kTransfer; }, 20000)) << Story();

  // Escape during the blocks, the question answered by Enter: still open.
  pressKey = true;
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dlg.get(), &esc);
  pressKey = false;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->link.IsOpen());

  // The close box during the flash write, answered "no": still open.
  ASSERT_TRUE(PumpUntil([&] { return StateOf(*dlg) == kWriting; }, 30000)) << Story();
  dlg->close();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].stateThen, kWriting);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->link.IsOpen());

  // "Выход", answered "yes": the window closes and the link with it.
  answer = QMessageBox::Yes;
  dlg->MenuItem(ID_EXIT)->trigger();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_FALSE(dlg->link.IsOpen());
  for (const Asked& a : asked) {
    EXPECT_TRUE(a.noIsDefault);
    EXPECT_TRUE(a.noOnEscape);
    EXPECT_TRUE(a.text.contains(QString::fromUtf8("Всё равно закрыть?"))) << a.text.toStdString();
  }
  EXPECT_TRUE(shown.empty()) << Story();

  // Connected but idle: closes at once.
  TearDown();
  Open(Loader());
  asked.clear();
  dlg->SetQuestionHook([&](QMessageBox&) {
    asked.push_back({});
    return QMessageBox::No;
  });
  Connect();
  ASSERT_TRUE(dlg->link.IsOpen());
  dlg->close();
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_FALSE(dlg->link.IsOpen());
}

// The status line names the Upload's destination; its tool tip gives the
// whole path, since the current folder is nowhere to be seen.
TEST_F(WindowTransferTest, StatusToolTipGivesTheUploadsWholePath) {
  test::CScratchDir cwd;
  ASSERT_TRUE(cwd.Ok());
  box::BoxConfig cfg = Loader();
  cfg.areas[0x2F] = test::Area(100);
  Open(std::move(cfg));
  QLabel* status = qobject_cast<QLabel*>(dlg->Control(IDC_STATUS));
  List(IDC_DIRECTION)->setCurrentIndex(1);
  List(IDC_KIND)->setCurrentIndex(kDataOnly);
  Connect();
  ASSERT_TRUE(WaitForTheEnd(1)) << Story();
  EXPECT_EQ(StatusLine(), QStringLiteral("Data.Dat"));
  EXPECT_EQ(status->toolTip(), QString::fromStdString(cwd.Path() + "/Data.Dat"));
  // The operator picks Download: the status line names no destination.
  List(IDC_DIRECTION)->setCurrentIndex(0);
  emit List(IDC_DIRECTION)->activated(0);
  EXPECT_TRUE(status->toolTip().isEmpty());
}

// A box with a power switch: off until the test switches it on, and off
// again after each transfer, as a box that restarts after writing its flash.
box::BoxConfig Powered(const std::string& fifo) {
  box::BoxConfig c = Loader();
  c.announceAtStart = true;  // the switch decides
  c.powerFifo = fifo;
  c.transfers = 0;
  return c;
}

// Verify after writing: the window opens the port again, asks for the box to
// be switched off and on, reads the area back into a private folder and says
// in one message whether it holds the file.
TEST_F(WindowTransferTest, VerifyAfterWritingReadsTheAreaBack) {
  const Bytes image = test::ProgramImage(3 * kBlockSize + 500, 0x47);
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    QMessageBox::Icon icon;
    std::vector<QString> said;  // in the verdict
  };
  const Case cases[] = {
      {"kept whole", {}, QMessageBox::Warning,
       {QString::fromUtf8("Проверено"), QString::number(image.size()),
        QString::fromStdString("SHA-256 ")}},
      {"three bytes kept wrong", {"misstore:offset=5000,count=3"}, QMessageBox::Critical,
       {QString::fromUtf8("отличается"), QStringLiteral("5000 (0x1388)"), QStringLiteral(" 3 ")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    shown.clear();
    test::CScratchDir cwd;  // the operator's folder: nothing may land here
    ASSERT_TRUE(cwd.Ok());
    const std::string tmp = cwd.Path() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    setenv("TMPDIR", tmp.c_str(), 1);
    test::CScratch files;
    const std::string path = files.Write("image.bin", image);
    box::BoxConfig cfg = Powered(cwd.Path() + "/power");
    for (const std::string& f : c.faults) cfg.faults.push_back(*box::ParseFault(f, nullptr));
    Open(std::move(cfg));
    dlg->SetSelectedPath(path);
    dlg->SelectImageFile();
    dlg->MenuItem(ID_VERIFY_AFTER_WRITE)->trigger();
    ASSERT_TRUE(dlg->MenuItem(ID_VERIFY_AFTER_WRITE)->isChecked());
    qobject_cast<QPushButton*>(dlg->Control(ID_CONNECT))->click();
    ASSERT_TRUE(dlg->link.IsOpen());
    box->PowerOn();
    // The Download ends; the window asks for the box to be switched off and
    // on, with the port open again and Cancel at hand.
    ASSERT_TRUE(PumpUntil([&] { return dlg->Verifying() && dlg->link.IsOpen(); }, 30000)) << Story();
    EXPECT_TRUE(StatusLine().contains(QString::fromUtf8("выключите и снова включите"))) << StatusLine().toStdString();
    EXPECT_TRUE(dlg->btnCancel->isEnabled());
    EXPECT_TRUE(dlg->stWriting->isHidden());
    EXPECT_TRUE(shown.empty()) << Story();  // no "Upgrade Complete" box before the verdict
    box->PowerOn();
    ASSERT_TRUE(PumpUntil([&] { return !dlg->Verifying() && shown.size() >= 1; }, 30000)) << Story();
    ASSERT_TRUE(WaitForTheEnd(1)) << Story();

    ASSERT_EQ(shown.size(), 1u) << Story();
    EXPECT_EQ(shown[0].icon, c.icon);
    for (const QString& s : c.said) EXPECT_TRUE(shown[0].text.contains(s)) << shown[0].text.toStdString();
    if (c.icon == QMessageBox::Warning) {
      EXPECT_TRUE(shown[0].text.contains(QString::fromStdString(FileSha256(path)))) << shown[0].text.toStdString();
    }
    // The status text names the file again, ready for the next Download.
    EXPECT_EQ(StatusLine(), QString("image.bin  %1 Bytes").arg(image.size()));
    EXPECT_EQ(dlg->SelectedPath(), path);
    EXPECT_EQ(StateOf(*dlg), kIdle) << Mismatches(*dlg, kIdle);
    // Two transfers for the box: the Download, then an Upload of its area.
    // The box records one once its side has ended, a moment after the window.
    EXPECT_NE(box->WaitOutcome(5000, 1), box::BoxResult::kPending) << Story();
    const auto transfers = box->Transfers();
    ASSERT_GE(transfers.size(), 2u);
    EXPECT_FALSE(transfers[0].upload);
    EXPECT_TRUE(transfers[1].upload);
    EXPECT_EQ(transfers[1].area, 0x4F);
    // Nothing among the operator's files; the read-back folder goes with the window.
    dlg.reset();
    EXPECT_EQ(test::Entries(cwd.Path()), (std::set<std::string>{"power", "tmp"}));
    EXPECT_TRUE(test::Entries(tmp).empty());
    unsetenv("TMPDIR");
  }
}

// Cancel while the window waits for the box to come back: no verdict, the
// window idle with the port closed, and the next Connect works.
TEST_F(WindowTransferTest, VerifyCanBeCancelledWhileWaitingForTheBox) {
  test::CScratch files;
  const std::string path = files.Write("image.bin", test::ProgramImage(2 * kBlockSize, 0x47));
  test::CScratchDir cwd;
  ASSERT_TRUE(cwd.Ok());
  Open(Powered(cwd.Path() + "/power"));
  dlg->SetSelectedPath(path);
  dlg->SelectImageFile();
  dlg->MenuItem(ID_VERIFY_AFTER_WRITE)->trigger();
  qobject_cast<QPushButton*>(dlg->Control(ID_CONNECT))->click();
  box->PowerOn();
  ASSERT_TRUE(PumpUntil([&] { return dlg->Verifying() && dlg->link.IsOpen(); }, 30000)) << Story();
  dlg->btnCancel->click();
  ASSERT_TRUE(WaitForTheEnd(1)) << Story();
  EXPECT_FALSE(dlg->Verifying());
  ASSERT_EQ(shown.size(), 1u) << Story();
  EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(shown[0].text.contains(QString::fromUtf8("Проверка не выполнена"))) << shown[0].text.toStdString();
  EXPECT_EQ(StateOf(*dlg), kIdle) << Mismatches(*dlg, kIdle);
  // The box records its Download once its flash write has ended, which may
  // come a moment after the window took the closing reply.
  EXPECT_EQ(box->WaitOutcome(5000, 0), box::BoxResult::kDone) << Story();
  EXPECT_EQ(box->Transfers().size(), 1u);  // the box was never read
}

// An Upload goes to the folder chosen in the Options menu, not to the
// current one; the status tool tip names it.
TEST_F(WindowTransferTest, UploadGoesToTheChosenFolder) {
  test::CScratchDir cwd;
  ASSERT_TRUE(cwd.Ok());
  const std::string backups = cwd.Path() + "/backups";
  ASSERT_EQ(mkdir(backups.c_str(), 0755), 0);
  const Bytes area = test::Area(3 * kBlockSize + 100);
  box::BoxConfig cfg = Loader();
  cfg.areas[0x4F] = area;
  Open(std::move(cfg));
  dlg->SetFileDialogHook([&](QFileDialog& fd) {
    EXPECT_EQ(fd.fileMode(), QFileDialog::Directory);
    fd.setDirectory(QString::fromStdString(backups));
    fd.selectFile(QString::fromStdString(backups));
    return int(QDialog::Accepted);
  });
  dlg->MenuItem(ID_BACKUP_FOLDER)->trigger();
  EXPECT_EQ(dlg->BackupFolder(), QString::fromStdString(backups));
  List(IDC_DIRECTION)->setCurrentIndex(1);
  List(IDC_KIND)->setCurrentIndex(kProgramOnly);
  emit List(IDC_DIRECTION)->activated(1);
  QLabel* status = qobject_cast<QLabel*>(dlg->Control(IDC_STATUS));
  EXPECT_EQ(status->toolTip(), QString::fromStdString(backups + "/Program.Dat"));
  Connect();
  ASSERT_TRUE(WaitForTheEnd(1)) << Story();
  ASSERT_EQ(shown.size(), 1u) << Story();
  EXPECT_EQ(shown[0].text, QStringLiteral("Data Upload Complete"));
  EXPECT_TRUE(test::ReadFile(backups + "/Program.Dat") == area) << "the stored file differs from the area";
  EXPECT_EQ(test::Entries(cwd.Path()), (std::set<std::string>{"backups"}));
  EXPECT_EQ(status->toolTip(), QString::fromStdString(backups + "/Program.Dat"));
}

// While an Upload runs, the close question says what closing costs there:
// the backup. Same buttons, "no" the default.
TEST_F(WindowTransferTest, ClosingDuringAnUploadSaysTheBackupIsLost) {
  test::CScratchDir cwd;
  ASSERT_TRUE(cwd.Ok());
  box::BoxConfig cfg = Loader();
  cfg.pacing = true;  // the blocks take the line's time
  cfg.areas[0x4F] = test::Area(20 * kBlockSize);
  Open(std::move(cfg));
  List(IDC_DIRECTION)->setCurrentIndex(1);
  List(IDC_KIND)->setCurrentIndex(kProgramOnly);
  QString asked;
  bool noIsDefault = false;
  dlg->SetQuestionHook([&](QMessageBox& q) {
    asked = q.text() + " " + q.informativeText();
    noIsDefault = q.defaultButton() == q.button(QMessageBox::No) && q.escapeButton() == q.button(QMessageBox::No);
    return QMessageBox::No;
  });
  Connect();
  ASSERT_TRUE(PumpUntil([&] { return StateOf(*dlg) == kTransfer; }, 20000)) << Story();
  dlg->close();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(asked.contains(QString::fromUtf8("резервная копия не будет сохранена"))) << asked.toStdString();
  EXPECT_FALSE(asked.contains(QString::fromUtf8("может перестать работать"))) << asked.toStdString();
  EXPECT_TRUE(asked.contains(QString::fromUtf8("Всё равно закрыть?")));
  EXPECT_TRUE(noIsDefault);
  dlg->btnCancel->click();
  ASSERT_TRUE(WaitForTheEnd(0)) << Story();
}

// The bar shows its percent while a transfer runs; its tool tip gives bytes,
// rate and time left, and after the end the result and the time taken.
TEST_F(WindowTransferTest, TheBarGivesNumbersWhileItRunsAndTheResultAfter) {
  test::CScratch files;
  const Bytes image = test::ProgramImage(12 * kBlockSize, 0x47);
  const std::string path = files.Write("image.bin", image);
  box::BoxConfig cfg = Loader();
  cfg.pacing = true;
  Open(std::move(cfg));
  dlg->SetSelectedPath(path);
  dlg->SelectImageFile();
  std::vector<QString> tips;
  bool percentShown = false;
  QObject::connect(dlg->pbProgress, &QProgressBar::valueChanged, [&](int v) {
    if (v > 0) {
      tips.push_back(dlg->pbProgress->toolTip());
      percentShown = percentShown || (dlg->pbProgress->isTextVisible() && dlg->pbProgress->text().endsWith('%'));
    }
  });
  Connect();
  ASSERT_TRUE(WaitForTheEnd(1)) << Story();
  EXPECT_TRUE(percentShown);
  EXPECT_FALSE(dlg->pbProgress->isTextVisible());  // idle: no "0%"
  // Later tool tips carry a rate and the time left at it.
  ASSERT_GE(tips.size(), 3u);
  const QString& late = tips[tips.size() - 2];
  EXPECT_TRUE(late.contains(QString::fromUtf8(" из %1 байт").arg(image.size())))
      << late.toStdString();
  EXPECT_TRUE(late.contains(QString::fromUtf8("байт/с"))) << late.toStdString();
  EXPECT_TRUE(late.contains(QString::fromUtf8("осталось "))) << late.toStdString();
  const QString after = dlg->pbProgress->toolTip();
  EXPECT_TRUE(after.startsWith(QStringLiteral("Upgrade Complete\n"))) << after.toStdString();
  EXPECT_TRUE(after.contains(QString::fromUtf8("%1 байт за ").arg(image.size())))
      << after.toStdString();
}

// A second box's keys into the same folder: the first box's Key.Dat is kept
// as a numbered backup, and the status tool tip says where.
TEST_F(WindowTransferTest, StatusToolTipNamesTheBackupOfAnEarlierFile) {
  test::CScratchDir cwd;
  ASSERT_TRUE(cwd.Ok());
  test::WriteFile("Key.Dat", test::Text("the first box's keys"));
  box::BoxConfig cfg = Loader();
  cfg.areas[0x20] = test::Area(0x4000, 9);
  Open(std::move(cfg));
  QLabel* status = qobject_cast<QLabel*>(dlg->Control(IDC_STATUS));
  List(IDC_DIRECTION)->setCurrentIndex(1);
  List(IDC_KIND)->setCurrentIndex(kKeyData);
  Connect();
  ASSERT_TRUE(WaitForTheEnd(1)) << Story();
  ASSERT_EQ(shown.size(), 1u) << Story();
  EXPECT_EQ(shown[0].text, QStringLiteral("Data Upload Complete"));
  EXPECT_EQ(status->toolTip(), QString::fromStdString(cwd.Path() + "/Key.Dat") +
                                   QString::fromUtf8("\nПрежний файл с другими данными сохранён как Key.Dat.~1~"));
  EXPECT_EQ(test::ReadFile("Key.Dat.~1~"), test::Text("the first box's keys"));
  EXPECT_TRUE(test::ReadFile("Key.Dat") == test::Area(0x4000, 9));
}


}  // namespace
}  // namespace kelvane
