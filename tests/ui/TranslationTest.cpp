// The window's English face: loaded for a system whose first UI language is
// English, not for any other; the system's Russian texts otherwise. The
// protocol's messages and the lists are English in both, and so is the title.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "QtEnvironment.h"
#include "app/AboutDlg.h"
#include "app/FlasherApp.h"
#include "ui/FlasherDlg.h"

namespace kelvane {
namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The window's texts as the operator reads them.
struct Face {
  QString connect, cancel, loadItem, exitItem, keepItem, verifyItem, writing, firstStep, about;
};
const Face kRussian = {U("Подключить"), U("Отменить"), U("Загрузить"), U("Выход"), U("Сохранить список каналов"),
                       U("Проверять после записи"), U("Запись в память..."), U("1 -включить рессивер в розетку"),
                       U("О Программе")};
const Face kEnglish = {U("Connect"), U("Cancel"), U("Load"), U("Exit"), U("Keep channel list"),
                       U("Verify after writing"), U("Writing to memory..."),
                       U("1 - plug the receiver into the mains"), U("About")};

Face FaceOf(CFlasherDlg& dlg) {
  Face f;
  f.connect = qobject_cast<QPushButton*>(dlg.Control(ID_CONNECT))->text();
  f.cancel = qobject_cast<QPushButton*>(dlg.Control(ID_CANCEL_TRANSFER))->text();
  f.loadItem = dlg.MenuItem(ID_LOAD)->text();
  f.exitItem = dlg.MenuItem(ID_EXIT)->text();
  f.keepItem = dlg.MenuItem(ID_SAVE_CHANNEL_LIST)->text();
  f.verifyItem = dlg.MenuItem(ID_VERIFY_AFTER_WRITE)->text();
  f.writing = qobject_cast<QLabel*>(dlg.Control(IDC_WRITING))->text();
  for (QLabel* l : dlg.findChildren<QLabel*>())
    if (l->text().startsWith(QStringLiteral("1 "))) f.firstStep = l->text();
  f.about = dlg.MenuItem(ID_ABOUT)->text();
  return f;
}

void ExpectFace(const Face& seen, const Face& want) {
  EXPECT_EQ(seen.connect, want.connect);
  EXPECT_EQ(seen.cancel, want.cancel);
  EXPECT_EQ(seen.loadItem, want.loadItem);
  EXPECT_EQ(seen.exitItem, want.exitItem);
  EXPECT_EQ(seen.keepItem, want.keepItem);
  EXPECT_EQ(seen.verifyItem, want.verifyItem);
  EXPECT_EQ(seen.writing, want.writing);
  EXPECT_EQ(seen.firstStep, want.firstStep);
  EXPECT_EQ(seen.about, want.about);
}

TEST(Translation, EnglishFirstGetsTheEnglishFaceEveryOtherTheRussian) {
  const QStringList built = {QStringLiteral(KELVANE_TRANSLATIONS_DIR)};
  const struct {
    const char* what;
    QStringList languages;
    QStringList folders;
    bool english;
  } cases[] = {
      {"English (US)", {"en-US", "en"}, built, true},
      {"English alone", {"en"}, built, true},
      {"Russian, English second", {"ru-RU", "en-US", "en"}, built, false},
      {"German, English second", {"de-DE", "en"}, built, false},
      {"the C locale", {"C"}, built, false},
      {"no languages", {}, built, false},
      // No translation where the program looks: its own texts, nothing broken.
      {"English, no translation installed", {"en-US"}, {QStringLiteral("/nonexistent")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CFlasherApp::InstallTranslation(c.languages, c.folders), c.english);
    CFlasherDlg dlg;
    ExpectFace(FaceOf(dlg), c.english ? kEnglish : kRussian);
    // The same in both: the title, the lists, the protocol's own words.
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Kelvane Ver 2.0"));
    EXPECT_EQ(qobject_cast<QComboBox*>(dlg.Control(IDC_KIND))->currentText(), QStringLiteral("Program Only"));
    EXPECT_EQ(dlg.MenuItem(ID_CLEAR_CHANNEL_LIST)->text(), QStringLiteral("Clear channel list"));
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Kelvane"));
  }
  // The next test starts from the system's own texts.
  EXPECT_FALSE(CFlasherApp::InstallTranslation({}, {}));
}

}  // namespace
}  // namespace kelvane
