// Tests of the main window: its layout, its states, the chain list, whole runs through the
// real controls, failures, stopping and closing during a run, the progress bar, the keyboard,
// the title and the suggested names, drag and drop, the command line and the desktop files.
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <climits>
#include <deque>
#include <optional>
#include <thread>

#include "gui/gui.h"
#include "gui/messages.h"
#include "pipeline/container.h"

namespace {

using dc::RunStatus;
using dc::TForm1;

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
  return f.readAll();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
  QCOMPARE(f.write(bytes), bytes.size());
}

// Text with long runs, so that both RLE and LZW have something to do.
QByteArray RunsAndText() {
  QByteArray out;
  for (int i = 0; i < 400; ++i) {
    out += "Regel " + QByteArray::number(i) + ": de kat krabt de krullen van de trap.\n";
    out += QByteArray(i % 37 + 3, static_cast<char>('a' + i % 26));
    out += QByteArray(i % 5, '\0');
  }
  return out;
}

QByteArray RandomBytes(qsizetype n) {
  QByteArray out(n, Qt::Uninitialized);
  QRandomGenerator gen(7);
  gen.fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
  return out;
}

const QString kPlain = "Dit bestand is niet gecompresseerd met \neen bekend algoritme";
// The container text with the tag's letters: its control bytes (0x1A) are not shown.
QString ContainerText(const QByteArray& tag) {
  QByteArray letters = tag;
  letters.replace('\x1a', QByteArray());
  return "Dit is een gecompresseerd bestand\nGecompresseerd met '" + QString::fromLatin1(letters) +
         "'";
}

// The real window with its dialogs replaced: the test queues the paths the open and save
// dialogs return (nothing = cancelled) and reads back the boxes shown.
class Harness {
 public:
  Harness() {
    dc::FormDialogs d;
    d.OpenFile = [this](const QString& folder) {
      ++openAsked;
      openFolders << folder;
      return Next(openAnswers);
    };
    d.SaveFile = [this](const QString& suggested) {
      ++saveAsked;
      saveSuggestions << suggested;
      return Next(saveAnswers);
    };
    d.Ask = [this](const QString& text, const QString& caption) {
      questions << caption + ": " + text;
      if (whileAsked) return whileAsked();
      return askAnswer;
    };
    d.CloseQuestion = [this] { ++questionsClosed; };
    d.Message = [this](const QString& text, const QString& caption) {
      messages << caption + ": " + text;
      if (whileResultShown) whileResultShown();
    };
    d.Error = [this](const QString& text, const QString& caption) {
      errors << caption + ": " + text;
    };
    form.SetDialogs(d);
    form.show();
    (void)QTest::qWaitForWindowExposed(&form);
  }

  template <typename T>
  T* Get(const char* name) {
    T* w = form.findChild<T*>(QString::fromLatin1(name));
    if (w == nullptr) qFatal("no control %s", name);
    return w;
  }
  QPushButton* Button(int n) { return Get<QPushButton>(qPrintable(QString("Button%1").arg(n))); }
  QLabel* Label1() { return Get<QLabel>("Label1"); }
  QListWidget* List() { return Get<QListWidget>("ListBox1"); }
  QStringList Entries() {
    QStringList out;
    for (int i = 0; i < List()->count(); ++i) out << List()->item(i)->text();
    return out;
  }

  void Open(const std::optional<QString>& path) {
    openAnswers.push_back(path);
    Get<QAction>("Open1")->trigger();
  }
  void Add(int comboIndex) {
    Get<QComboBox>("ComboBox1")->setCurrentIndex(comboIndex);
    QTest::mouseClick(Button(2), Qt::LeftButton);
  }
  // Clicks Button1 with `target` as the save dialog's answer and waits for the run's end.
  bool Run(const QString& target) {
    saveAnswers.push_back(target);
    QTest::mouseClick(Button(1), Qt::LeftButton);
    return QTest::qWaitFor([this] { return !form.RunInProgress(); }, 120000);
  }

  TForm1 form;
  std::deque<std::optional<QString>> openAnswers, saveAnswers;
  int openAsked = 0, saveAsked = 0;
  QStringList openFolders, saveSuggestions;  // where the dialogs were asked to start
  QStringList messages, errors, questions;
  bool askAnswer = true;
  std::function<bool()> whileAsked;  // in place of askAnswer: the question stays open meanwhile
  int questionsClosed = 0;
  std::function<void()> whileResultShown;

 private:
  static std::optional<QString> Next(std::deque<std::optional<QString>>& answers) {
    std::optional<QString> answer;
    if (!answers.empty()) {
      answer.swap(answers.front());
      answers.pop_front();
    }
    return answer;
  }
};

// What Label1 says in full: its tooltip when its text had to be shortened, else its text.
QString FullLabel(QLabel* label) {
  return label->toolTip().isEmpty() ? label->text() : label->toolTip();
}

const QString kCaption = "Brask en Ilu's Data Compressie ";

QString ResultText(qint64 oldSize, qint64 newSize) {
  return QString::asprintf("Resultaat: OldFsize=%lld , NewFsize=%lld , Ratio=%f%%", oldSize,
                           newSize, 100.0 * double(newSize) / double(oldSize));
}

}  // namespace

class FormTest : public QObject {
  Q_OBJECT

 private slots:
  void layout_data();
  void layout();
  void startSettings();
  void openShowsWhatTheFileIs_data();
  void openShowsWhatTheFileIs();
  void button1Guards();
  void cancelledDialogsChangeNothing();
  void chainEditing();
  void compressThenDecompress();
  void unreadableFile_data();
  void unreadableFile();
  void refusedTarget_data();
  void refusedTarget();
  void failedRunIsReported_data();
  void failedRunIsReported();
  void closeDuringRun_data();
  void closeDuringRun();
  void progressScaling_data();
  void progressScaling();
  void exitClosesWindow();
  void standardFileDialogs();

  void chainSurvivesFailedRun_data();
  void chainSurvivesFailedRun();
  void stopDuringRun_data();
  void stopDuringRun();
  void frameOnScreenAtStart();
  void longLabelStaysInWindow();
  void keyboard();
  void titleAndSuggestedNames_data();
  void titleAndSuggestedNames();
  void lastFolderRemembered();
  void dropAndCommandLine();
  void desktopEntryAndFileType();
  void progressShowsStage_data();
  void progressShowsStage();
  void newEntryScrolledIntoView();
  void overwriteAsks();
  void closeQuestionGoesWithItsRun();
  void growthIsWarned();
  void aboutAndIcon();
  void messagesInTheWindowsLanguage_data();
  void messagesInTheWindowsLanguage();
  void toolkitSpeaksDutch();
  void completionClosesWithTheDialog();
  void stagesAtWorkOnTheBar_data();
  void stagesAtWorkOnTheBar();
  void trackerNamesStagesAtWork();

 private:
  // Opens `size` random bytes at `opened`, builds a chain of `stages` LZW entries and starts
  // a run towards `target`: long enough to act while it runs.
  void StartLongRun(Harness& h, const QString& opened, const QString& target, int stages,
                    qsizetype size = 16 << 20);
  QTemporaryDir dir_;
  QString Path(const QString& name) { return dir_.filePath(name); }
};

void FormTest::layout_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("geometry");
  QTest::newRow("Button1") << "Button1" << QRect(40, 48, 201, 25);
  QTest::newRow("ProgressBar1") << "ProgressBar1" << QRect(0, 80, 289, 17);
  QTest::newRow("ListBox1") << "ListBox1" << QRect(0, 104, 289, 113);
  QTest::newRow("Button2") << "Button2" << QRect(8, 224, 81, 25);
  QTest::newRow("ComboBox1") << "ComboBox1" << QRect(96, 224, 89, 21);
  QTest::newRow("Button3") << "Button3" << QRect(192, 224, 89, 25);
}

