#pragma once
#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/CommandLine.h"
#include "protocol/Owner.h"
#include "protocol/ReadBack.h"
#include "serial/SerialLink.h"
#include "ui/GuiBridge.h"

class QAction;
class QComboBox;
class QFileDialog;
class QFrame;
class QLabel;
class QMenuBar;
class QProgressBar;
class QPushButton;

namespace kelvane {

class CDialogUnits;

// Control and command identifiers of the main window.
enum ControlId : int {
  IDC_PORT = 1000,
  IDC_KIND = 1001,
  IDC_PROGRESS = 1002,
  IDC_STATUS = 1003,
  IDC_DIRECTION = 1004,
  IDC_WRITING = 1005,
  IDC_SPEED = 1006,
  ID_EXIT = 1,
  ID_HOW_TO_UPGRADE = 57670,
  ID_CONNECT = 57671,
  ID_DISCONNECT = 57672,
  ID_LOAD = 57673,
  ID_CANCEL_TRANSFER = 57674,
  ID_ABOUT = 32773,
  ID_CLEAR_CHANNEL_LIST = 32777,
  ID_SAVE_CHANNEL_LIST = 32778,
  ID_VERIFY_AFTER_WRITE = 32779,
  ID_BACKUP_FOLDER = 32780,
};

// The main window: file, port, speed, kind and direction, Connect,
// Disconnect and Cancel, the progress bar and the writing notice. It owns the
// serial link and is the window the worker threads talk to, through bridge.
class CFlasherDlg : public QDialog {
  Q_OBJECT

 public:
  // argumentText: the command line's argument text, taken as the path of the
  // file to select when the window starts.
  explicit CFlasherDlg(const std::string& argumentText = std::string(), QWidget* parent = nullptr);
  ~CFlasherDlg() override;

  // A message box as the window shows it: icon, caption, text and the extra
  // explanation below the text (empty for most).
  using MessageBoxFn = std::function<void(QMessageBox::Icon icon, const QString& caption, const QString& text,
                                          const QString& informative)>;
  // Replaces every message box of the window (tests record them instead).
  void SetMessageBoxHook(MessageBoxFn hook) { messageBoxHook_ = std::move(hook); }
  // Runs the file-open dialog (and the folder dialog of the backups) instead
  // of exec(); returns its result code.
  using FileDialogFn = std::function<int(QFileDialog& dialog)>;
  void SetFileDialogHook(FileDialogFn hook) { fileDialogHook_ = std::move(hook); }
  // Runs the question asked before closing during a transfer instead of
  // exec(); returns the button pressed.
  using QuestionFn = std::function<QMessageBox::StandardButton(QMessageBox& box)>;
  void SetQuestionHook(QuestionFn hook) { questionHook_ = std::move(hook); }
  // A transfer runs, or the box writes its flash: closing now may leave the
  // box unusable (or, reading, lose the backup).
  bool TransferActive() const;

  // Where an Upload goes: the backups' folder chosen in the Options menu, or
  // the current folder (empty) as at start.
  QString BackupFolder() const { return backupFolder_; }
  void SetBackupFolder(const QString& folder);
  // The file the receiver writes: the status text's name in the backups'
  // folder, or the private read-back file while a Download is verified.
  std::string UploadDestination() const;
  // The direction and kind the worker threads work with: the lists', but an
  // Upload of the kind just written while its area is read back to verify it.
  int WorkerDirection() const;
  int WorkerKind() const;
  // The area of the kind just written is being read back (from the moment
  // "Upgrade Complete" arrives until the read-back ends).
  bool Verifying() const { return verifyPending_ || verifyPhase_; }

  // The control or menu item with this identifier (nullptr for none).
  QWidget* Control(int id) const;
  QAction* MenuItem(int id) const;
  // The window as the worker threads reach it.
  IFlasherOwner& Owner() { return bridge; }

  // 1: a transfer runs; 0: idle, progress at 0; any other value: nothing.
  void UpdateControls(uint8_t busy);
  void SetProgressRange(uint16_t maxPos);
  void SetProgressPos(int pos);
  // A worker's or the file check's message: application name as caption,
  // error or warning icon, owned by the window.
  void ShowAppMessage(const CMessage& message);
  // Names the Upload destination in the status text (Upload direction only).
  int OnUploadFileName();
  // Bytes moved so far in the running transfer and its total.
  void OnTransferBytes(uint64_t done, uint64_t total);
  // A worker's request to forget the selected path (an Upload begins).
  void ClearSelectedPathForWorker();
  // The Upload kept an earlier, different file under `backupPath`: the
  // status tool tip says so.
  void NoteEarlierFileKept(const std::string& backupPath);

