// Tests of the Analyse dialog through the main window: the menu entry, the chart and table
// after an analysis, the button that fills the chain list, a container's layers, and Stop.
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "codecs/codec.h"
#include "codecs/lzw.h"
#include "gui/analysis_dialog.h"
#include "gui/gui.h"

namespace {

using dc::AnalysisChart;
using dc::AnalysisDialog;

void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(f.write(bytes), bytes.size());
}

// Runs of 40 to 200 equal bytes: RLE is the codec for it.
QByteArray Runs(int n) {
  QByteArray out;
  quint32 state = 11;
  while (out.size() < n) {
    state = state * 1103515245u + 12345u;
    out += QByteArray(40 + static_cast<int>((state >> 8) % 160), static_cast<char>(state >> 16));
  }
  out.truncate(n);
  return out;
}

class AnalysisDialogTest : public QObject {
  Q_OBJECT

 private:
  // The window with its open dialog answering `path`.
  void Open(dc::TForm1& form, const QString& path) {
    dc::FormDialogs d = form.StandardDialogs();
    d.OpenFile = [path](const QString&) { return std::optional<QString>(path); };
    form.SetDialogs(d);
    form.findChild<QAction*>(QStringLiteral("Open1"))->trigger();
  }

  AnalysisDialog* Analyse(dc::TForm1& form) {
    QAction* analyse = form.findChild<QAction*>(QStringLiteral("Analyse1"));
    if (analyse == nullptr || !analyse->isEnabled()) return nullptr;
    analyse->trigger();
    auto* dialog = form.findChild<AnalysisDialog*>();
    if (dialog == nullptr) return nullptr;
    if (!QTest::qWaitFor([dialog] { return dialog->Finished(); }, 60000)) return nullptr;
    return dialog;
  }

 private slots:
  void initTestCase() { dc::LzwAllocateTables(); }

  void MenuEntryNeedsAnOpenedFile() {
    dc::TForm1 form;
    QAction* analyse = form.findChild<QAction*>(QStringLiteral("Analyse1"));
    QVERIFY(analyse != nullptr);
    QCOMPARE(analyse->text(), QStringLiteral("Analyse"));
    QVERIFY(!analyse->shortcut().isEmpty());
    QVERIFY(!analyse->isEnabled());
    QTemporaryDir dir;
    Open(form, dir.filePath(QStringLiteral("missing")));
    QVERIFY(!analyse->isEnabled());
    WriteAll(dir.filePath(QStringLiteral("runs")), Runs(20000));
    Open(form, dir.filePath(QStringLiteral("runs")));
    QVERIFY(analyse->isEnabled());
  }