void FormTest::layout() {
  QFETCH(QString, name);
  QFETCH(QRect, geometry);
  Harness h;
  QCOMPARE(h.Get<QWidget>(qPrintable(name))->geometry(), geometry);
}

void FormTest::startSettings() {
  Harness h;
  TForm1& f = h.form;
  QCOMPARE(f.objectName(), QString("Form1"));
  QCOMPARE(f.windowTitle(), QString("Brask en Ilu's Data Compressie "));
  QCOMPARE(f.font().pointSize(), 8);
  QCOMPARE(f.pos(), QPoint(0, 0));
  // Sized to its controls: the client area ends at the list's right edge and the buttons' foot.
  QCOMPARE(f.centralWidget()->size(), QSize(289, 249));

  QLabel* label = h.Label1();
  QCOMPARE(label->text(), QString("Open een bestand"));
  QCOMPARE(label->pos(), QPoint(40, 0));
  QVERIFY(label->width() >= label->sizeHint().width());

  QVERIFY(!h.Button(1)->isEnabled());
  QCOMPARE(h.Button(1)->text(), QString());
  QCOMPARE(h.Button(2)->text(), QString("Add Comp Algo"));
  QCOMPARE(h.Button(3)->text(), QString("Delete Algo"));

  auto* bar = h.Get<QProgressBar>("ProgressBar1");
  QCOMPARE(bar->minimum(), 0);
  QCOMPARE(bar->maximum(), 100);
  QCOMPARE(bar->value(), 0);

  QCOMPARE(h.List()->count(), 0);
  QCOMPARE(h.List()->selectionMode(), QAbstractItemView::SingleSelection);

  auto* combo = h.Get<QComboBox>("ComboBox1");
  QVERIFY(!combo->isEditable());
  QCOMPARE(combo->currentIndex(), -1);
  QCOMPARE(combo->currentText(), QString());
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  QCOMPARE(items,
           QStringList({"1_RLE ( Run Length Encoding )", "2_LZW ( Lempel Ziv Welch )",
                        "3_HUF ( Huffman )", "4_VBC ( Variable Bit Count )", "5_FTT ( Flattening )",
                        "6_SW ( Sliding Window )", "7_BAC ( Baconian )"}));

  auto* file = h.Get<QMenu>("File1");
  // The captions of the menu, with their mnemonics, and the shortcuts.
  QCOMPARE(file->title(), QString("&File"));
  QCOMPARE(f.menuBar()->actions(),
           QList<QAction*>({file->menuAction(), h.Get<QMenu>("Help1")->menuAction()}));
  // Open and Exit, with the Analyse entry between them.
  QCOMPARE(file->actions(), QList<QAction*>({h.Get<QAction>("Open1"), h.Get<QAction>("Analyse1"),
                                             h.Get<QAction>("Exit1")}));
  QCOMPARE(h.Get<QAction>("Open1")->text(), QString("&Open"));
  QCOMPARE(h.Get<QAction>("Exit1")->text(), QString("E&xit"));
  QCOMPARE(h.Get<QAction>("Open1")->shortcut(), QKeySequence("Ctrl+O"));
  QCOMPARE(h.Get<QAction>("Exit1")->shortcut(), QKeySequence("Ctrl+Q"));

  // Tab order among the controls.
  const QStringList order = {"Button1", "ProgressBar1", "ListBox1",
                             "Button2", "Button3",      "ComboBox1"};
  QStringList seen;
  QWidget* w = h.Button(1);
  do {
    if (order.contains(w->objectName())) seen << w->objectName();
    w = w->nextInFocusChain();
  } while (w != h.Button(1) && seen.size() < order.size());
  QCOMPARE(seen, order);
}

void FormTest::openShowsWhatTheFileIs_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("caption");
  QTest::newRow("text") << QByteArray("gewone tekst\n") << kPlain << "Compresseer";
  QTest::newRow("empty") << QByteArray() << kPlain << "Compresseer";
  QTest::newRow("tag only, four bytes") << QByteArray("rle\x1a") << kPlain << "Compresseer";
  const QByteArray tags[] = {"rle\x1a", "huf\x1a", "lzw\x1a", "sw\x1a\x1a",
                             "ftt\x1a", "vbc\x1a", "bac\x1a"};
  for (const QByteArray& tag : tags) {
    QTest::newRow(tag.left(tag.indexOf('\x1a')).constData())
        << tag + QByteArray("\x00\x41\x42", 3) << ContainerText(tag) << "Decompresseer";
  }
}

void FormTest::openShowsWhatTheFileIs() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, label);
  QFETCH(QString, caption);
  const QString path = Path("open-states");
  WriteAll(path, bytes);
  Harness h;
  h.Open(path);
  QCOMPARE(h.Label1()->text(), label);
  QCOMPARE(h.Button(1)->text(), caption);
  QVERIFY(h.Button(1)->isEnabled());
  QCOMPARE(dc::OldFsize, quint64(caption == "Compresseer" ? bytes.size() : bytes.size() - 5));
  // The label grew to show its whole text.
  QVERIFY(h.Label1()->width() >= h.Label1()->sizeHint().width());
  QVERIFY(h.Label1()->height() >= h.Label1()->sizeHint().height());
}

void FormTest::button1Guards() {
  Harness h;
  // Nothing opened yet: Button1 cannot be clicked.
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QCOMPARE(h.saveAsked, 0);
  QCOMPARE(h.Label1()->text(), QString("Open een bestand"));

  // A plain file with an empty chain: a prompt, no save dialog.
  const QString plain = Path("guards-plain");
  WriteAll(plain, "inhoud");
  h.Open(plain);
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QCOMPARE(h.saveAsked, 0);
  QCOMPARE(h.Label1()->text(), QString("Selecteer eerst een compressie"));
  QVERIFY(h.Button(1)->isEnabled());

  // A container needs no chain: straight to the save dialog (cancelled here).
  const QString container = Path("guards-container");
  WriteAll(container, QByteArray("rle\x1a\x00", 5));
  h.Open(container);
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QCOMPARE(h.saveAsked, 1);
  QVERIFY(!h.form.RunInProgress());
  QVERIFY(h.Button(1)->isEnabled());
}

void FormTest::cancelledDialogsChangeNothing() {
  const QString plain = Path("cancel-plain");
  WriteAll(plain, "inhoud");
  Harness h;
  h.Open(plain);
  h.Add(0);
  h.Open(std::nullopt);
  QCOMPARE(h.openAsked, 2);
  QCOMPARE(h.Label1()->text(), kPlain);
  QCOMPARE(h.Button(1)->text(), QString("Compresseer"));
  QVERIFY(dc::SourceFile.Input != nullptr);

  h.saveAnswers.push_back(std::nullopt);
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QCOMPARE(h.saveAsked, 1);
  QVERIFY(!h.form.RunInProgress());
  QVERIFY(h.Button(1)->isEnabled());
  QCOMPARE(h.List()->count(), 1);
}

void FormTest::chainEditing() {
  Harness h;
  // Nothing chosen in the drop-down list: nothing is added.
  QTest::mouseClick(h.Button(2), Qt::LeftButton);
  QCOMPARE(h.List()->count(), 0);

  h.Add(1);
  h.Add(1);
  h.Add(0);
  h.Add(6);
  QCOMPARE(h.Entries(), QStringList({"2_LZW ( Lempel Ziv Welch )", "2_LZW ( Lempel Ziv Welch )",
                                     "1_RLE ( Run Length Encoding )", "7_BAC ( Baconian )"}));
  QCOMPARE(h.List()->visualItemRect(h.List()->item(3)).height(), 13);

  // No entry selected: nothing is deleted.
  QTest::mouseClick(h.Button(3), Qt::LeftButton);
  QCOMPARE(h.List()->count(), 4);

  h.List()->setCurrentRow(1);
  QTest::mouseClick(h.Button(3), Qt::LeftButton);
  h.List()->setCurrentRow(2);
  QTest::mouseClick(h.Button(3), Qt::LeftButton);
  QCOMPARE(h.Entries(),
           QStringList({"2_LZW ( Lempel Ziv Welch )", "1_RLE ( Run Length Encoding )"}));
}