  std::string SelectedPath() const { return std::string(szPath); }
  // Replaces the whole path; one that does not fit leaves it empty.
  void SetSelectedPath(const std::string& path);
  // Measures and classifies the file at szPath, as Load, a drop and the
  // command line do.
  void SelectImageFile();

 public slots:
  void OnConnect();
  void OnDisconnect();
  void OnCancelTransfer();
  void OnLoadFile();
  void OnAbout();
  void OnClearChannelList();
  void OnSaveChannelList();
  void OnDirectionChanged();
  void OnAccept();
  void OnChooseBackupFolder();

 public:
  // Members. The bridge comes first so that it outlives the link, whose
  // destruction waits for the worker threads that use it.
  CGuiBridge bridge;
  CSerialLink link;
  char szPath[kPathBytes];
  QComboBox* cbSpeed = nullptr;
  QLabel* stWriting = nullptr;
  QComboBox* cbDirection = nullptr;
  QComboBox* cbKind = nullptr;
  QPushButton* btnLoad = nullptr;
  QProgressBar* pbProgress = nullptr;
  QComboBox* cbPort = nullptr;
  QPushButton* btnDisconnect = nullptr;
  QPushButton* btnConnect = nullptr;
  QPushButton* btnCancel = nullptr;
  std::string strStatus;
  QIcon hIcon;

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void CreateMenu();
  void CreateControls(const CDialogUnits& du);
  void OnInitDialog();
  // Pushes the members' data to the controls: the status line shows strStatus.
  void UpdateData();
  void UpdatePortToolTips();
  void UpdateProgressToolTip();
  // Opens the link again to read back the area just written.
  void StartReadBack();
  // The read-back has completed: compares it with the file and says so.
  void FinishVerify();
  // A verify that could not be done: says why and leaves the window idle.
  void FailVerify(const QString& why);
  // Upload: the backups' folder takes a file; "" when it does, else the reason.
  std::string FolderProblem(const QString& folder) const;
  QString CloseQuestion() const;
  void ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text, const QString& informative);

  QMenuBar* menuBar_ = nullptr;
  QFrame* client_ = nullptr;
  QLabel* stStatus_ = nullptr;
  QAction* actLoad_ = nullptr;
  QAction* actExit_ = nullptr;
  QAction* actClear_ = nullptr;
  QAction* actSave_ = nullptr;
  QAction* actHowTo_ = nullptr;
  QAction* actAbout_ = nullptr;
  QAction* actVerify_ = nullptr;
  QAction* actFolder_ = nullptr;
  MessageBoxFn messageBoxHook_;
  FileDialogFn fileDialogHook_;
  QuestionFn questionHook_;
  bool busy_ = false;  // between UpdateControls(1) and UpdateControls(0)
  QList<QPointer<QMessageBox>> openBoxes_;
  bool closing_ = false;

  QString backupFolder_;   // empty: the current folder
  QString folderProblem_;  // the backups' folder refused at Connect: path and reason

  // Numbers of the transfer: from UpdateControls(1) to UpdateControls(0).
  QElapsedTimer transferClock_;
  bool transferTimed_ = false;  // a transfer has begun since the last Connect
  bool transferOver_ = false;   // ... and ended
  double transferSeconds_ = 0;
  uint64_t bytesDone_ = 0, bytesTotal_ = 0;
  QString lastResult_;  // the last message shown since the transfer began

  // Verify after writing.
  std::string sentPath_;  // the file of the Download under way, as it began
  int sentKind_ = -1;
  bool verifyPending_ = false;  // "Upgrade Complete" seen; the Download's threads are ending
  bool verifyPhase_ = false;    // the link serves the read-back
  bool verdictShown_ = false;
  std::string savedStatus_;
  std::unique_ptr<CReadBackDir> readBackDir_;
  std::string readBackPath_;
  std::thread threadsEnd_;  // waits for the Download's threads, then starts the read-back
  // Further lines of the status tool tip: after an Upload (shown in the
  // Upload direction) and about the chosen file (in the Download direction).
  QString keptNote_, kindDoubt_;
};

// The application icon (16, 32 and 48 pixels).
QIcon AppIcon();

}  // namespace kelvane
