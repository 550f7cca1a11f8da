#include "app/FlasherApp.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "ui/FlasherDlg.h"

namespace kelvane {

void CFlasherApp::Setup(QApplication& app, const char* argv0) {
  // Message boxes of the workers and the file checks are captioned with the
  // executable's file name without its extension.
  const QString name = QFileInfo(QFile::decodeName(argv0 ? argv0 : "kelvane")).completeBaseName();
  QApplication::setApplicationName(name.isEmpty() ? QStringLiteral("kelvane") : name);
  QApplication::setApplicationVersion(QStringLiteral(KELVANE_VERSION));
  // No display name of its own: the window system would append it to every
  // window's title ("Kelvane Ver 2.0 — Kelvane").
  QApplication::setDesktopFileName(QStringLiteral("kelvane"));
  app.setWindowIcon(AppIcon());
  InstallTranslation(QLocale::system().uiLanguages(), TranslationFolders());
}

bool CFlasherApp::InstallTranslation(const QStringList& uiLanguages, const QStringList& folders) {
  static std::unique_ptr<QTranslator> installed;
  if (installed) {
    QCoreApplication::removeTranslator(installed.get());
    installed.reset();
  }
  // Only the most preferred language counts: a Russian desktop that lists
  // English second keeps the window's own texts.
  if (uiLanguages.isEmpty() || !uiLanguages.first().startsWith(QStringLiteral("en"), Qt::CaseInsensitive))
    return false;
  auto translator = std::make_unique<QTranslator>();
  for (const QString& folder : folders) {
    if (translator->load(QStringLiteral("kelvane_en"), folder) && QCoreApplication::installTranslator(translator.get())) {
      installed = std::move(translator);
      return true;
    }
  }
  return false;
}

QStringList CFlasherApp::TranslationFolders() {
  const QString bin = QCoreApplication::applicationDirPath();
  return {bin + QStringLiteral("/translations"), QDir(bin).absoluteFilePath(QStringLiteral("../share/kelvane/translations"))};
}

int CFlasherApp::InitInstance(const std::string& argumentText) {
  CFlasherDlg dlg(argumentText);
  dlg.exec();  // the result does not matter: closing the window ends the program
  return 0;
}

}  // namespace kelvane