void FormTest::compressThenDecompress() {
  const QString original = Path("round-trip.txt");
  const QString packed = Path("round-trip.dc");
  const QString restored = Path("round-trip.out");
  const QByteArray content = RunsAndText();
  WriteAll(original, content);

  Harness h;
  QStringList duringRun;  // what did act while the result box was up
  h.whileResultShown = [&] {
    if (h.Button(1)->isEnabled()) duringRun << "Button1 enabled";
    const int asked = h.openAsked;
    h.openAnswers.push_back(original);
    h.Get<QAction>("Open1")->trigger();
    if (h.openAsked != asked) duringRun << "File > Open acted";
    h.openAnswers.clear();
    const QStringList before = h.Entries();
    h.Add(2);
    if (h.List()->count() > 0) {
      h.List()->setCurrentRow(0);
      QTest::mouseClick(h.Button(3), Qt::LeftButton);
    }
    if (h.Entries() != before) duringRun << "the chain changed";
  };

  // Compression: RLE, then LZW over RLE's container.
  h.Open(original);
  h.Add(0);
  h.Add(1);
  QVERIFY(h.Run(packed));
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
  QCOMPARE(h.errors, QStringList());
  QCOMPARE(h.messages, QStringList({ResultText(content.size(), QFileInfo(packed).size())}));
  QCOMPARE(duringRun, QStringList());
  QCOMPARE(h.Label1()->text(), QString("KLAAR"));
  QVERIFY(!h.Button(1)->isEnabled());
  QCOMPARE(h.List()->count(), 0);
  auto* bar = h.Get<QProgressBar>("ProgressBar1");
  QCOMPARE(bar->value(), bar->maximum());
  QVERIFY(ReadAll(packed).startsWith("lzw\x1a"));
  QVERIFY(!QFile::exists(packed + ".tmp"));
  QCOMPARE(ReadAll(original), content);
  // File > Open, Add and Delete act again.
  QVERIFY(h.Get<QAction>("Open1")->isEnabled());
  QVERIFY(h.Button(2)->isEnabled() && h.Button(3)->isEnabled());

  // Decompression: two layers back to the text; the chain list is neither used nor changed.
  h.messages.clear();
  h.Open(packed);
  QCOMPARE(h.Label1()->text(), ContainerText("lzw\x1a"));
  h.Add(2);
  QVERIFY(h.Run(restored));
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
  QCOMPARE(h.errors, QStringList());
  QCOMPARE(h.messages, QStringList({ResultText(QFileInfo(packed).size(), content.size())}));
  QCOMPARE(duringRun, QStringList());
  QCOMPARE(ReadAll(restored), content);
  QCOMPARE(h.Entries(), QStringList({"3_HUF ( Huffman )"}));
  QCOMPARE(h.Label1()->text(), QString("KLAAR"));
  QVERIFY(!h.Button(1)->isEnabled());
  QVERIFY(!QFile::exists(restored + ".tmp"));
}

void FormTest::unreadableFile_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("cause");
  QTest::newRow("missing") << "no-such-file"
                           << "bestand of map bestaat niet";
  QTest::newRow("folder") << "a-folder"
                          << "is een map";
}

void FormTest::unreadableFile() {
  QFETCH(QString, name);
  QFETCH(QString, cause);
  QDir(dir_.path()).mkpath("a-folder");
  const QString readable = Path("readable");
  WriteAll(readable, "inhoud");
  Harness h;
  h.Open(readable);
  h.Add(0);
  QVERIFY(h.Button(1)->isEnabled());

  h.Open(Path(name));
  QCOMPARE(FullLabel(h.Label1()), "kan '" + Path(name) + "' niet openen: " + cause);
  QVERIFY(!h.Button(1)->isEnabled());
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QCOMPARE(h.saveAsked, 0);
  QVERIFY(!h.form.RunInProgress());
}

void FormTest::refusedTarget_data() {
  QTest::addColumn<QString>("opened");
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("why");
  QTest::newRow("the opened file") << "same"
                                   << "same"
                                   << "is het geopende bestand zelf";
}

void FormTest::refusedTarget() {
  QFETCH(QString, opened);
  QFETCH(QString, target);
  QFETCH(QString, why);
  const QByteArray content = RunsAndText();
  WriteAll(Path(opened), content);
  if (opened != target) QFile::remove(Path(target));
  Harness h;
  h.Open(Path(opened));
  h.Add(0);
  h.saveAnswers.push_back(Path(target));
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QVERIFY(!h.form.RunInProgress());
  QVERIFY2(FullLabel(h.Label1()).contains(why), qPrintable(FullLabel(h.Label1())));
  QCOMPARE(h.errors.size(), 1);
  QVERIFY(h.errors[0].contains(Path(target)));
  QCOMPARE(h.messages, QStringList());
  QCOMPARE(ReadAll(Path(opened)), content);
  if (opened != target) QVERIFY(!QFile::exists(Path(target)));
  // The user may choose another target straight away.
  QVERIFY(h.Button(1)->isEnabled());
  QCOMPARE(h.List()->count(), 1);
}

void FormTest::failedRunIsReported_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QString>("target");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("named");  // "input" or "target": the file the message names
  // An LZW body whose first code (1000) lies above every code the dictionary holds yet.
  QTest::newRow("damaged container") << QByteArray("lzw\x1a\x00\xfa\x00\x00", 8) << "damaged.out"
                                     << int(RunStatus::Damaged) << "input";
  QTest::newRow("target cannot be created")
      << RunsAndText() << "missing-folder/out" << int(RunStatus::IoFailed) << "target";
}

void FormTest::failedRunIsReported() {
  QFETCH(QByteArray, input);
  QFETCH(QString, target);
  QFETCH(int, status);
  QFETCH(QString, named);
  const QString opened = Path("failing-input");
  WriteAll(opened, input);
  Harness h;
  h.Open(opened);
  h.Add(0);
  QVERIFY(h.Run(Path(target)));
  QCOMPARE(int(h.form.LastOutcome().Status), status);
  QCOMPARE(h.messages, QStringList());
  QCOMPARE(h.errors.size(), 1);
  const QString text = h.errors[0].mid(h.errors[0].indexOf(": ") + 2);
  QVERIFY2(text.contains(named == "input" ? opened : Path(target)), qPrintable(text));
  QCOMPARE(FullLabel(h.Label1()), text);
  QVERIFY(!QFile::exists(Path(target) + ".tmp"));
  QCOMPARE(ReadAll(opened), input);
  QVERIFY(h.Get<QAction>("Open1")->isEnabled());
}

void FormTest::closeDuringRun_data() {
  QTest::addColumn<bool>("waitForCodec");
  // Closed before the UI thread answered the worker's first question.
  QTest::newRow("worker waiting for the window") << false;
  // Closed while a codec is at work.
  QTest::newRow("codec at work") << true;
}

