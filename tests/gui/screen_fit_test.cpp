// Tests of the Analyse dialog on small screens: on a 1024x600 screen and on a 1920x1080 screen
// at twice the scale, the dialog with its results lies within the screen's free area, buttons
// included, and its table scrolls.
#include <QAction>
#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "codecs/lzw.h"
#include "gui/analysis_dialog.h"
#include "gui/gui.h"

namespace {

class ScreenFitTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { dc::LzwAllocateTables(); }

  void dialogFitsItsScreen_data() {
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QSize>("logical");
    QTest::newRow("1024x600") << "klein" << QSize(1024, 600);
    QTest::newRow("1920x1080 at scale 2") << "groot" << QSize(960, 540);
  }

  void dialogFitsItsScreen() {
    QFETCH(QString, screen);
    QFETCH(QSize, logical);
    QScreen* on = nullptr;
    for (QScreen* s : QGuiApplication::screens()) {
      if (s->name() == screen) on = s;
    }
    QVERIFY(on != nullptr);
    QCOMPARE(on->size(), logical);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tekst"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    for (int i = 0; i < 3000; ++i) f.write("Regel " + QByteArray::number(i) + ": de kat krabt.\n");
    f.close();

    dc::TForm1 form;
    form.setScreen(on);
    form.move(on->geometry().topLeft());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.OpenPath(path);
    form.findChild<QAction*>(QStringLiteral("Analyse1"))->trigger();
    auto* dialog = form.findChild<dc::AnalysisDialog*>();
    QVERIFY(dialog != nullptr);
    QVERIFY(QTest::qWaitFor([&] { return dialog->Finished(); }, 60000));
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTest::qWait(300);  // the second fit, once the frame is known

    const QRect room = on->availableGeometry();
    QCOMPARE(dialog->screen(), on);
    QVERIFY2(room.contains(dialog->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(dialog->frameGeometry().x())
                            .arg(dialog->frameGeometry().y())
                            .arg(dialog->frameGeometry().width())
                            .arg(dialog->frameGeometry().height())));
    // Every button lies on the screen, whole.
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(dialog)) continue;
      const QRect at(button->mapToGlobal(QPoint(0, 0)), button->size());
      QVERIFY2(room.contains(at), qPrintable(button->text()));
    }
    // The table shows some rows and scrolls to the others.
    auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("AnalysisTable"));
    QVERIFY(table->viewport()->height() >= 2 * table->rowHeight(0));
    QVERIFY(table->verticalScrollBar()->maximum() > 0);
    dialog->close();
  }
};

}  // namespace

// Two screens, the second at twice the scale (its logical DPI twice the base), as a
// configuration of the offscreen platform.
int main(int argc, char** argv) {
  QTemporaryDir home;
  const QString config = home.filePath(QStringLiteral("screens.json"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(R"({"screens": [
    {"name": "klein", "x": 0, "y": 0, "width": 1024, "height": 600, "logicalDpi": 96,
     "logicalBaseDpi": 96},
    {"name": "groot", "x": 1024, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 192,
     "logicalBaseDpi": 96}]})");
  file.close();
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QFile::encodeName(config));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
  QApplication app(argc, argv);
  ScreenFitTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "screen_fit_test.moc"
