/*
 * Builds a fixed-size About box whose layout is given in dialog units taken from its own font: an
 * icon, a product line, a version line and a default OK button that closes it by accepting.
 */
#include "app/AboutDlg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "ui/DialogFont.h"
#include "ui/DialogUnits.h"
#include "ui/FlasherDlg.h"

namespace kelvane {

namespace {
QString Tr(const char* text) { return QCoreApplication::translate("kelvane::CAboutDlg", text); }
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(Tr(QT_TRANSLATE_NOOP("kelvane::CAboutDlg", "О Программе Kelvane")));
  setFont(DialogFont(DialogFontKind::About));
  const CDialogUnits du = CDialogUnits::FromFont(font());
  // The units come from font(), so the font must be set before this line or every rectangle below
  // would be measured against another font.
  setFixedSize(du.X(235), du.Y(55));

  const QIcon icon = AppIcon();
  iconLabel = new QLabel(this);
  iconLabel->setPixmap(icon.pixmap(32, 32));
  // An icon control takes the icon's own size at its position.
  iconLabel->setGeometry(du.X(11), du.Y(17), 32, 32);

  // Each text line is a plain-text label, so no markup in a translation is interpreted, placed by
  // a dialog-unit rectangle.
  auto text = [&](const QString& s, int x, int y, int w, int h) {
    auto* l = new QLabel(s, this);
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(du.Rect(x, y, w, h));
    return l;
  };
  productLine = text(Tr(QT_TRANSLATE_NOOP("kelvane::CAboutDlg", "Orvando Upgrade 2.1")), 40, 10, 119, 8);
  noticeLine = text(Tr(QT_TRANSLATE_NOOP("kelvane::CAboutDlg", "Version %1 for Linux")).arg(QStringLiteral(KELVANE_VERSION)),
                    40, 25, 119, 8);

  okButton = new QPushButton(QStringLiteral("OK"), this);
  okButton->setGeometry(du.Rect(178, 8, 50, 14));
  okButton->setDefault(true);
  okButton->setFocus();
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);

  setWindowIcon(icon);
  // This title replaces the one set earlier, so it is the one the window shows.
  setWindowTitle(Tr(QT_TRANSLATE_NOOP("kelvane::CAboutDlg", "About Kelvane")));
}

}  // namespace kelvane