void FormTest::closeDuringRun() {
  QFETCH(bool, waitForCodec);
  const QString opened = Path("big-input");
  const QString target = Path("big-output");
  const QByteArray content = RandomBytes(16 << 20);
  WriteAll(opened, content);
  QFile::remove(target);

  Harness h;
  h.Open(opened);
  for (int i = 0; i < 3; ++i) h.Add(1);
  h.saveAnswers.push_back(target);
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QVERIFY(h.form.RunInProgress());
  if (waitForCodec) {
    auto* bar = h.Get<QProgressBar>("ProgressBar1");
    QVERIFY(QTest::qWaitFor([&] { return bar->value() > 0; }, 60000));
    // Meanwhile File > Open, Add and Delete do not act, and Button1 stays off.
    h.openAnswers.push_back(opened);
    h.Get<QAction>("Open1")->trigger();
    QCOMPARE(h.openAsked, 1);
    h.Add(0);
    h.List()->setCurrentRow(0);
    QTest::mouseClick(h.Button(3), Qt::LeftButton);
    QCOMPARE(h.List()->count(), 3);
    QCOMPARE(h.Button(1)->text(), QString("Stop"));
    QVERIFY(h.form.RunInProgress());
  }
  // Closing asks first; No keeps the window and the run.
  h.askAnswer = false;
  QVERIFY(!h.form.close());
  QCOMPARE(h.questions.size(), 1);
  QVERIFY(h.form.isVisible());
  QVERIFY(h.form.RunInProgress());
  h.askAnswer = true;
  QVERIFY(h.form.close());
  QCOMPARE(h.questions.size(), 2);
  QVERIFY(!h.form.RunInProgress());
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Cancelled);
  QVERIFY(!QFile::exists(target));
  QVERIFY(!QFile::exists(target + ".tmp"));
  QCOMPARE(ReadAll(opened), content);
  QTest::qWait(50);  // whatever the worker posted before it ended
  QCOMPARE(h.messages, QStringList());
  QCOMPARE(h.errors, QStringList());
}

void FormTest::progressScaling_data() {
  QTest::addColumn<qint64>("max");
  QTest::addColumn<qint64>("position");
  QTest::addColumn<double>("fraction");
  QTest::newRow("within int") << qint64(1000) << qint64(250) << 0.25;
  QTest::newRow("past 2 GiB") << qint64(6000000000) << qint64(1500000000) << 0.25;
  QTest::newRow("2^62") << (qint64(1) << 62) << (qint64(3) << 59) << 0.375;
  QTest::newRow("position past the end") << qint64(1000) << qint64(1005) << 1.0;
  QTest::newRow("negative position") << qint64(1000) << qint64(-3) << 0.0;
  QTest::newRow("empty input") << qint64(0) << qint64(0) << 1.0;
}

void FormTest::progressScaling() {
  QFETCH(qint64, max);
  QFETCH(qint64, position);
  QFETCH(double, fraction);
  Harness h;
  // As the poller and the worker do: from another thread.
  std::atomic<bool> done{false};
  std::int64_t readBack = -1;
  std::thread caller([&] {
    const dc::WindowOperations& ops = h.form.Operations();
    ops.SetProgressMax(max);
    ops.SetProgressPosition(position);
    readBack = ops.ProgressMax();
    done = true;
  });
  const bool finished = QTest::qWaitFor([&] { return done.load(); }, 10000);
  caller.join();
  QVERIFY(finished);
  QCOMPARE(readBack, max);
  auto* bar = h.Get<QProgressBar>("ProgressBar1");
  QCOMPARE(bar->minimum(), 0);
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(double(bar->value()) / bar->maximum(), fraction);
}

void FormTest::exitClosesWindow() {
  Harness h;
  QVERIFY(h.form.isVisible());
  h.Get<QAction>("Exit1")->trigger();
  QVERIFY(!h.form.isVisible());
}

// The toolkit's dialogs behind the seam: answered by a timer, as a user would.
void FormTest::standardFileDialogs() {
  const QString existing = Path("already-there");
  WriteAll(existing, "oud");
  TForm1 form;
  const dc::FormDialogs dialogs = form.StandardDialogs();
  QStringList extraBoxes;
  QObject timers;  // ends the timers below with the test
  // Picks `path` in the open modal dialog (or cancels it), then closes whatever box follows.
  auto answer = [&](std::optional<QString> path) {
    QTimer::singleShot(100, &timers, [path] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      if (!path) return dialog->reject();
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      if (name == nullptr) return;
      name->setText(*path);                     // typed into the file name field
      static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
    });
    QTimer::singleShot(1500, &timers, [&] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        extraBoxes << box->windowTitle();
        box->close();
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
          dialog->reject();
        }
      }
    });
  };
  answer(existing);
  QCOMPARE(dialogs.OpenFile(dir_.path()), std::optional<QString>(existing));
  answer(std::nullopt);
  QCOMPARE(dialogs.OpenFile(QString()), std::optional<QString>());
  // Choosing an existing file as the output asks nothing more.
  answer(existing);
  QCOMPARE(dialogs.SaveFile(Path("voorstel.dc")), std::optional<QString>(existing));
  QTest::qWait(1600);
  QCOMPARE(extraBoxes, QStringList());
  // The save dialog starts in the suggested file's folder with its name filled in.
  QDir(dir_.path()).mkpath("elders");
  QString startedIn, nameGiven;
  QTimer::singleShot(100, &timers, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    startedIn = dialog->directory().absolutePath();
    if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) nameGiven = name->text();
    dialog->reject();
  });
  QCOMPARE(dialogs.SaveFile(Path("elders/voorstel.dc")), std::optional<QString>());
  QCOMPARE(startedIn, QDir(Path("elders")).absolutePath());
  QCOMPARE(nameGiven, QString("voorstel.dc"));
}

void FormTest::StartLongRun(Harness& h, const QString& opened, const QString& target, int stages,
                            qsizetype size) {
  WriteAll(opened, RandomBytes(size));
  QFile::remove(target);
  h.Open(opened);
  for (int i = 0; i < stages; ++i) h.Add(1);
  h.saveAnswers.push_back(target);
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QVERIFY(h.form.RunInProgress());
}

// A run that ends early, at a later stage, gives back the chain as it was when the run started,
// and Button1 can start the same run again on the same file.
void FormTest::chainSurvivesFailedRun_data() {
  QTest::addColumn<bool>("cancel");
  QTest::newRow("an entry without a codec at stage 3") << false;
  QTest::newRow("stopped in stage 2") << true;
}

void FormTest::chainSurvivesFailedRun() {
  QFETCH(bool, cancel);
  const QString opened = Path("chain-input");
  const QString target = Path("chain-output");
  Harness h;
  QStringList chain;
  if (cancel) {
    StartLongRun(h, opened, target, 3);
    chain = h.Entries();
    // Stage 1 has finished once its entry has left the list; the stages run side by side, so
    // the next one may follow it out at once.
    QVERIFY(
        QTest::qWaitFor([&] { return h.List()->count() <= 2 || !h.form.RunInProgress(); }, 60000));
    if (!h.form.RunInProgress()) QSKIP("the run ended before it could be stopped");
    QTest::mouseClick(h.Button(1), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !h.form.RunInProgress(); }, 60000));
    QCOMPARE(h.form.LastOutcome().Status, RunStatus::Cancelled);
    QCOMPARE(h.errors, QStringList());
    QCOMPARE(h.Label1()->text(), kPlain);
  } else {
    WriteAll(opened, RunsAndText());
    h.Open(opened);
    h.Add(1);
    h.Add(0);
    h.List()->addItem("9_XYZ ( not a codec )");
    chain = h.Entries();
    QVERIFY(h.Run(target));
    QCOMPARE(h.form.LastOutcome().Status, RunStatus::Refused);
    QCOMPARE(h.errors.size(), 1);
  }
  QCOMPARE(h.Entries(), chain);
  QVERIFY(h.Button(1)->isEnabled());
  QCOMPARE(h.Button(1)->text(), QString("Compresseer"));
  QVERIFY(!QFile::exists(target));
  QCOMPARE(h.messages, QStringList());
  if (cancel) return;

  // Without the entry that failed, the same file goes through the whole chain: LZW, then RLE.
  h.List()->setCurrentRow(2);
  QTest::mouseClick(h.Button(3), Qt::LeftButton);
  QVERIFY(h.Run(target));
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
  h.Open(target);
  QCOMPARE(h.Label1()->text(), ContainerText("rle\x1a"));
  QVERIFY(h.Run(Path("chain-restored")));
  QCOMPARE(ReadAll(Path("chain-restored")), RunsAndText());
}

