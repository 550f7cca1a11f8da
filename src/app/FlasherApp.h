#pragma once
#include <QStringList>
#include <string>

class QApplication;

namespace kelvane {

// Start-up: names the application after its executable, sets its version
// and icon, runs the main window modally and ends when it closes.
class CFlasherApp {
 public:
  // Applies the application-wide settings; argv0 is the program's own name.
  static void Setup(QApplication& app, const char* argv0);
  // The window's English face: installed when the first of `uiLanguages`
  // (most preferred first) is English, from the first of `folders` that
  // holds it; removed otherwise, so the window shows its own Russian texts.
  // True when the translation is installed.
  static bool InstallTranslation(const QStringList& uiLanguages, const QStringList& folders);
  // Where the program looks for its translations: beside it (the build
  // tree), then in the installed data folder.
  static QStringList TranslationFolders();
  // Runs the main window with the command line's argument text. Returns the
  // process's exit status (0: the window was closed).
  int InitInstance(const std::string& argumentText);
};

}  // namespace kelvane
