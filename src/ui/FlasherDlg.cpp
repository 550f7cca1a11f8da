#include "ui/FlasherDlg.h"

#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/AboutDlg.h"
#include "image/Select.h"
#include "protocol/Kinds.h"
#include "protocol/TransferFigures.h"
#include "serial/PortResolver.h"
#include "ui/DialogFont.h"
#include "ui/DialogUnits.h"
#include "serial/OpenFailureText.h"

static void InitKelvaneResources() { Q_INIT_RESOURCE(kelvane); }

namespace kelvane {

namespace {

constexpr const char* kIdProperty = "kelvaneId";

// The window's client area in dialog units.
constexpr int kClientWidth = 303;
constexpr int kClientHeight = 149;

struct ListPlace {
  int id;
  int x, y, width, height;  // the height includes the opened drop-down part
};

const char* const kPorts[] = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"};
const char* const kDirections[] = {"Download", "Upload"};

// The instruction lines of the window: text and rectangle in dialog units.
struct StaticText {
  const char* text;
  int x, y, width, height;
};
// The texts are translated where they are shown (tr).
const StaticText kInstructions[] = {
    {QT_TRANSLATE_NOOP("kelvane::CFlasherDlg", "Как прошить Orvando?"), 123, 31, 115, 12},
    {QT_TRANSLATE_NOOP("kelvane::CFlasherDlg", "1 -включить рессивер в розетку"), 121, 53, 119, 12},
    {QT_TRANSLATE_NOOP("kelvane::CFlasherDlg", "2 -Загрузить импортируимый файл в Orvando Upgrade 2.1"), 65, 68, 228,
     13},
    {QT_TRANSLATE_NOOP("kelvane::CFlasherDlg",
                       "3 -Нажать на кнопку Подключить,и включить питание на передней панели рессивера"),
     66, 83, 227, 13},
    {QT_TRANSLATE_NOOP("kelvane::CFlasherDlg", " Дождаться сообщения, о удачной прошивке рессивера"), 90, 98, 180, 13},
    {QT_TRANSLATE_NOOP("kelvane::CFlasherDlg", " И наслаждайтесь просмотром любимых программ"), 101, 114, 161, 12},
};

// Upload: the kind's file name, or the status text for the kinds that keep
// it as the name.
QString UploadName(int kind, const std::string& status) {
  if (const char* name = UploadFileNameForKind(kind)) return QString::fromLatin1(name);
  return QString::fromLocal8Bit(status);
}

}  // namespace

QIcon AppIcon() {
  InitKelvaneResources();
  QIcon icon;
  for (int size : {16, 32, 48})
    icon.addFile(QStringLiteral(":/kelvane/kelvane-%1.png").arg(size), QSize(size, size));
  return icon;
}

CFlasherDlg::CFlasherDlg(const std::string& argumentText, QWidget* parent) : QDialog(parent), bridge(*this) {
  TakeCommandLinePath(argumentText, szPath);
  hIcon = AppIcon();

  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setAcceptDrops(true);
  setFont(DialogFont(DialogFontKind::Main));
  const CDialogUnits du = CDialogUnits::FromFont(font());

  CreateMenu();
  CreateControls(du);

  const int menuHeight = menuBar_->sizeHint().height();
  const int edge = client_->frameWidth();
  const QSize clientSize(du.X(kClientWidth) + 2 * edge, du.Y(kClientHeight) + 2 * edge);
  menuBar_->setGeometry(0, 0, clientSize.width(), menuHeight);
  client_->setGeometry(0, menuHeight, clientSize.width(), clientSize.height());
  setFixedSize(clientSize.width(), menuHeight + clientSize.height());

  OnInitDialog();
}

CFlasherDlg::~CFlasherDlg() {
  // Workers waiting for the window are answered at once from here on; then
  // the link closes and its threads are waited for while every member they
  // may still use is alive.
  bridge.Detach();
  link.Close();
  if (threadsEnd_.joinable()) threadsEnd_.join();
  link.WaitForThreads();
}

void CFlasherDlg::CreateMenu() {
  menuBar_ = new QMenuBar(this);
  menuBar_->setNativeMenuBar(false);
  menuBar_->setFont(QApplication::font(menuBar_));
  auto tag = [](QAction* a, int id) {
    a->setProperty(kIdProperty, id);
    return a;
  };

  QMenu* file = menuBar_->addMenu(tr("&Файл"));
  actLoad_ = tag(file->addAction(tr("Загрузить")), ID_LOAD);
  actExit_ = tag(file->addAction(tr("Выход")), ID_EXIT);
  QMenu* options = menuBar_->addMenu(tr("&Опции"));
  actClear_ = tag(options->addAction(tr("Clear channel list")), ID_CLEAR_CHANNEL_LIST);
  actSave_ = tag(options->addAction(tr("Сохранить список каналов")), ID_SAVE_CHANNEL_LIST);
  options->addSeparator();
  // Off at every start: the Download then ends as it always has.
  actVerify_ = tag(options->addAction(tr("Проверять после записи")), ID_VERIFY_AFTER_WRITE);
  actVerify_->setCheckable(true);
  actVerify_->setChecked(false);
  actFolder_ = tag(options->addAction(tr("Папка для резервных копий...")), ID_BACKUP_FOLDER);
  QMenu* help = menuBar_->addMenu(tr("&Помощь"));
  actHowTo_ = tag(help->addAction(tr("How To Upgrade")), ID_HOW_TO_UPGRADE);
  actAbout_ = tag(help->addAction(tr("О Программе")), ID_ABOUT);

  // The channel-list pair: exactly one of the two bears the check mark.
  auto* pair = new QActionGroup(this);
  pair->setExclusive(true);
  for (QAction* a : {actClear_, actSave_}) {
    a->setCheckable(true);
    pair->addAction(a);
  }

  connect(actLoad_, &QAction::triggered, this, &CFlasherDlg::OnLoadFile);
  connect(actExit_, &QAction::triggered, this, &CFlasherDlg::OnAccept);
  connect(actClear_, &QAction::triggered, this, &CFlasherDlg::OnClearChannelList);
  connect(actSave_, &QAction::triggered, this, &CFlasherDlg::OnSaveChannelList);
  connect(actAbout_, &QAction::triggered, this, &CFlasherDlg::OnAbout);
  connect(actFolder_, &QAction::triggered, this, &CFlasherDlg::OnChooseBackupFolder);
}

void CFlasherDlg::CreateControls(const CDialogUnits& du) {
  client_ = new QFrame(this);
  client_->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
  const int edge = client_->frameWidth();
  auto place = [&](QWidget* w, int id, int x, int y, int width, int height) {
    w->setProperty(kIdProperty, id);
    w->setGeometry(du.Rect(x, y, width, height).translated(edge, edge));
  };
  // A drop-down list shows its closed field at the top of its rectangle; the
  // rest of the rectangle is what the opened list may take.
  auto list = [&](const ListPlace& s) {
    auto* cb = new QComboBox(client_);
    cb->setEditable(false);
    place(cb, s.id, s.x, s.y, s.width, s.height);
    const int closed = cb->sizeHint().height();
    cb->resize(cb->width(), closed);
    const int itemHeight = cb->fontMetrics().height() + 2;
    cb->setMaxVisibleItems(std::max(1, (du.Y(s.height) - closed) / itemHeight));
    return cb;
  };
  auto button = [&](int id, const QString& text, int x, int y, int width, int height) {
    auto* b = new QPushButton(text, client_);
    b->setAutoDefault(false);
    place(b, id, x, y, width, height);
    return b;
  };
  auto label = [&](int id, const QString& text, int x, int y, int width, int height) {
    auto* l = new QLabel(text, client_);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setWordWrap(true);
    place(l, id, x, y, width, height);
    return l;
  };

  // In template order, which is also the tab order.
  cbPort = list({IDC_PORT, 62, 30, 57, 39});
  cbKind = list({IDC_KIND, 1, 16, 59, 56});
  btnConnect = button(ID_CONNECT, tr("Подключить"), 2, 69, 53, 14);
  btnDisconnect = button(ID_DISCONNECT, tr("Отключить"), 3, 129, 51, 14);
  pbProgress = new QProgressBar(client_);
  // The percent shows while a transfer runs.
  pbProgress->setTextVisible(false);
  pbProgress->setFormat(QStringLiteral("%p%"));
  pbProgress->setRange(0, 100);
  pbProgress->setValue(0);
  place(pbProgress, IDC_PROGRESS, 62, 16, 238, 12);
  btnCancel = button(ID_CANCEL_TRANSFER, tr("Отменить"), 250, 130, 50, 14);
  stStatus_ = label(IDC_STATUS, QString(), 74, 2, 192, 12);
  btnLoad = button(ID_LOAD, tr("Загрузить"), 2, 1, 53, 14);
  cbDirection = list({IDC_DIRECTION, 1, 85, 59, 35});
  stWriting = label(IDC_WRITING, tr("Запись в память..."), 139, 137, 81, 12);
  stWriting->hide();
  cbSpeed = list({IDC_SPEED, 242, 31, 59, 37});
  for (const StaticText& s : kInstructions) {
    // A line too long for its width wraps, as a centred static does; it then
    // gets the height of its lines rather than losing the second one.
    QLabel* l = label(0, tr(s.text), s.x, s.y, s.width, s.height);
    const int needed = l->heightForWidth(l->width());
    if (needed > l->height()) l->resize(l->width(), needed);
  }

  connect(btnConnect, &QPushButton::clicked, this, &CFlasherDlg::OnConnect);
  connect(btnDisconnect, &QPushButton::clicked, this, &CFlasherDlg::OnDisconnect);
  connect(btnCancel, &QPushButton::clicked, this, &CFlasherDlg::OnCancelTransfer);
  connect(btnLoad, &QPushButton::clicked, this, &CFlasherDlg::OnLoadFile);
  connect(cbDirection, &QComboBox::activated, this, &CFlasherDlg::OnDirectionChanged);
  // The status tool tip names the Upload's file, which follows the kind.
  connect(cbKind, &QComboBox::currentIndexChanged, this, [this] { UpdateData(); });
}

void CFlasherDlg::OnInitDialog() {
  UpdateData();
  setWindowIcon(hIcon);

  auto fill = [](QComboBox* cb, const auto& items, int selected) {
    for (const char* item : items) cb->addItem(QString::fromLatin1(item));
    cb->setCurrentIndex(selected);
  };
  fill(cbPort, kPorts, 0);
  UpdatePortToolTips();
  for (const CSpeedRow& s : kSpeedRows) cbSpeed->addItem(QString::number(s.baud));
  cbSpeed->setCurrentIndex(kDefaultBaudIndex);
  for (const CKindRow& k : kKindRows) cbKind->addItem(QString::fromLatin1(k.listText));
  cbKind->setCurrentIndex(kDefaultKind);
  fill(cbDirection, kDirections, 0);

  btnCancel->setEnabled(false);
  btnDisconnect->setEnabled(false);

  link.SetOwner(&bridge);

  actClear_->setChecked(true);
  actSave_->setChecked(false);
  link.bSaveChannelList.store(0);
  actHowTo_->setEnabled(false);

  setWindowTitle(tr("Kelvane Ver %1").arg(QStringLiteral("2.0")));

  if (szPath[0] != '\0') SelectImageFile();
  UpdateData();
  cbPort->setFocus();
}

QWidget* CFlasherDlg::Control(int id) const {
  for (QWidget* w : client_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (w->property(kIdProperty).toInt() == id && id != 0) return w;
  return nullptr;
}

QAction* CFlasherDlg::MenuItem(int id) const {
  for (QAction* a : {actLoad_, actExit_, actClear_, actSave_, actHowTo_, actAbout_, actVerify_, actFolder_})
    if (a->property(kIdProperty).toInt() == id) return a;
  return nullptr;
}

void CFlasherDlg::UpdateData() {
  const QString status = QString::fromLocal8Bit(strStatus);
  stStatus_->setText(status);
  // An Upload writes to its name in the backups' folder (the current one
  // unless chosen), which a desktop launcher does not show: the tool tip
  // gives the whole path, and why the folder was refused.
  QStringList tip;
  if (cbDirection->currentIndex() == 1 && !verifyPhase_) {
    const QString name = UploadName(cbKind->currentIndex(), strStatus);
    const QDir folder = backupFolder_.isEmpty() ? QDir::current() : QDir(backupFolder_);
    if (!name.isEmpty()) tip << folder.absoluteFilePath(name);
    if (!folderProblem_.isEmpty()) tip << folderProblem_;
  }
  const QString& note = cbDirection->currentIndex() == 1 ? keptNote_ : kindDoubt_;
  if (!note.isEmpty()) tip << note;
  stStatus_->setToolTip(tip.join(QLatin1Char('\n')));
}

void CFlasherDlg::SetBackupFolder(const QString& folder) {
  backupFolder_ = folder;
  folderProblem_.clear();
  UpdateData();
}

std::string CFlasherDlg::UploadDestination() const {
  if (verifyPhase_) return readBackPath_;
  if (backupFolder_.isEmpty()) return strStatus;
  return QFile::encodeName(QDir(backupFolder_).filePath(QString::fromLocal8Bit(strStatus))).toStdString();
}

int CFlasherDlg::WorkerDirection() const { return verifyPhase_ ? 1 : cbDirection->currentIndex(); }

int CFlasherDlg::WorkerKind() const { return verifyPhase_ ? sentKind_ : cbKind->currentIndex(); }

std::string CFlasherDlg::FolderProblem(const QString& folder) const {
  // What the Upload will do there: create a file beside the destination.
  const std::string dir = QFile::encodeName(folder.isEmpty() ? QDir::currentPath() : folder).toStdString();
  std::string probe = dir + "/.kelvane-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::string();
}

void CFlasherDlg::OnChooseBackupFolder() {
  QFileDialog dialog(this, tr("Папка для резервных копий"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setDirectory(backupFolder_.isEmpty() ? QDir::currentPath() : backupFolder_);
  const int result = fileDialogHook_ ? fileDialogHook_(dialog) : dialog.exec();
  if (result != QDialog::Accepted) return;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return;
  SetBackupFolder(QDir(chosen.first()).absolutePath());
}

void CFlasherDlg::NoteEarlierFileKept(const std::string& backupPath) {
  keptNote_ = tr("Прежний файл с другими данными сохранён как ") + QString::fromLocal8Bit(backupPath);
  UpdateData();
}

void CFlasherDlg::UpdatePortToolTips() {
  for (int i = 0; i < cbPort->count(); ++i) {
    const std::string device = ResolvePortDevice(i + 1);
    cbPort->setItemData(i, device.empty() ? QStringLiteral("no device") : QString::fromLocal8Bit(device),
                        Qt::ToolTipRole);
  }
}

// ---- transfer state ---------------------------------------------------------

void CFlasherDlg::UpdateControls(uint8_t busy) {
  if (busy == 1) {
    busy_ = true;
    transferClock_.start();
    transferTimed_ = true;
    transferOver_ = false;
    bytesDone_ = bytesTotal_ = 0;
    lastResult_.clear();
    pbProgress->setTextVisible(true);
    if (!verifyPhase_ && cbDirection->currentIndex() == 0) {
      sentPath_ = SelectedPath();
      sentKind_ = cbKind->currentIndex();
    }
    UpdateProgressToolTip();
    btnCancel->setEnabled(true);
    for (QWidget* w : {static_cast<QWidget*>(cbPort), static_cast<QWidget*>(cbSpeed),
                       static_cast<QWidget*>(btnLoad), static_cast<QWidget*>(cbDirection),
                       static_cast<QWidget*>(btnConnect), static_cast<QWidget*>(cbKind)})
      w->setEnabled(false);
    for (QAction* a : {actLoad_, actClear_, actSave_}) a->setEnabled(false);
  } else if (busy == 0) {
    busy_ = false;
    pbProgress->setValue(pbProgress->minimum());
    btnCancel->setEnabled(false);
    btnDisconnect->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(cbPort), static_cast<QWidget*>(cbSpeed),
                       static_cast<QWidget*>(btnConnect), static_cast<QWidget*>(btnLoad),
                       static_cast<QWidget*>(cbDirection), static_cast<QWidget*>(cbKind)})
      w->setEnabled(true);
    for (QAction* a : {actLoad_, actClear_, actSave_}) a->setEnabled(true);
    pbProgress->setTextVisible(false);
    if (transferTimed_ && !transferOver_) {
      transferOver_ = true;
      transferSeconds_ = transferClock_.elapsed() / 1000.0;
    }
    UpdateProgressToolTip();
    if (verifyPhase_) {
      // The read-back has ended: with the verdict, or without one (a
      // failure said in its own message, a cancel, a disconnect). Said once
      // the worker that ended it has gone on to close the link.
      verifyPhase_ = false;
      if (!verdictShown_) {
        verdictShown_ = true;
        QMetaObject::invokeMethod(
            this, [this] { FailVerify(tr("Проверка не выполнена: область не прочитана.")); }, Qt::QueuedConnection);
      }
    }
  }
}

void CFlasherDlg::OnTransferBytes(uint64_t done, uint64_t total) {
  bytesDone_ = done;
  bytesTotal_ = total;
  UpdateProgressToolTip();
}

void CFlasherDlg::UpdateProgressToolTip() {
  if (!transferTimed_) {
    pbProgress->setToolTip(QString());
    return;
  }
  // Plain figures, as the front end writes them.
  auto n = [](uint64_t v) { return QString::number(static_cast<qulonglong>(v)); };
  if (transferOver_) {
    // After the end: how it ended and how long it took.
    const QString figures =
        tr("%1 байт за %2").arg(n(bytesDone_), QString::fromStdString(FormatDuration(transferSeconds_)));
    pbProgress->setToolTip(lastResult_.isEmpty() ? figures : lastResult_ + QLatin1Char('\n') + figures);
    return;
  }
  const CTransferFigures f = TransferFigures(bytesDone_, bytesTotal_, transferClock_.elapsed() / 1000.0);
  QString tip = bytesTotal_ > 0 ? tr("%1 из %2 байт").arg(n(bytesDone_), n(bytesTotal_))
                                : tr("%1 байт").arg(n(bytesDone_));
  if (f.bytesPerSecond > 0)
    tip += QStringLiteral(", ") + tr("%1 байт/с").arg(n(static_cast<uint64_t>(f.bytesPerSecond)));
  if (f.secondsLeft >= 0)
    tip += QStringLiteral(", ") + tr("осталось %1").arg(QString::fromStdString(FormatDuration(f.secondsLeft)));
  pbProgress->setToolTip(tip);
}

void CFlasherDlg::SetProgressRange(uint16_t maxPos) {
  // An empty range would make the bar an endless "busy" animation; 0..0 is
  // an empty bar.
  pbProgress->setRange(0, maxPos > 0 ? maxPos : 1);
  pbProgress->setValue(0);
}

void CFlasherDlg::SetProgressPos(int pos) {
  // Positions outside the range are pinned to its ends, not ignored.
  pbProgress->setValue(std::clamp(pos, pbProgress->minimum(), pbProgress->maximum()));
}

// ---- message boxes ----------------------------------------------------------

void CFlasherDlg::ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text,
                          const QString& informative) {
  if (messageBoxHook_) {
    messageBoxHook_(icon, caption, text, informative);
    return;
  }
  QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
  // The text may carry the box's own words: shown as written, never read as
  // markup that could dress them up as one of the program's messages.
  box.setTextFormat(Qt::PlainText);
  if (!informative.isEmpty()) box.setInformativeText(informative);
  openBoxes_.append(&box);
  box.exec();
  openBoxes_.removeAll(&box);
}

void CFlasherDlg::ShowAppMessage(const CMessage& message) {
  if (verifyPhase_) {
    // The read-back's own ending is the verify's verdict; a size remark is
    // about backups, not about this copy.
    if (message.id == MsgId::kDataUploadComplete) {
      FinishVerify();
      return;
    }
    if (message.id == MsgId::kUnexpectedDataSize) return;
  } else if (message.id == MsgId::kUpgradeComplete && actVerify_->isChecked() && KindReadsBack(sentKind_) &&
             !sentPath_.empty() && !closing_) {
    // Verify after writing: no box yet. Once the Download's threads have
    // ended, the link opens again to read the area back.
    lastResult_ = QString::fromLocal8Bit(message.Text());
    UpdateProgressToolTip();
    verifyPending_ = true;
    verdictShown_ = false;
    savedStatus_ = strStatus;
    strStatus = (QString::fromLocal8Bit(message.Text()) + QStringLiteral(". ") +
                 tr("Проверка: выключите и снова включите приёмник"))
                    .toLocal8Bit()
                    .toStdString();
    UpdateData();
    if (threadsEnd_.joinable()) threadsEnd_.join();
    threadsEnd_ = std::thread([this] {
      link.WaitForThreads();
      QMetaObject::invokeMethod(this, [this] { StartReadBack(); }, Qt::QueuedConnection);
    });
    return;
  }
  if (transferTimed_) {
    lastResult_ = QString::fromLocal8Bit(message.Text());
    UpdateProgressToolTip();
  }
  // A message that asks for no icon gets the warning icon.
  ShowBox(message.Icon() == MsgIcon::Error ? QMessageBox::Critical : QMessageBox::Warning,
          QCoreApplication::applicationName(), QString::fromLocal8Bit(message.Text()), QString());
}

// ---- commands ---------------------------------------------------------------

void CFlasherDlg::OnConnect() {
  if (Verifying()) return;
  const int port = cbPort->currentIndex() + 1;
  // An Upload into a folder that takes no file would only say so once the
  // box has sent its area: said now, and the port stays closed.
  folderProblem_.clear();
  if (cbDirection->currentIndex() == 1) {
    const std::string problem = FolderProblem(backupFolder_);
    if (!problem.empty()) {
      const QString folder = backupFolder_.isEmpty() ? QDir::currentPath() : backupFolder_;
      folderProblem_ = folder + QStringLiteral(": ") + QString::fromLocal8Bit(problem);
      UpdateData();
      ShowBox(QMessageBox::Critical, QCoreApplication::applicationName(),
              QString::fromLatin1(MessageRow(MsgId::kUploadFileOpenError).text), folderProblem_);
      return;
    }
    UpdateData();
  }
  link.nPort.store(static_cast<uint8_t>(port));
  if (link.Open() == 1) {
    btnConnect->setEnabled(false);
    btnDisconnect->setEnabled(true);
    transferTimed_ = transferOver_ = false;
    UpdateProgressToolTip();
    return;
  }
  UpdatePortToolTips();
  const std::string detail = ExplainOpenFailure("COM" + std::to_string(port), link.LastDevice(), link.LastFailure(),
                                                link.LastFailureReason(), OpenHintFor::kWindow);
  ShowBox(QMessageBox::NoIcon, QStringLiteral("ERROR"), QString::fromLatin1(MessageRow(MsgId::kOpenError).text),
          QString::fromLocal8Bit(detail));
}

void CFlasherDlg::OnDisconnect() {
  if (link.Close() != 1) return;
  btnDisconnect->setEnabled(false);
  btnConnect->setEnabled(true);
  btnCancel->setEnabled(false);
}

void CFlasherDlg::OnCancelTransfer() { link.Cancel(); }

void CFlasherDlg::OnClearChannelList() {
  actClear_->setChecked(true);
  actSave_->setChecked(false);
  link.bSaveChannelList.store(0);
}

void CFlasherDlg::OnSaveChannelList() {
  actSave_->setChecked(true);
  actClear_->setChecked(false);
  link.bSaveChannelList.store(1);
}

void CFlasherDlg::OnDirectionChanged() {
  cbKind->setEnabled(true);
  UpdateData();
}

void CFlasherDlg::OnAbout() {
  CAboutDlg about;
  about.exec();
}

void CFlasherDlg::OnAccept() { accept(); }

bool CFlasherDlg::TransferActive() const {
  return link.IsOpen() && (busy_ || link.bTransferRunning.load() != 0 || !stWriting->isHidden());
}

QString CFlasherDlg::CloseQuestion() const {
  // What is at stake: a box half written, a backup not kept, a check not made.
  if (verifyPhase_) return tr("Идёт проверка записанного. Если прервать её сейчас, проверка не будет выполнена.");
  if (cbDirection->currentIndex() == 1)
    return tr("Идёт чтение данных из приёмника. Если прервать его сейчас, резервная копия не будет сохранена.");
  return tr("Идёт передача данных. Если прервать её сейчас, приёмник может перестать работать.");
}

void CFlasherDlg::StartReadBack() {
  if (threadsEnd_.joinable()) threadsEnd_.join();
  if (!verifyPending_ || closing_) return;
  verifyPending_ = false;
  readBackDir_ = std::make_unique<CReadBackDir>();
  std::string error;
  if (!readBackDir_->Create(&error)) {
    FailVerify(tr("Проверка не выполнена: %1").arg(QString::fromLocal8Bit(error)));
    return;
  }
  readBackPath_ = readBackDir_->File("area");
  verifyPhase_ = true;
  if (link.Open() != 1) {
    verifyPhase_ = false;
    const std::string detail = ExplainOpenFailure("COM" + std::to_string(link.nPort.load()), link.LastDevice(),
                                                  link.LastFailure(), link.LastFailureReason(), OpenHintFor::kWindow);
    FailVerify(tr("Проверка не выполнена: порт не открылся.") + QLatin1Char('\n') + QString::fromLocal8Bit(detail));
    return;
  }
  // Connected, waiting for the box: Cancel and Disconnect end the wait.
  btnConnect->setEnabled(false);
  btnDisconnect->setEnabled(true);
  btnCancel->setEnabled(true);
  stWriting->hide();
}

void CFlasherDlg::FinishVerify() {
  verdictShown_ = true;
  const std::string& file = sentPath_;
  const CByteComparison c = CompareFiles(file, readBackPath_);
  const QString name = QFileInfo(QFile::decodeName(file.c_str())).fileName();
  auto n = [](uint64_t v) { return QString::number(static_cast<qulonglong>(v)); };
  QString text;
  bool ok = false;
  if (!c.read) {
    text = tr("Проверка не пройдена: прочитанное или файл %1 не удалось прочитать.").arg(name);
  } else if (c.differing > 0) {
    text = tr("Проверка не пройдена: область приёмника отличается от файла %1 начиная со смещения %2; "
              "отличаются %3 из %4 байт.")
               .arg(name, QString::fromStdString(OffsetText(static_cast<uint64_t>(c.firstDifference))),
                    n(c.differing), n(c.compared));
  } else if (c.secondBytes < c.firstBytes) {
    text = tr("Проверка не пройдена: область приёмника хранит %1 байт, меньше %2 байт файла %3.")
               .arg(n(c.secondBytes), n(c.firstBytes), name);
  } else {
    ok = true;
    text = tr("Проверено: приёмник хранит %1 байт файла %2 (прочитано %3 байт).\nSHA-256 %4")
               .arg(n(c.firstBytes), name, n(c.secondBytes), QString::fromStdString(FileSha256(file)));
  }
  strStatus = savedStatus_;
  UpdateData();
  lastResult_ = text;
  UpdateProgressToolTip();
  ShowBox(ok ? QMessageBox::Warning : QMessageBox::Critical, QCoreApplication::applicationName(), text, QString());
}

void CFlasherDlg::FailVerify(const QString& why) {
  verifyPending_ = false;
  verdictShown_ = true;
  strStatus = savedStatus_;
  UpdateData();
  lastResult_ = why;
  UpdateProgressToolTip();
  // A read-back that ends on its own idles the window itself; one that never
  // began leaves it idle here.
  if (!link.IsOpen()) {
    btnConnect->setEnabled(true);
    btnDisconnect->setEnabled(false);
  }
  btnCancel->setEnabled(false);
  stWriting->hide();
  if (closing_) return;
  ShowBox(QMessageBox::Critical, QCoreApplication::applicationName(), why, QString());
}

void CFlasherDlg::done(int result) {
  // Every way of closing comes here: "Выход" and the accept key (accept),
  // the close box and Escape (reject). While a transfer runs or the box
  // writes its flash, one stray key must not end the link: ask first, with
  // "no" as the answer a key press gives. The link closes first; workers that
  // wait for the window are released rather than waited for.
  if (!closing_ && TransferActive()) {
    QMessageBox question(QMessageBox::Warning, QCoreApplication::applicationName(), CloseQuestion(),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setInformativeText(tr("Всё равно закрыть?"));
    question.setDefaultButton(QMessageBox::No);
    question.setEscapeButton(QMessageBox::No);
    question.button(QMessageBox::Yes)->setText(tr("Да"));
    question.button(QMessageBox::No)->setText(tr("Нет"));
    openBoxes_.append(&question);
    const auto answer = questionHook_ ? questionHook_(question) : static_cast<QMessageBox::StandardButton>(question.exec());
    openBoxes_.removeAll(&question);
    if (answer != QMessageBox::Yes) return;
  }
  if (!closing_) {
    closing_ = true;
    bridge.Detach();
    for (const QPointer<QMessageBox>& box : openBoxes_)
      if (box) box->reject();
    link.Close();
  }
  QDialog::done(result);
}

void CFlasherDlg::keyPressEvent(QKeyEvent* event) {
  // Enter on anything but a button is the dialog's accept key (a focused
  // button takes Enter itself).
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    OnAccept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// ---- file selection ---------------------------------------------------------

void CFlasherDlg::SetSelectedPath(const std::string& path) {
  std::memset(szPath, 0, sizeof szPath);
  if (path.size() < sizeof szPath) std::memcpy(szPath, path.data(), path.size());
}

void CFlasherDlg::SelectImageFile() {
  const CSelection sel = ::kelvane::SelectImageFile(
      SelectedPath(), cbKind->currentIndex(), [this](const CMessage& message) { ShowAppMessage(message); });
  if (!sel.selected) {
    SetSelectedPath(std::string());
    kindDoubt_.clear();
    return;
  }
  strStatus = sel.status;
  if (sel.kind >= 0 && sel.kind < cbKind->count()) cbKind->setCurrentIndex(sel.kind);
  // The preselection stands; a name of one of this program's own backups
  // that says another kind is worth a look before the Download.
  const int named = KindOfBackupName(SelectedPath());
  kindDoubt_ = named >= 0 && named != sel.kind && KindRow(sel.kind)
                   ? tr("По имени это копия «%1», а выбран тип «%2»: проверьте тип перед загрузкой")
                         .arg(QString::fromLatin1(KindRow(named)->listText), QString::fromLatin1(KindRow(sel.kind)->listText))
                   : QString();
  UpdateData();
}

void CFlasherDlg::OnLoadFile() {
  QFileDialog dialog(this, tr("File Open"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // A name that does not exist may be entered: the selection finds it out.
  dialog.setFileMode(QFileDialog::AnyFile);
  // The tool's own backups (*.Dat) are what a box is restored from.
  const QStringList filters = {QStringLiteral("*.BIN;*.SDX;*.JPG (*.bin *.sdx *.jpg)"),
                               QStringLiteral("*.Dat (*.dat)"), QStringLiteral("*.* (*)")};
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(filters.first());
  // Names match whatever their case ("MAIN.BIN" and "main.bin").
  dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
  if (szPath[0] != '\0') dialog.selectFile(QFile::decodeName(szPath));

  const int result = fileDialogHook_ ? fileDialogHook_(dialog) : dialog.exec();
  if (result != QDialog::Accepted) return;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return;
  const QByteArray path = QFile::encodeName(chosen.first());
  // A path that does not fit is refused like a cancel: nothing changes.
  if (static_cast<size_t>(path.size()) >= sizeof szPath) return;
  SetSelectedPath(path.toStdString());
  SelectImageFile();
}

void CFlasherDlg::ClearSelectedPathForWorker() {
  // A read-back to verify keeps the file: it is compared with it, and is the
  // next Download's.
  if (!verifyPhase_) SetSelectedPath(std::string());
}

namespace {
bool HasLocalFiles(const QMimeData* mime) {
  if (!mime || !mime->hasUrls()) return false;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) return true;
  return false;
}
}  // namespace

void CFlasherDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (HasLocalFiles(event->mimeData())) event->acceptProposedAction();
}

void CFlasherDlg::dragMoveEvent(QDragMoveEvent* event) {
  if (HasLocalFiles(event->mimeData())) event->acceptProposedAction();
}

void CFlasherDlg::dropEvent(QDropEvent* event) {
  if (!HasLocalFiles(event->mimeData())) return;
  // Each dropped file in turn becomes the path; the last one stays. A path
  // too long to hold leaves it empty rather than shortened.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) SetSelectedPath(QFile::encodeName(url.toLocalFile()).toStdString());
  event->acceptProposedAction();
  SelectImageFile();
}

int CFlasherDlg::OnUploadFileName() {
  // A read-back to verify keeps the status text's prompt.
  if (verifyPhase_) return 1;
  keptNote_.clear();  // a new Upload begins
  if (cbDirection->currentIndex() == 1)
    if (const char* name = UploadFileNameForKind(cbKind->currentIndex())) strStatus = name;
  UpdateData();
  return 1;
}

}  // namespace kelvane