// During a run Button1 is the stop button and Escape stops too; both cancel cleanly.
void FormTest::stopDuringRun_data() {
  QTest::addColumn<bool>("escape");
  QTest::newRow("Button1") << false;
  QTest::newRow("Escape") << true;
}

void FormTest::stopDuringRun() {
  QFETCH(bool, escape);
  const QString opened = Path("stop-input");
  const QString target = Path("stop-output");
  Harness h;
  StartLongRun(h, opened, target, 3);
  const QByteArray content = ReadAll(opened);
  QVERIFY(h.Button(1)->isEnabled());
  QCOMPARE(h.Button(1)->text(), QString("Stop"));
  auto* bar = h.Get<QProgressBar>("ProgressBar1");
  QVERIFY(QTest::qWaitFor([&] { return bar->value() > 0; }, 60000));
  if (escape) {
    h.form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&h.form));
    QTest::keyClick(h.List(), Qt::Key_Escape);
  } else {
    QTest::mouseClick(h.Button(1), Qt::LeftButton);
  }
  QVERIFY(QTest::qWaitFor([&] { return !h.form.RunInProgress(); }, 60000));
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Cancelled);
  QVERIFY(!QFile::exists(target));
  QVERIFY(!QFile::exists(target + ".tmp"));
  QCOMPARE(ReadAll(opened), content);
  QCOMPARE(h.messages, QStringList());
  QCOMPARE(h.errors, QStringList());
  QCOMPARE(h.questions, QStringList());
  QCOMPARE(h.Button(1)->text(), QString("Compresseer"));
  QVERIFY(h.Button(1)->isEnabled());
  QVERIFY(h.Get<QAction>("Open1")->isEnabled());
  QCOMPARE(h.List()->count(), 3);
  // The bar stays where the run was, and says that it was stopped.
  QVERIFY(bar->value() > 0);
  QVERIFY(bar->isTextVisible());
  QCOMPARE(bar->text(), QString("Gestopt"));
}

// Placed partly above the screen before it shows, the window still comes up with its whole
// frame on the screen.
void FormTest::frameOnScreenAtStart() {
  TForm1 form;
  form.move(0, -20);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  const QRect screen = form.screen()->availableGeometry();
  QVERIFY(QTest::qWaitFor([&] { return screen.contains(form.frameGeometry()); }, 2000));
}

// A long text in Label1 stays within the window, whose size does not change; the whole text
// is its tooltip and the error box's.
void FormTest::longLabelStaysInWindow() {
  Harness h;
  const QSize before = h.form.size();
  const QString missing = Path(QString(240, 'x') + "/" + QString(200, 'y'));
  h.Open(missing);
  const QString full = "kan '" + missing + "' niet openen: bestand of map bestaat niet";
  QCOMPARE(h.Label1()->toolTip(), full);
  QVERIFY(h.Label1()->text() != full);
  QCOMPARE(h.form.size(), before);
  // The text keeps a margin before the window's right edge.
  QVERIFY2(h.Label1()->geometry().right() + 8 < h.form.centralWidget()->width(),
           qPrintable(QString::number(h.Label1()->geometry().right())));
  QVERIFY(h.form.frameGeometry().width() <= h.form.screen()->availableGeometry().width());

  // A failed run with a long target: the error box holds the whole message.
  const QString opened = Path("long-label-input");
  WriteAll(opened, "inhoud");
  h.Open(opened);
  QCOMPARE(h.Label1()->toolTip(), QString());  // short texts are shown whole
  h.Add(0);
  const QString target = Path(QString(200, 'z') + "/uit");
  QVERIFY(h.Run(target));
  QCOMPARE(h.errors.size(), 1);
  QVERIFY2(h.errors[0].contains(target), qPrintable(h.errors[0]));
  QCOMPARE("Fout: " + FullLabel(h.Label1()), h.errors[0]);
  QCOMPARE(h.form.size(), before);
}

void FormTest::keyboard() {
  const QString plain = Path("keyboard-plain");
  WriteAll(plain, "inhoud");
  Harness h;
  h.form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&h.form));
  auto* file = h.Get<QMenu>("File1");
  // Alt+F and F10 open the File menu.
  for (const QKeyCombination key : {QKeyCombination(Qt::AltModifier, Qt::Key_F),
                                    QKeyCombination(Qt::NoModifier, Qt::Key_F10)}) {
    QTest::keyClick(h.Button(2), key.key(), key.keyboardModifiers());
    QVERIFY2(QTest::qWaitFor([&] { return file->isVisible(); }, 2000),
             qPrintable(QKeySequence(key).toString()));
    file->close();
    QVERIFY(QTest::qWaitFor([&] { return !file->isVisible(); }, 2000));
    h.form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&h.form));
  }
  // Ctrl+O is File > Open.
  h.openAnswers.push_back(plain);
  QTest::keyClick(h.List(), Qt::Key_O, Qt::ControlModifier);
  QCOMPARE(h.openAsked, 1);
  QCOMPARE(h.Button(1)->text(), QString("Compresseer"));
  // Enter presses the focused button.
  h.Get<QComboBox>("ComboBox1")->setCurrentIndex(3);
  h.Button(2)->setFocus();
  QTest::keyClick(h.Button(2), Qt::Key_Return);
  QTest::keyClick(h.Button(2), Qt::Key_Enter);
  QCOMPARE(h.Entries(),
           QStringList({"4_VBC ( Variable Bit Count )", "4_VBC ( Variable Bit Count )"}));
  h.Button(1)->setFocus();
  QTest::keyClick(h.Button(1), Qt::Key_Return);
  QCOMPARE(h.saveAsked, 1);  // cancelled: no answer queued
  // Delete removes the selected entry.
  h.List()->setFocus();
  h.List()->setCurrentRow(1);
  QTest::keyClick(h.List(), Qt::Key_Delete);
  QCOMPARE(h.List()->count(), 1);
  // Ctrl+Q is File > Exit.
  QTest::keyClick(h.List(), Qt::Key_Q, Qt::ControlModifier);
  QVERIFY(!h.form.isVisible());
}

void FormTest::titleAndSuggestedNames_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("suggested");
  QTest::newRow("plain") << "verslag.txt" << QByteArray("tekst") << "verslag.txt.dc";
  QTest::newRow("container named .dc")
      << "verslag.txt.dc" << QByteArray("rle\x1a\x00", 5) << "verslag.txt";
  QTest::newRow("container with another name")
      << "archief" << QByteArray("rle\x1a\x00", 5) << "archief.out";
}

void FormTest::titleAndSuggestedNames() {
  QFETCH(QString, name);
  QFETCH(QByteArray, bytes);
  QFETCH(QString, suggested);
  QDir(dir_.path()).mkpath("titles");
  const QString opened = Path("titles/" + name);
  WriteAll(opened, bytes);
  Harness h;
  QCOMPARE(h.form.windowTitle(), kCaption);
  h.Open(opened);
  QCOMPARE(h.form.windowTitle(), kCaption + "- " + name);
  h.Add(0);
  QTest::mouseClick(h.Button(1), Qt::LeftButton);  // save dialog cancelled
  QCOMPARE(h.saveSuggestions, QStringList({Path("titles/" + suggested)}));
  // A file that cannot be opened leaves no name in the title.
  h.Open(Path("titles/missing"));
  QCOMPARE(h.form.windowTitle(), kCaption);
}