  void ChartTableAndSuggestedChain() {
    dc::TForm1 form;
    form.show();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("runs"));
    WriteAll(path, Runs(40000));
    Open(form, path);
    AnalysisDialog* dialog = Analyse(form);
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->Report().Status, dc::analysis::AnalysisStatus::Done);

    // The chart holds a bar per codec and some longer chains, and draws them.
    auto* chart = dialog->findChild<AnalysisChart*>();
    QVERIFY(chart != nullptr && chart->isVisible());
    QVERIFY(chart->Bars().size() > 7);
    QCOMPARE(chart->Bars().at(0).Label, QStringLiteral("rle"));
    const QImage image = chart->grab().toImage();
    const QColor background = chart->palette().color(chart->backgroundRole());
    for (int i = 0; i < chart->Bars().size(); ++i) {
      const QRect bar = chart->BarRect(i);
      const QColor inside = image.pixelColor(bar.left() + bar.width() / 2, bar.center().y());
      QVERIFY2(inside != background, qPrintable(chart->Bars().at(i).Label));
      // Right of the bar's end there is background again (before the value text).
      const QColor after = image.pixelColor(bar.right() + 2, bar.center().y());
      QCOMPARE(after, background);
    }
    // Bars are as long as their sizes: RLE's, tiny here, is shorter than every growing one.
    for (int i = 1; i < chart->Bars().size(); ++i) {
      if (chart->Bars().at(i).Grows) QVERIFY(chart->BarRect(i).width() > chart->BarRect(0).width());
    }

    // The table holds every measured chain, smallest first.
    auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("AnalysisTable"));
    QCOMPARE(table->rowCount(), static_cast<int>(dialog->Report().Results.size()));
    QVERIFY(table->item(0, 1)->text().toDouble() <=
            table->item(table->rowCount() - 1, 1)->text().toDouble());

    // The button puts the suggested chain, as the chooser's texts, into ListBox1.
    const QStringList suggested = dialog->SuggestedEntries();
    QVERIFY(!suggested.isEmpty());
    QCOMPARE(suggested.at(0), QStringLiteral("1_RLE ( Run Length Encoding )"));
    auto* list = form.findChild<QListWidget*>(QStringLiteral("ListBox1"));
    list->addItem(QStringLiteral("7_BAC ( Baconian )"));  // replaced, not added to
    auto* use = dialog->findChild<QPushButton*>(QStringLiteral("AnalysisUseChain"));
    QVERIFY(use->isEnabled());
    QTest::mouseClick(use, Qt::LeftButton);
    QStringList entries;
    for (int i = 0; i < list->count(); ++i) entries << list->item(i)->text();
    QCOMPARE(entries, suggested);
    auto* combo = form.findChild<QComboBox*>(QStringLiteral("ComboBox1"));
    for (const QString& e : entries) QVERIFY(combo->findText(e) >= 0);
  }

  void RandomBytesOfferNoChain() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("random"));
    QByteArray bytes(30000, Qt::Uninitialized);
    QRandomGenerator gen(3);
    for (auto& b : bytes) b = static_cast<char>(gen.generate());
    WriteAll(path, bytes);
    QStringList used;
    AnalysisDialog dialog(path.toStdString(), {}, [&](const QStringList& e) { used = e; });
    QVERIFY(QTest::qWaitFor([&] { return dialog.Finished(); }, 60000));
    QVERIFY(dialog.SuggestedEntries().isEmpty());
    QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("AnalysisUseChain"))->isEnabled());
    for (const AnalysisChart::Bar& b : dialog.findChild<AnalysisChart*>()->Bars()) {
      QVERIFY(b.Grows);
    }
  }

  void ContainerListsItsLayers() {
    // A BAC container of an RLE container.
    const std::vector<std::uint8_t> input(20000, 'a');
    auto run = [](const dc::CodecEntry* codec, const std::vector<std::uint8_t>& in) {
      dc::ByteStream from = dc::ByteStream::FromBytes(in);
      dc::ByteStream to = dc::ByteStream::MemorySink();
      dc::CompressStream(*codec, from, to);
      to.Close();
      return to.Bytes();
    };
    const auto rle = run(dc::FindCodecByName("rle"), input);
    const auto bac = run(dc::FindCodecByName("bac"), rle);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("packed"));
    WriteAll(path, QByteArray(reinterpret_cast<const char*>(bac.data()),
                              static_cast<qsizetype>(bac.size())));

    dc::TForm1 form;
    Open(form, path);
    auto* label = form.findChild<QLabel*>(QStringLiteral("Label1"));
    QCOMPARE(label->text(),
             QStringLiteral("Dit is een gecompresseerd bestand\nGecompresseerd met 'bac'"));
    // While the layers are listed, which tells no progress, the bar moves.
    form.findChild<QAction*>(QStringLiteral("Analyse1"))->trigger();
    auto* busy = form.findChild<AnalysisDialog*>()->findChild<QProgressBar*>(
        QStringLiteral("AnalysisProgress"));
    QCOMPARE(busy->maximum(), 0);
    AnalysisDialog* dialog = Analyse(form);
    QVERIFY(dialog != nullptr);
    QCOMPARE(busy->maximum(), busy->value());
    QVERIFY(busy->maximum() > 0);
    // Once listed, the window's label names the number of layers.
    QCOMPARE(
        label->text(),
        QStringLiteral("Dit is een gecompresseerd bestand\nGecompresseerd met 'bac' (2 lagen)"));
    QVERIFY(QFile::exists(path));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);  // wrote nothing
    auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("AnalysisTable"));
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Laag"));
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("BAC"));
    QCOMPARE(table->item(0, 2)->text(), QString::number(bac.size()));
    QCOMPARE(table->item(0, 3)->text(), QString::number(rle.size()));
    QCOMPARE(table->item(1, 1)->text(), QStringLiteral("RLE"));
    QCOMPARE(table->item(1, 3)->text(), QString::number(input.size()));
    QVERIFY(!dialog->findChild<AnalysisChart*>()->isVisibleTo(dialog));
  }

  void StopEndsTheAnalysis() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big"));
    WriteAll(path, Runs(2 << 20));
    AnalysisDialog dialog(path.toStdString(), {}, {});
    auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("AnalysisProgress"));
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("AnalysisStop")),
                      Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return dialog.Finished(); }, 60000));
    QCOMPARE(dialog.Report().Status, dc::analysis::AnalysisStatus::Cancelled);
    QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("AnalysisUseChain"))->isEnabled());
    // The bar stays where the analysis was stopped, and the dialog says it was.
    QVERIFY(bar->value() < bar->maximum());
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("AnalysisStatus"))->text(),
             QStringLiteral("Gestopt"));
  }

  // The value texts stay clear of the dashed line at 100 % and inside the chart, the widest
  // one (growth past the axis's end) too; the line's label and the legend have rows of their
  // own, inside the chart.
  void ChartTextsClearOfTheLine() {
    AnalysisChart chart;
    chart.SetBars({{QStringLiteral("rle"), 97.0, false, false},
                   {QStringLiteral("lzw"), 99.2, false, true},
                   {QStringLiteral("huf"), 100.4, true, false},
                   {QStringLiteral("bac"), 1595.8, true, false},
                   {QStringLiteral("sw"), 40.0, false, false}});
    chart.resize(480, chart.sizeHint().height());
    const QRect inside = chart.rect();
    for (int i = 0; i < chart.Bars().size(); ++i) {
      const QRect value = chart.ValueRect(i);
      const QString name = chart.Bars().at(i).Label;
      QVERIFY2(value.right() < chart.LineX() - 1 || value.left() > chart.LineX() + 1,
               qPrintable(name));
      QVERIFY2(inside.contains(value), qPrintable(name));
      QVERIFY(value.width() >= chart.fontMetrics().horizontalAdvance(chart.ValueText(i)));
      QVERIFY(value.left() > chart.BarRect(i).right());
    }
    QCOMPARE(chart.ValueText(3), QStringLiteral("» 1595.8 %"));
    QVERIFY(inside.contains(chart.LineLabelRect()));
    QVERIFY(inside.contains(chart.LegendRect()));
    QVERIFY(!chart.LineLabelRect().intersects(chart.LegendRect()));
    QVERIFY(chart.LineLabelRect().top() >= chart.BarRect(4).bottom());
  }
};

}  // namespace

QTEST_MAIN(AnalysisDialogTest)
#include "analysis_dialog_test.moc"