void FormTest::lastFolderRemembered() {
  QDir(dir_.path()).mkpath("remembered");
  const QString opened = Path("remembered/bestand");
  WriteAll(opened, "inhoud");
  {
    Harness h;
    h.Open(opened);
  }
  Harness next;  // as after starting the program again
  next.Open(std::nullopt);
  QCOMPARE(next.openFolders, QStringList({Path("remembered")}));
}

void FormTest::dropAndCommandLine() {
  const QString first = Path("dropped.txt");
  const QString second = Path("dropped.dc");
  WriteAll(first, "tekst");
  WriteAll(second, QByteArray("lzw\x1a\x00", 5));
  Harness h;
  QDir(dir_.path()).mkpath("dropped-folder");
  // A source that offers a copy or a move, and proposes the move (Shift held): the window
  // takes a copy, so that the source keeps its file.
  Qt::DropAction entered = Qt::IgnoreAction;
  auto drop = [&](const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = h.List()->geometry().center();
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(&h.form, &enter);
    entered = enter.dropAction();
    if (!enter.isAccepted()) return Qt::IgnoreAction;
    QDropEvent dropped(QPointF(at), offered, &data, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(&h.form, &dropped);
    return dropped.isAccepted() ? dropped.dropAction() : Qt::IgnoreAction;
  };
  QCOMPARE(drop({QUrl::fromLocalFile(first)}), Qt::CopyAction);
  QCOMPARE(entered, Qt::CopyAction);
  QCOMPARE(h.Label1()->text(), kPlain);
  QCOMPARE(h.Button(1)->text(), QString("Compresseer"));
  QCOMPARE(h.form.windowTitle(), kCaption + "- dropped.txt");
  // A folder, two files or something that is not a file are refused as they enter, with the
  // reason in Label1; the opened file stays open.
  const struct {
    QList<QUrl> Urls;
    QString Says;
  } refused[] = {
      {{QUrl::fromLocalFile(Path("dropped-folder"))},
       "'dropped-folder' is een map:\nsleep één bestand"},
      {{QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)}, "Sleep één bestand tegelijk"},
      {{QUrl("https://example.org/x")}, "lokaal bestand"}};
  for (const auto& r : refused) {
    QCOMPARE(drop(r.Urls), Qt::IgnoreAction);
    QVERIFY2(h.Label1()->text().contains(r.Says), qPrintable(h.Label1()->text()));
    QCOMPARE(h.form.windowTitle(), kCaption + "- dropped.txt");
    QCOMPARE(h.Button(1)->text(), QString("Compresseer"));
    QVERIFY(h.Button(1)->isEnabled());
    QVERIFY(dc::SourceFile.Input != nullptr);
  }
  QCOMPARE(h.openAsked, 0);

  h.form.OpenCommandLine({"datacompressie", second});
  QCOMPARE(h.Label1()->text(), ContainerText("lzw\x1a"));
  QCOMPARE(h.Button(1)->text(), QString("Decompresseer"));
  h.form.OpenCommandLine({"datacompressie"});
  QCOMPARE(h.Button(1)->text(), QString("Decompresseer"));
}

// The desktop entry hands the chosen file to the program, and the file type that the program
// declares for its own files recognises every container tag by its bytes.
void FormTest::desktopEntryAndFileType() {
  QFile entry(DC_SOURCE_DIR "/gui/datacompressie.desktop");
  QVERIFY(entry.open(QIODevice::ReadOnly));
  const QString desktop = QString::fromUtf8(entry.readAll());
  QVERIFY(desktop.contains(
      QRegularExpression("^Exec=datacompressie %f$", QRegularExpression::MultilineOption)));
  QVERIFY(desktop.contains(QRegularExpression("^MimeType=application/x-datacompressie;$",
                                              QRegularExpression::MultilineOption)));

  QMimeDatabase types;  // reads the declaration that main() made the only one
  for (const dc::ContainerTag& tag : dc::kContainerTags) {
    QByteArray bytes(reinterpret_cast<const char*>(tag.Tag), 4);
    bytes += QByteArray("\x00\x01\x02", 3);
    QCOMPARE(types.mimeTypeForData(bytes).name(), QString("application/x-datacompressie"));
  }
  QVERIFY(types.mimeTypeForData(QByteArray("rle\x1b\x00", 5)).name() !=
          "application/x-datacompressie");
  QCOMPARE(types.mimeTypeForFile("x.dc", QMimeDatabase::MatchExtension).name(),
           QString("application/x-datacompressie"));
}

// During a run Label1 holds the opened file's text and the bar says how far the whole run is
// and which stage or layer is in hand; the bar never goes back.
void FormTest::progressShowsStage_data() {
  QTest::addColumn<bool>("decompress");
  QTest::newRow("compression") << false;
  QTest::newRow("decompression") << true;
}

void FormTest::progressShowsStage() {
  QFETCH(bool, decompress);
  const QString opened = Path("stage-input");
  const QString packed = Path("stage-packed");
  Harness h;
  WriteAll(opened, RandomBytes(64 << 20));
  h.Open(opened);
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QCOMPARE(h.Label1()->text(), QString("Selecteer eerst een compressie"));
  for (int i = 0; i < 3; ++i) h.Add(1);
  if (decompress) {
    QVERIFY(h.Run(packed));
    h.messages.clear();
    h.Open(packed);
  }
  const QString expectedLabel = decompress ? ContainerText("lzw\x1a") : kPlain;
  auto* bar = h.Get<QProgressBar>("ProgressBar1");
  h.saveAnswers.push_back(Path("stage-output"));
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QSet<int> stagesSeen;
  bool countSeen = !decompress;  // the layers' count, once their headers have appeared
  QStringList wrong;
  double last = 0;
  // One stage with its codec, or the stages at work side by side.
  const QRegularExpression format(
      decompress ? R"(^(\d+)% – (?:laag (\d)( van 3)? \(LZW\)|lagen (\d)–(\d)( van 3)?)$)"
                 : R"(^(\d+)% – (?:stap (\d)( van 3) \(LZW\)|stappen (\d)–(\d)( van 3))$)");
  while (h.form.RunInProgress()) {
    if (h.messages.isEmpty()) {
      // The worker says "KLAAR" just before the result box.
      if (h.Label1()->text() != expectedLabel &&
          h.Label1()->text() != expectedLabel + " (3 lagen)" && h.Label1()->text() != "KLAAR") {
        wrong << "Label1: " + h.Label1()->text();
      }
      const double fraction = double(bar->value()) / bar->maximum();
      if (fraction < last) wrong << QString("back from %1 to %2").arg(last).arg(fraction);
      last = fraction;
      if (bar->value() > 0) {
        const QRegularExpressionMatch m = format.match(bar->text());
        if (!bar->isTextVisible() || !m.hasMatch()) {
          wrong << "bar: " + bar->text();
        } else {
          if (!m.captured(2).isEmpty()) {
            stagesSeen << m.captured(2).toInt();
          } else {
            for (int k = m.captured(4).toInt(); k <= m.captured(5).toInt(); ++k) stagesSeen << k;
          }
          if (!m.captured(3).isEmpty() || !m.captured(6).isEmpty()) countSeen = true;
          if (m.captured(1).toInt() != bar->value() * 100 / bar->maximum()) {
            wrong << "percent " + bar->text();
          }
        }
      }
    }
    QTest::qWait(5);
  }
  QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 5).join(" | ")));
  // Stages and layers run side by side, and the later ones end moments after the first: the
  // bar names every one that is at work, so each appears as it starts.
  QVERIFY(countSeen);
  QCOMPARE(stagesSeen, QSet<int>({1, 2, 3}));
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
}

void FormTest::newEntryScrolledIntoView() {
  Harness h;
  for (int i = 0; i < 20; ++i) {
    h.Add(i % 7);
    QListWidget* list = h.List();
    const QRect shown = list->viewport()->rect();
    QVERIFY2(shown.contains(list->visualItemRect(list->item(i))), qPrintable(QString::number(i)));
  }
}

// A file at the chosen name is replaced only after a Yes; a No goes back to the save dialog.
void FormTest::overwriteAsks() {
  const QString input = Path("in.txt");
  const QString target = Path("in.txt.dc");
  WriteAll(input, RunsAndText());
  WriteAll(target, "precious\n");
  Harness h;
  h.Open(input);
  h.Add(0);
  h.askAnswer = false;
  h.saveAnswers = {target, std::nullopt};  // No, then the dialog again, cancelled
  QTest::mouseClick(h.Button(1), Qt::LeftButton);
  QCOMPARE(h.questions, QStringList({"in.txt.dc: Bestand bestaat al. Vervangen?"}));
  QCOMPARE(h.saveAsked, 2);
  QCOMPARE(h.saveSuggestions.last(), target);  // the dialog comes back at the same name
  QVERIFY(!h.form.RunInProgress());
  QCOMPARE(ReadAll(target), QByteArray("precious\n"));
  QVERIFY(h.Button(1)->isEnabled());

  h.askAnswer = true;
  QVERIFY(h.Run(target));
  QCOMPARE(h.questions.size(), 2);
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
  QVERIFY(ReadAll(target).startsWith("rle\x1a"));

  // A name where nothing is asks nothing.
  h.Open(input);
  h.Add(0);
  QVERIFY(h.Run(Path("nieuw.dc")));
  QCOMPARE(h.questions.size(), 2);
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
}

// The run ends while the close question is open: the question goes, the result is shown, and
// the window closes as the user asked.
void FormTest::closeQuestionGoesWithItsRun() {
  const QString opened = Path("question-input");
  const QString target = Path("question-output");
  Harness h;
  StartLongRun(h, opened, target, 1, 4 << 20);
  bool gone = false;
  h.whileAsked = [&] {
    // The user reads the question and does not answer it.
    gone = QTest::qWaitFor([&] { return h.questionsClosed > 0; }, 60000);
    return false;
  };
  QVERIFY(h.form.close());
  QVERIFY(gone);
  QCOMPARE(h.questions.size(), 1);
  QVERIFY(!h.form.isVisible());
  QVERIFY(!h.form.RunInProgress());
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
  QCOMPARE(h.messages.size(), 1);
  QVERIFY(QFile::exists(target));
}

// A compression whose result is larger than its input says so in the result box.
void FormTest::growthIsWarned() {
  const QString opened = Path("growing-input");
  WriteAll(opened, RandomBytes(4096));
  Harness h;
  h.Open(opened);
  h.Add(3);  // VBC: random bytes take more bits than eight
  QVERIFY(h.Run(Path("growing-output")));
  QCOMPARE(h.form.LastOutcome().Status, RunStatus::Done);
  QCOMPARE(h.messages.size(), 1);
  const qint64 newSize = QFileInfo(Path("growing-output")).size();
  QVERIFY(newSize > 4096);
  QCOMPARE(h.messages[0],
           ResultText(4096, newSize) +
               "\n\nLet op: het resultaat is groter dan het oorspronkelijke bestand.");
}

// Help > Over names the program and its version; the window has the program's own icon.
void FormTest::aboutAndIcon() {
  Harness h;
  auto* help = h.Get<QMenu>("Help1");
  QCOMPARE(help->actions(), QList<QAction*>({h.Get<QAction>("About1")}));
  QCOMPARE(h.Get<QAction>("About1")->text(), QString("&Over"));
  h.Get<QAction>("About1")->trigger();
  QCOMPARE(h.messages.size(), 1);
  QVERIFY2(QRegularExpression(R"(^Over datacompressie: datacompressie \d+\.\d+\.\d+\n)")
               .match(h.messages[0])
               .hasMatch(),
           qPrintable(h.messages[0]));
  const QIcon icon = h.form.windowIcon();
  QVERIFY(!icon.isNull());
  const QImage drawn = icon.pixmap(64, 64).toImage();
  QVERIFY(!drawn.isNull());
  // The drawing of the program's own icon, not an empty picture.
  QSet<QRgb> colours;
  for (int y = 0; y < drawn.height(); y += 4) {
    for (int x = 0; x < drawn.width(); x += 4) colours << drawn.pixel(x, y);
  }
  QVERIFY(colours.size() > 3);
}

// The run's and the analysis's messages, written for the command line, in the window's
// language; paths stay as they are, and a sentence the window does not know keeps its text.
void FormTest::messagesInTheWindowsLanguage_data() {
  QTest::addColumn<QString>("english");
  QTest::addColumn<QString>("shown");
  QTest::newRow("damage with its cause")
      << "damaged container '/a/x.dc' (layer 2, LZW): a code lies above the next dictionary code; "
         "the bytes decoded before the damage are in '/a/x'"
      << "beschadigd gecompresseerd bestand '/a/x.dc' (laag 2, LZW): een code ligt boven de "
         "volgende code van het woordenboek; wat vóór de beschadiging gedecodeerd is, staat in "
         "'/a/x'";
  QTest::newRow("damage of a kind not known yet")
      << "damaged container '/a/x.dc' (layer 1, BAC): a new kind of damage; the bytes decoded "
         "before the damage are in '/a/x'"
      << "beschadigd gecompresseerd bestand '/a/x.dc' (laag 1, BAC): a new kind of damage; wat "
         "vóór de beschadiging gedecodeerd is, staat in '/a/x'";
  QTest::newRow("a path with per cent signs and quotes")
      << "cannot create '/tmp/%1 o'neil/%2': Permission denied"
      << "kan '/tmp/%1 o'neil/%2' niet aanmaken: geen toegang";
  QTest::newRow("a kind of file") << "'/dev/null' is a character device; nothing was written"
                                  << "'/dev/null' is een tekenapparaat; er is niets geschreven";
  QTest::newRow("free space")
      << "stopped: writing '/m/out' would leave less than 16 MiB free on '/m'; nothing was written"
      << "gestopt: schrijven naar '/m/out' zou minder dan 16 MiB vrij laten op '/m'; er is niets "
         "geschreven";
  QTest::newRow("a message inside a message")
      << "failed while writing '/a/out': cannot read an intermediate result back from its "
         "temporary file: Input/output error"
      << "mislukt tijdens het schrijven van '/a/out': kan een tussenresultaat niet teruglezen uit "
         "zijn tijdelijke bestand: invoer-/uitvoerfout";
  QTest::newRow("a sentence not known yet")
      << "stopped: '/a/x.dc' would decode to more than 5 GiB: No space left on device"
      << "Melding van de bewerking: stopped: '/a/x.dc' would decode to more than 5 GiB: geen "
         "ruimte meer op het apparaat";
  QTest::newRow("the analysis's sample")
      << "sample of 16 blocks of 128 KiB spread evenly over the file's 9000000 bytes (2 MiB)"
      << "een steekproef van 16 blokken van 128 KiB, gelijk verdeeld over de 9000000 bytes van "
         "het bestand (2 MiB)";
}

void FormTest::messagesInTheWindowsLanguage() {
  QFETCH(QString, english);
  QFETCH(QString, shown);
  QCOMPARE(dc::WindowMessage(english), shown);
}

// The toolkit's own texts (buttons, file dialogs) in Dutch, as the window's own are; and a
// failed run reports in Dutch.
void FormTest::toolkitSpeaksDutch() {
  QMessageBox box(QMessageBox::Question, "t", "t", QMessageBox::Yes | QMessageBox::No);
  QCOMPARE(box.button(QMessageBox::Yes)->text().remove('&'), QString("Ja"));
  QCOMPARE(box.button(QMessageBox::No)->text().remove('&'), QString("Nee"));
  QDialogButtonBox close(QDialogButtonBox::Close | QDialogButtonBox::Cancel);
  QCOMPARE(close.button(QDialogButtonBox::Close)->text().remove('&'), QString("Sluiten"));
  QCOMPARE(close.button(QDialogButtonBox::Cancel)->text().remove('&'), QString("Annuleren"));

  TForm1 form;
  QString accept, lookIn;
  QTimer::singleShot(200, &form, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    if (auto* buttons = dialog->findChild<QDialogButtonBox*>()) {
      accept = buttons->button(QDialogButtonBox::Open)->text().remove('&');
    }
    if (auto* label = dialog->findChild<QLabel*>("lookInLabel")) lookIn = label->text();
    dialog->reject();
  });
  QCOMPARE(form.StandardDialogs().OpenFile(dir_.path()), std::optional<QString>());
  QCOMPARE(accept, QString("Openen"));
  QVERIFY2(lookIn.contains("Zoeken in"), qPrintable(lookIn));

  const QString opened = Path("dutch-damaged");
  WriteAll(opened, QByteArray("lzw\x1a\x00\xfa\x00\x00", 8));
  Harness h;
  h.Open(opened);
  QVERIFY(h.Run(Path("dutch-damaged.out")));
  QCOMPARE(h.errors.size(), 1);
  QVERIFY2(h.errors[0].startsWith("Fout: beschadigd gecompresseerd bestand '" + opened +
                                  "' (laag 1, LZW): "),
           qPrintable(h.errors[0]));
}

// Typed slowly into the open dialog, a path brings up the name-completion list; once the
// dialog has closed with Enter, no list is left to take the keyboard.
void FormTest::completionClosesWithTheDialog() {
  QDir(dir_.path()).mkpath("voltooien/map");
  const QString chosen = Path("voltooien/map/bestand.txt");
  WriteAll(chosen, "inhoud");
  for (const char* other : {"bestand2.txt", "bestek.txt", "bes.txt"}) {
    WriteAll(Path(QString("voltooien/map/") + other), "x");
  }
  TForm1 form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  bool popupSeen = false;
  QTimer::singleShot(200, &form, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (name == nullptr) return dialog->reject();
    name->setFocus();
    for (const QChar c : chosen) {
      QTest::keyClick(name, c.toLatin1());
      QTest::qWait(80);
    }
    QTest::qWait(1000);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QAbstractItemView*>(w) != nullptr && w->isVisible()) popupSeen = true;
    }
    QTest::keyClick(name, Qt::Key_Return);
    if (dialog->isVisible()) QTest::keyClick(name, Qt::Key_Return);  // Enter taken by the list
  });
  const std::optional<QString> answer = form.StandardDialogs().OpenFile(dir_.path());
  QCOMPARE(answer, std::optional<QString>(chosen));
  QTest::qWait(1500);  // the dialog's folder reads end after it has closed
  QStringList left;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w != &form) left << w->metaObject()->className();
  }
  QCOMPARE(left, QStringList());
  QVERIFY(QApplication::activePopupWidget() == nullptr);
  if (!popupSeen) qWarning("the completion list did not show while typing");
  // The keyboard reaches the window: Ctrl+Q closes it.
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  QTest::keyClick(form.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  QVERIFY(QTest::qWaitFor([&] { return !form.isVisible(); }, 2000));
}

// The bar's text names every stage or layer at work, from the one that holds the run back to
// the last one started; one alone comes with its codec.
void FormTest::stagesAtWorkOnTheBar_data() {
  QTest::addColumn<bool>("decompressing");
  QTest::addColumn<int>("stage");
  QTest::addColumn<int>("last");
  QTest::addColumn<int>("stages");
  QTest::addColumn<bool>("known");
  QTest::addColumn<QString>("format");
  QTest::newRow("one stage") << false << 2 << 2 << 3 << true << "%p% – stap 2 van 3 (LZW)";
  QTest::newRow("three stages") << false << 1 << 3 << 3 << true << "%p% – stappen 1–3 van 3";
  QTest::newRow("two of three") << false << 2 << 3 << 3 << true << "%p% – stappen 2–3 van 3";
  QTest::newRow("layer, count unknown") << true << 1 << 1 << 1 << false << "%p% – laag 1 (LZW)";
  QTest::newRow("layers, count unknown") << true << 1 << 2 << 2 << false << "%p% – lagen 1–2";
  QTest::newRow("layers, count known") << true << 1 << 3 << 3 << true << "%p% – lagen 1–3 van 3";
  QTest::newRow("last layer") << true << 3 << 3 << 3 << true << "%p% – laag 3 van 3 (LZW)";
}

void FormTest::stagesAtWorkOnTheBar() {
  QFETCH(bool, decompressing);
  QFETCH(int, stage);
  QFETCH(int, last);
  QFETCH(int, stages);
  QFETCH(bool, known);
  QFETCH(QString, format);
  dc::RunProgress p;
  p.Decompressing = decompressing;
  p.Stage = stage;
  p.LastStage = last;
  p.Stages = stages;
  p.StagesKnown = known;
  p.Codec = "LZW";
  QCOMPARE(dc::StageFormat(p), format);
}

// The run's tracker tells which stages are at work: from the first not finished to the last one
// started.
void FormTest::trackerNamesStagesAtWork() {
  dc::RunTracker tracker;
  dc::CodecContext contexts[3];
  tracker.Begin(true, 0, false, 1000);
  tracker.AddStage(1, "BAC", contexts[0], 1000);
  QCOMPARE(tracker.Snapshot().Stage, 1);
  QCOMPARE(tracker.Snapshot().LastStage, 1);
  tracker.AddStage(2, "LZW", contexts[1], 1000);
  tracker.AddStage(3, "RLE", contexts[2], 1000);
  QCOMPARE(tracker.Snapshot().Stage, 1);
  QCOMPARE(tracker.Snapshot().LastStage, 3);
  tracker.FinishStage(1);
  QCOMPARE(tracker.Snapshot().Stage, 2);
  QCOMPARE(tracker.Snapshot().LastStage, 3);
  tracker.FinishStage(2);
  tracker.FinishStage(3);
  QCOMPARE(tracker.Snapshot().Stage, 3);
  QCOMPARE(tracker.Snapshot().LastStage, 3);
}

// The window settings and the file types of the tests live in a folder of their own.
int main(int argc, char** argv) {
  QTemporaryDir home;
  const QString mimeDir = home.filePath("data/mime/packages");
  if (!QDir().mkpath(mimeDir) ||
      !QFile::copy(DC_SOURCE_DIR "/gui/datacompressie-mime.xml", mimeDir + "/datacompressie.xml")) {
    qWarning("cannot set up the file type declaration");
  }
  qputenv("XDG_DATA_DIRS", QFile::encodeName(home.filePath("data")));
  qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data-home")));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
  QApplication::setAttribute(Qt::AA_Use96Dpi, true);
  QApplication app(argc, argv);
  if (!dc::InstallWindowLanguage(app)) qWarning("the toolkit's Dutch translation is missing");
  FormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "form_test.moc"
