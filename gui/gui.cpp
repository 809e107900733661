// The main window TForm1: handlers of the menu and the buttons, the keyboard, drag and drop,
// the window operations that the worker and the poller call from their threads, stopping a
// run and closing during one.
#include "gui/gui.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <cstring>

#include "gui/analysis_dialog.h"
#include "gui/messages.h"
#include "pipeline/container.h"
#include "platform/files.h"
#include "platform/yield.h"
#include "ui_gui.h"

namespace dc {

namespace {

// Height of one entry of the chain list, in pixels.
constexpr int kListItemHeight = 13;

std::filesystem::path ToPath(const QString& text) {
  return std::filesystem::path(QFile::encodeName(text).toStdString());
}

QString FromPath(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// The folder where the user last opened or saved a file, kept between sessions.
constexpr const char* kLastFolderKey = "LastFolder";

QSettings WindowSettings() {
  return QSettings(QStringLiteral("datacompressie"), QStringLiteral("datacompressie"));
}

QString LastFolder() {
  const QString folder = WindowSettings().value(QLatin1String(kLastFolderKey)).toString();
  return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void RememberFolderOf(const QString& file) {
  WindowSettings().setValue(QLatin1String(kLastFolderKey), QFileInfo(file).absolutePath());
}

// The one local file that a drag carries; nothing for several files or anything else.
std::optional<QString> DraggedFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return std::nullopt;
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return std::nullopt;
  return urls.first().toLocalFile();
}

// The file of a drag that the window takes as it moves or drops: one local file that is not a
// folder, offered for copying, while no run goes. Accepts the event as a copy, or ignores it.
std::optional<QString> TakeDrop(QDropEvent* event, bool running) {
  const std::optional<QString> file = DraggedFile(event->mimeData());
  if (running || !file || QFileInfo(*file).isDir() ||
      !(event->possibleActions() & Qt::CopyAction)) {
    event->ignore();
    return std::nullopt;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  return file;
}

// The tag of a container as Label1 shows it: its letters, without the control bytes that end
// it.
QString TagLetters(const char* tag) {
  QString letters;
  for (const char* c = tag; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte != 0x7f) letters += QLatin1Char(*c);
  }
  return letters;
}

// Hides the name-completion list of a file dialog that has closed: the list is a window of its
// own, and the completion may put it up again when the dialog's folder has been read.
void CloseCompletion(QFileDialog& dialog) {
  for (QCompleter* completer : dialog.findChildren<QCompleter*>()) {
    if (completer->popup() != nullptr) completer->popup()->hide();
  }
}

// Runs a file dialog made for this one question, and removes it with its completion list.
std::optional<QString> AskFile(std::unique_ptr<QFileDialog> dialog) {
  QObject::connect(dialog.get(), &QDialog::finished, dialog.get(),
                   [d = dialog.get()] { CloseCompletion(*d); });
  const bool chosen = dialog->exec() == QDialog::Accepted;
  CloseCompletion(*dialog);
  if (!chosen) return std::nullopt;
  return dialog->selectedFiles().value(0);
}

// Why the file at `path` cannot be opened for reading.
QString OpenFailureText(const std::filesystem::path& path) {
  platform::ByteStream probe;
  const int error = probe.OpenRead(path) ? 0 : probe.Error();
  return WindowMessage(
      QStringLiteral("cannot open '%1': %2")
          .arg(FromPath(path), QString::fromLocal8Bit(platform::ErrorText(error).c_str())));
}

// Room between Label1's text and the window's right edge.
constexpr int kLabelMargin = 8;

// The first line of the version box.
constexpr const char* kProgramName = "datacompressie";
#ifndef DC_VERSION
#define DC_VERSION "?"
#endif

// The sizes of the result box's text, "OldFsize=%i , NewFsize=%i , ...".
std::optional<std::pair<std::uint64_t, std::uint64_t>> ResultSizes(const QString& text) {
  static const QRegularExpression sizes(QStringLiteral(R"(OldFsize=(\d+) , NewFsize=(\d+))"));
  const QRegularExpressionMatch m = sizes.match(text);
  if (!m.hasMatch()) return std::nullopt;
  return std::pair{m.captured(1).toULongLong(), m.captured(2).toULongLong()};
}

}  // namespace

QString WindowText(const char* text) {
  return QCoreApplication::translate("TForm1", text);
}

// The progress bar's text during a run: how far the whole run is, and the stage or layer in
// hand with its codec. Stages and layers run side by side: when several are at work, the bar
// names them all, from the one that holds the run back to the last one started.
QString StageFormat(const RunProgress& p) {
  if (p.Stage <= 0) return QStringLiteral("%p%");
  const QString codec = QString::fromLatin1(p.Codec);
  const int last = std::max(p.LastStage, p.Stage);
  const bool known = !p.Decompressing || p.StagesKnown;
  QString text;
  if (last > p.Stage) {
    text = p.Decompressing ? (known ? WindowText(QT_TRANSLATE_NOOP("TForm1", "lagen %1–%2 van %3"))
                                    : WindowText(QT_TRANSLATE_NOOP("TForm1", "lagen %1–%2")))
                           : WindowText(QT_TRANSLATE_NOOP("TForm1", "stappen %1–%2 van %3"));
    text = text.arg(p.Stage).arg(last);
  } else {
    text = p.Decompressing ? (known ? WindowText(QT_TRANSLATE_NOOP("TForm1", "laag %1 van %2"))
                                    : WindowText(QT_TRANSLATE_NOOP("TForm1", "laag %1")))
                           : WindowText(QT_TRANSLATE_NOOP("TForm1", "stap %1 van %2"));
    text = text.arg(p.Stage);
  }
  if (known) text = text.arg(p.Stages);
  if (last == p.Stage) text += QStringLiteral(" (%1)").arg(codec);
  return QStringLiteral("%p% – ") + text;
}

BarRange MapProgress(std::int64_t max, std::int64_t position) {
  if (max <= 0) return {1, position >= max ? 1 : 0};
  int shift = 0;
  while ((max >> shift) > INT_MAX) ++shift;
  const std::int64_t clamped = position < 0 ? 0 : (position > max ? max : position);
  return {static_cast<int>(max >> shift), static_cast<int>(clamped >> shift)};
}

// One call waiting for the UI thread: the result, whether it ran, and whether the caller gave
// up waiting (the window is closing), in which case the call must not run any more.
template <typename R>
struct CallState {
  std::optional<R> Result;
  bool Abandoned = false;
};

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui_(std::make_unique<Ui::TForm1>()) {
  ui_->setupUi(this);
  // The layout's sizes were made for a narrow 8 point sans serif; the platform's sans serif
  // at 8 point, semi-condensed, has about its widths.
  QFont narrow = font();
  narrow.setStretch(QFont::SemiCondensed);
  setFont(narrow);
  move(0, 0);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  caption_ = windowTitle();
  SetLabel1(ui_->Label1->text());
  setAcceptDrops(true);

  connect(ui_->Open1, &QAction::triggered, this, &TForm1::Open1Click);
  connect(ui_->Exit1, &QAction::triggered, this, &QWidget::close);
  connect(ui_->Analyse1, &QAction::triggered, this, &TForm1::Analyse1Click);
  connect(ui_->About1, &QAction::triggered, this, &TForm1::About1Click);
  setWindowIcon(QIcon(QStringLiteral(":/icons/datacompressie.svg")));
  connect(ui_->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ui_->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(ui_->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);

  // Keyboard: Escape stops a run, F10 opens the menu, Delete removes the selected entry of
  // the chain and Enter presses the button that has the focus.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
          &TForm1::RequestStop);
  connect(new QShortcut(QKeySequence(Qt::Key_F10), this), &QShortcut::activated, this,
          [this] { ui_->MainMenu1->setActiveAction(ui_->File1->menuAction()); });
  connect(new QShortcut(QKeySequence::Delete, ui_->ListBox1, nullptr, nullptr, Qt::WidgetShortcut),
          &QShortcut::activated, this, &TForm1::Button3Click);
  for (QPushButton* button : {ui_->Button1, ui_->Button2, ui_->Button3}) {
    button->installEventFilter(this);
  }

  dialogs_ = StandardDialogs();
  operations_ = MakeOperations();
}

TForm1::~TForm1() {
  StopRun();
}

void TForm1::SetDialogs(FormDialogs dialogs) {
  dialogs_ = std::move(dialogs);
}

FormDialogs TForm1::StandardDialogs() {
  FormDialogs d;
  d.OpenFile = [this](const QString& folder) -> std::optional<QString> {
    auto dialog = std::make_unique<QFileDialog>(this);
    dialog->setObjectName(QStringLiteral("OpenDialog1"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (!folder.isEmpty()) dialog->setDirectory(folder);
    return AskFile(std::move(dialog));
  };
  d.SaveFile = [this](const QString& suggested) -> std::optional<QString> {
    auto dialog = std::make_unique<QFileDialog>(this);
    dialog->setObjectName(QStringLiteral("SaveDialog1"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The window asks itself before it replaces a file, whichever way the name was chosen.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    if (!suggested.isEmpty()) {
      const QFileInfo file(suggested);
      dialog->setDirectory(file.absolutePath());
      dialog->selectFile(file.fileName());
    }
    return AskFile(std::move(dialog));
  };
  d.Message = [this](const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
    box.exec();
  };
  d.Error = [this](const QString& text, const QString& caption) {
    QMessageBox::critical(this, caption, text);
  };
  d.Ask = [this](const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    question_ = &box;
    const int answer = box.exec();
    question_ = nullptr;
    return answer == QMessageBox::Yes;
  };
  d.CloseQuestion = [this] {
    if (question_ != nullptr) question_->done(QMessageBox::No);
  };
  return d;
}

void TForm1::OpenCommandLine(const QStringList& arguments) {
  if (arguments.size() >= 2 && !arguments[1].isEmpty()) OpenPath(arguments[1]);
}

// ---- Handlers ----

void TForm1::Open1Click() {
  if (running_) return;
  const std::optional<QString> chosen = dialogs_.OpenFile(LastFolder());
  if (!chosen) return;
  OpenPath(*chosen);
}

void TForm1::OpenPath(const QString& chosen) {
  if (running_) return;
  const std::filesystem::path path = ToPath(chosen);
  SourceFile.Input.reset();
  const bool container = DetectContainer(SourceFile, path);
  if (!SourceFile.Input) {
    // Nothing to run on: say why and keep Button1 off until a readable file is opened.
    openedPath_.clear();
    ui_->Analyse1->setEnabled(false);
    SetLabel1(OpenFailureText(path));
    ui_->Button1->setText(QString());
    ui_->Button1->setEnabled(false);
    ShowOpenedName();
    return;
  }
  openedPath_ = path;
  ui_->Analyse1->setEnabled(true);
  openedContainer_ = container && SourceFile.Kind != ContainerKind::Plain;
  openedLayers_ = 0;
  openedText_ = OpenedText();
  SetLabel1(openedText_);
  ui_->ProgressBar1->setTextVisible(false);  // a stopped run's word belongs to that run
  ui_->Button1->setText(WindowText(openedContainer_ ? kDecompressCaption : kCompressCaption));
  ui_->Button1->setEnabled(true);
  OldFsize = static_cast<std::uint64_t>(ProgressTotal.load());
  ShowOpenedName();
  RememberFolderOf(chosen);
}

void TForm1::Button1Click() {
  if (running_) {
    RequestStop();
    return;
  }
  if (!SourceFile.Input) return;
  if (ui_->ListBox1->count() == 0 && ui_->Button1->text() != WindowText(kDecompressCaption)) {
    SetLabel1(WindowText(kChooseFirstText));
    return;
  }
  // The save dialog, again after a No to replacing the file chosen in it.
  std::filesystem::path target;
  QString suggested = SuggestedTarget();
  for (;;) {
    const std::optional<QString> chosen = dialogs_.SaveFile(suggested);
    if (!chosen) return;
    RememberFolderOf(*chosen);
    target = ToPath(*chosen);
    if (const std::string why = CheckTarget(openedPath_, target); !why.empty()) {
      const QString text = WindowMessage(why);
      SetLabel1(text);
      dialogs_.Error(text, WindowText(kErrorCaption));
      return;
    }
    // A file there (or a link to one, or a link that leads nowhere) would be replaced.
    std::error_code error;
    const auto kind = std::filesystem::symlink_status(target, error).type();
    const bool replaces = kind == std::filesystem::file_type::regular ||
                          (kind == std::filesystem::file_type::symlink &&
                           (std::filesystem::is_regular_file(target, error) ||
                            !std::filesystem::exists(target, error)));
    if (!replaces || dialogs_.Ask(WindowText(kOverwriteQuestion), QFileInfo(*chosen).fileName())) {
      break;
    }
    suggested = *chosen;
  }
  TargetPath = target;
  chainAtStart_.clear();
  for (int i = 0; i < ui_->ListBox1->count(); ++i) chainAtStart_ << ui_->ListBox1->item(i)->text();
  running_ = true;
  stopRequested_ = false;
  SetRunControlsEnabled(false);
  // Label1 names what the opened file is, not a prompt or a failure from before.
  SetLabel1(openedText_);
  ui_->Button1->setText(WindowText(kStopCaption));
  ui_->Button1->setToolTip(WindowText(kStopHint));
  ui_->Button1->setEnabled(true);
  progressPosition_ = 0;
  ShowProgress();
  ui_->ProgressBar1->setFormat(QStringLiteral("%p%"));
  ui_->ProgressBar1->setTextVisible(true);
  worker_.Join();  // the thread of the previous run, which has ended
  platform::ClearCancel();
  lastOutcome_ = RunOutcome{};
  worker_.Start([this] {
    workerOutcome_ = PipelineWorker(operations_);
    PostToUi([this] { RunEnded(); });
  });
}

void TForm1::Button2Click() {
  if (running_) return;
  const QString text = ui_->ComboBox1->currentText();
  if (text.isEmpty()) return;
  AddEntry(text);
  ui_->ListBox1->scrollToItem(ui_->ListBox1->item(ui_->ListBox1->count() - 1));
}

void TForm1::AddEntry(const QString& text) {
  auto* item = new QListWidgetItem(text);
  item->setSizeHint(QSize(item->sizeHint().width(), kListItemHeight));
  ui_->ListBox1->addItem(item);
}

void TForm1::Button3Click() {
  if (running_) return;
  const QList<QListWidgetItem*> selected = ui_->ListBox1->selectedItems();
  if (selected.isEmpty()) return;
  delete ui_->ListBox1->takeItem(ui_->ListBox1->row(selected.first()));
}

// File > Analyse: the opened file's codecs and chains, or a container's layers, in a dialog of
// their own.
void TForm1::Analyse1Click() {
  if (running_ || openedPath_.empty()) return;
  QStringList chooser;
  for (int i = 0; i < ui_->ComboBox1->count(); ++i) chooser << ui_->ComboBox1->itemText(i);
  auto* dialog = new AnalysisDialog(
      openedPath_, chooser, [this](const QStringList& entries) { SetChainEntries(entries); }, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const std::filesystem::path analysed = openedPath_;
  connect(dialog, &AnalysisDialog::LayersListed, this, [this, analysed](int layers) {
    if (!running_ && openedContainer_ && openedPath_ == analysed) SetOpenedLayers(layers);
  });
  dialog->open();
}

// Help > Over: the program's name and version.
void TForm1::About1Click() {
  dialogs_.Message(
      WindowText(QT_TRANSLATE_NOOP("TForm1",
                                   "%1 %2\n\nEen bestandscompressor met zeven eigen codecs "
                                   "(RLE, LZW, HUF, VBC, FTT, SW en BAC), die na elkaar in "
                                   "een keten werken."))
          .arg(QString::fromLatin1(kProgramName), QStringLiteral(DC_VERSION)),
      WindowText(QT_TRANSLATE_NOOP("TForm1", "Over %1")).arg(QString::fromLatin1(kProgramName)));
}

// Label1's text for the opened file: plain, or a container with its tag's letters and, once
// known, the number of its layers.
QString TForm1::OpenedText() const {
  if (!openedContainer_) return WindowText(kPlainText);
  QString text = WindowText(kContainerText).arg(TagLetters(SourceFile.SignatureText));
  if (openedLayers_ == 1) {
    text += WindowText(QT_TRANSLATE_NOOP("TForm1", " (1 laag)"));
  } else if (openedLayers_ > 1) {
    text += WindowText(QT_TRANSLATE_NOOP("TForm1", " (%1 lagen)")).arg(openedLayers_);
  }
  return text;
}

void TForm1::SetOpenedLayers(int layers) {
  if (layers <= 0 || layers == openedLayers_) return;
  openedLayers_ = layers;
  const bool shown = ui_->Label1->text() == openedText_ || ui_->Label1->toolTip() == openedText_;
  openedText_ = OpenedText();
  if (shown) SetLabel1(openedText_);
}

void TForm1::SetChainEntries(const QStringList& entries) {
  if (running_) return;
  ui_->ListBox1->clear();
  for (const QString& text : entries) {
    auto* item = new QListWidgetItem(text);
    item->setSizeHint(QSize(item->sizeHint().width(), kListItemHeight));
    ui_->ListBox1->addItem(item);
  }
}

// Closing during a run asks first. When the run ends while the question is open, the question
// goes (the run it asked about is over) and the window closes, as the user asked.
void TForm1::closeEvent(QCloseEvent* event) {
  if (running_ && !stopRequested_ && !askingToClose_) {
    askingToClose_ = true;
    closeQuestionDropped_ = false;
    const bool stop = dialogs_.Ask(WindowText(kStopQuestion), WindowText(kStopCaption));
    askingToClose_ = false;
    if (!stop && !closeQuestionDropped_) {
      event->ignore();
      return;
    }
  } else if (askingToClose_) {
    event->ignore();
    return;
  }
  StopRun();
  event->accept();
}

// The run has ended: a close question that is still open has nothing left to ask.
void TForm1::WithdrawQuestion() {
  if (!askingToClose_ || closeQuestionDropped_) return;
  closeQuestionDropped_ = true;
  if (dialogs_.CloseQuestion) dialogs_.CloseQuestion();
}

// Before the window is first shown it gets its final size and its position as that of the
// frame, so that the window manager puts the frame, title bar included, at that point (a
// position given for the client area would leave the title bar above it).
void TForm1::setVisible(bool visible) {
  if (visible && !testAttribute(Qt::WA_WState_Created)) {
    layout()->activate();
    adjustSize();
    const QPoint at = pos();
    create();
    windowHandle()->setFramePosition(at);
    windowHandle()->installEventFilter(this);
  }
  QMainWindow::setVisible(visible);
}

// Moves the window so that its whole frame lies on its screen's free area, where it fits.
void TForm1::KeepFrameOnScreen() {
  const QScreen* where = screen();
  if (placed_ || where == nullptr || !isVisible() || !windowHandle()->isExposed()) return;
  const QRect room = where->availableGeometry();
  const QRect frame = frameGeometry();
  if (frame != geometry()) {
    placed_ = true;  // the frame is known: this is the last look
    windowHandle()->removeEventFilter(this);
  }
  QPoint to = frame.topLeft();
  if (frame.right() > room.right()) to.rx() -= frame.right() - room.right();
  if (frame.bottom() > room.bottom()) to.ry() -= frame.bottom() - room.bottom();
  to.setX(std::max(to.x(), room.left()));
  to.setY(std::max(to.y(), room.top()));
  if (to != frame.topLeft()) move(to);
}

// A drag of one file is taken as a copy: the window only reads the file, so the source must
// not delete it as after a move. A folder, several files or something that is not a local
// file are refused as the drag enters, with the reason in Label1; the opened file stays open.
void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  event->ignore();
  const QMimeData* dragged = event->mimeData();
  if (running_ || dragged == nullptr || !dragged->hasUrls()) return;
  const QList<QUrl> urls = dragged->urls();
  QString refusal;
  if (urls.size() > 1) {
    refusal = WindowText(QT_TRANSLATE_NOOP("TForm1", "Sleep één bestand tegelijk"));
  } else if (urls.isEmpty() || !urls.first().isLocalFile()) {
    refusal = WindowText(QT_TRANSLATE_NOOP("TForm1", "Alleen een lokaal bestand wordt geopend"));
  } else if (QFileInfo(urls.first().toLocalFile()).isDir()) {
    refusal = WindowText(QT_TRANSLATE_NOOP("TForm1", "'%1' is een map:\nsleep één bestand"))
                  .arg(QFileInfo(urls.first().toLocalFile()).fileName());
  }
  if (!refusal.isEmpty()) {
    SetLabel1(refusal);
    return;
  }
  if (!(event->possibleActions() & Qt::CopyAction)) return;
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  TakeDrop(event, running_);
}

// A dropped file is opened as File > Open would open it.
void TForm1::dropEvent(QDropEvent* event) {
  if (const std::optional<QString> file = TakeDrop(event, running_)) OpenPath(*file);
}

// Enter and Return press the button that has the focus, as the space bar does.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Until the window manager has told the frame's size, look again whenever the window shows,
  // moves or gets the focus; a window manager that ignored the position is corrected here.
  if (!placed_ && watched == static_cast<QObject*>(windowHandle()) &&
      (event->type() == QEvent::Expose || event->type() == QEvent::Move ||
       event->type() == QEvent::FocusIn)) {
    QTimer::singleShot(0, this, &TForm1::KeepFrameOnScreen);
  }
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button != nullptr && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (button->isEnabled()) button->click();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// ---- Window state ----

// Label1 grows with its text, a line feed starting a new line, up to a margin before the
// window's right edge and the top of Button1: a longer line loses its middle, extra lines are left
// off, and the whole text becomes the tooltip.
void TForm1::SetLabel1(const QString& text) {
  QLabel* label = ui_->Label1;
  const QFontMetrics metrics(label->font());
  const int width = ui_->ListBox1->geometry().right() + 1 - kLabelMargin - label->x();
  const int lines = std::max(1, ui_->Button1->y() / metrics.lineSpacing());
  QStringList shown = text.split(QLatin1Char('\n'));
  bool shortened = false;
  if (shown.size() > lines) {
    shown = shown.mid(0, lines);
    shown.last() += QStringLiteral(" …");
    shortened = true;
  }
  for (QString& line : shown) {
    const QString fitted = metrics.elidedText(line, Qt::ElideMiddle, width);
    shortened = shortened || fitted != line;
    line = fitted;
  }
  label->setText(shown.join(QLatin1Char('\n')));
  label->setToolTip(shortened ? text : QString());
  label->adjustSize();
  FitToControls();
}

// The opened file's name after the window's caption.
void TForm1::ShowOpenedName() {
  setWindowTitle(openedPath_.empty() ? caption_
                                     : caption_ + QStringLiteral("- ") +
                                           QFileInfo(FromPath(openedPath_)).fileName());
}

// The save dialog's suggestion, next to the opened file and never the file itself: NAME.dc for
// a compression; for a decompression NAME without ".dc", or NAME.out when it has no ".dc".
QString TForm1::SuggestedTarget() const {
  if (openedPath_.empty()) return QString();
  const QFileInfo opened(FromPath(openedPath_));
  QString name = opened.fileName();
  const QString extension = QStringLiteral(".dc");
  if (!openedContainer_) {
    name += extension;
  } else if (name.size() > extension.size() && name.endsWith(extension, Qt::CaseInsensitive)) {
    name.chop(extension.size());
  } else {
    name += QStringLiteral(".out");
  }
  return QDir(opened.absolutePath()).filePath(name);
}

// The window takes the size of its controls: the client area reaches to the right and bottom
// edges of the furthest control.
void TForm1::FitToControls() {
  const QRect used = ui_->ClientArea->childrenRect();
  ui_->ClientArea->setFixedSize(used.x() + used.width(), used.y() + used.height());
}

void TForm1::ShowProgress() {
  const BarRange range = MapProgress(progressMax_, progressPosition_);
  ui_->ProgressBar1->setRange(0, range.Maximum);
  ui_->ProgressBar1->setValue(range.Value);
}

void TForm1::ShowStage(const RunProgress& progress) {
  if (!running_ || stopRequested_) return;
  ui_->ProgressBar1->setFormat(StageFormat(progress));
  if (progress.Decompressing && progress.StagesKnown) SetOpenedLayers(progress.Stages);
}

void TForm1::SetRunControlsEnabled(bool on) {
  ui_->Open1->setEnabled(on);
  ui_->Button2->setEnabled(on);
  ui_->Button3->setEnabled(on);
}

// Button1 or Escape during a run: the codec in hand stops at its next yield and the worker
// cleans up; RunEnded follows when it has.
void TForm1::RequestStop() {
  if (!running_ || stopRequested_) return;
  stopRequested_ = true;
  platform::RequestCancel();
  ui_->Button1->setEnabled(false);
}

// The run has nothing left to stop (its result or failure is about to be shown): Button1 goes
// back to its caption for the opened file, disabled until the run has ended.
void TForm1::EndStopButton() {
  ui_->Button1->setText(WindowText(openedContainer_ ? kDecompressCaption : kCompressCaption));
  ui_->Button1->setToolTip(QString());
  ui_->Button1->setEnabled(false);
  ui_->ProgressBar1->setFormat(QStringLiteral("%p%"));
}

void TForm1::RunEnded() {
  if (!running_) return;
  worker_.Join();
  platform::ClearCancel();
  lastOutcome_ = workerOutcome_;
  running_ = false;
  stopRequested_ = false;
  EndStopButton();
  SetRunControlsEnabled(true);
  ui_->ProgressBar1->setTextVisible(false);
  WithdrawQuestion();
  if (lastOutcome_.Status == RunStatus::Done) return;
  // Failed or stopped: the chain as it was when the run started, and the same file ready for
  // another try. A failure empties the bar; a stop leaves it where the run was, saying so.
  if (!openedContainer_) {
    ui_->ListBox1->clear();
    for (const QString& entry : chainAtStart_) AddEntry(entry);
  }
  if (lastOutcome_.Status == RunStatus::Cancelled) {
    ui_->ProgressBar1->setFormat(WindowText(kStoppedText));
    ui_->ProgressBar1->setTextVisible(true);
  } else {
    progressPosition_ = 0;
    ShowProgress();
  }
  ReopenAfterRun(lastOutcome_.Status == RunStatus::Cancelled);
}

// The run closed the opened file; open it again as it is now. Label1 keeps the failure it
// shows; after a stop it names the file again.
void TForm1::ReopenAfterRun(bool cancelled) {
  if (openedPath_.empty()) return;
  SourceFile.Input.reset();
  const bool container = DetectContainer(SourceFile, openedPath_);
  if (!SourceFile.Input) {
    if (cancelled) SetLabel1(OpenFailureText(openedPath_));
    openedPath_.clear();
    ui_->Button1->setText(QString());
    ui_->Button1->setEnabled(false);
    ShowOpenedName();
    return;
  }
  const bool wasContainer = openedContainer_;
  openedContainer_ = container && SourceFile.Kind != ContainerKind::Plain;
  if (openedContainer_ != wasContainer) openedLayers_ = 0;
  openedText_ = OpenedText();
  if (cancelled) SetLabel1(openedText_);
  ui_->Button1->setText(WindowText(openedContainer_ ? kDecompressCaption : kCompressCaption));
  ui_->Button1->setEnabled(true);
  OldFsize = static_cast<std::uint64_t>(ProgressTotal.load());
}

// Cancels a run in progress and waits for its end. Calls of the worker that wait for the UI
// thread return at once from here on, so the worker cannot block on the UI thread while the
// UI thread waits for it. What the worker posted before it ended, RunEnded last, runs here.
void TForm1::StopRun() {
  if (!worker_.Running()) return;
  {
    std::lock_guard lock(callMutex_);
    closing_ = true;
  }
  callDone_.notify_all();
  platform::RequestCancel();
  worker_.Join();
  {
    std::lock_guard lock(callMutex_);
    closing_ = false;
  }
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  RunEnded();
  platform::ClearCancel();
}

// ---- Calls from the worker and the poller ----

void TForm1::PostToUi(std::function<void()> body) {
  QMetaObject::invokeMethod(this, std::move(body), Qt::QueuedConnection);
}

namespace {

// Runs `body` on the UI thread of `form` and waits for its result; nothing when the window is
// closing. A body that the closing overtook before it ran is dropped.
template <typename R>
std::optional<R> WaitForUi(QObject* form, std::mutex& mutex, std::condition_variable& done,
                           const bool& closing, std::function<R()> body) {
  if (QThread::currentThread() == form->thread()) return body();
  auto state = std::make_shared<CallState<R>>();
  {
    std::lock_guard lock(mutex);
    if (closing) return std::nullopt;
  }
  QMetaObject::invokeMethod(
      form,
      [state, &mutex, &done, body = std::move(body)] {
        {
          std::lock_guard lock(mutex);
          if (state->Abandoned) return;
        }
        R result = body();
        {
          std::lock_guard lock(mutex);
          state->Result = std::move(result);
        }
        done.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return state->Result.has_value() || closing; });
  if (!state->Result) state->Abandoned = true;
  return state->Result;
}

}  // namespace

WindowOperations TForm1::MakeOperations() {
  auto wait = [this]<typename R>(std::function<R()> body) {
    return WaitForUi<R>(this, callMutex_, callDone_, closing_, std::move(body));
  };
  WindowOperations ops;
  ops.ListCount = [this, wait] {
    const auto count = wait(std::function<int()>([this] { return ui_->ListBox1->count(); }));
    if (!count) throw platform::Cancelled{};
    return *count;
  };
  ops.FirstEntryDigit = [this, wait] {
    const auto digit = wait(std::function<char()>([this] {
      const QListWidgetItem* first = ui_->ListBox1->item(0);
      return first == nullptr || first->text().isEmpty() ? '\0' : first->text()[0].toLatin1();
    }));
    if (!digit) throw platform::Cancelled{};
    return *digit;
  };
  ops.EntryDigit = [this, wait](int i) {
    const auto digit = wait(std::function<char()>([this, i] {
      const QListWidgetItem* item = ui_->ListBox1->item(i);
      return item == nullptr || item->text().isEmpty() ? '\0' : item->text()[0].toLatin1();
    }));
    if (!digit) throw platform::Cancelled{};
    return *digit;
  };
  ops.DeleteFirstEntry = [this] { PostToUi([this] { delete ui_->ListBox1->takeItem(0); }); };
  // During a run Button1 is the stop button; the run's own calls leave it alone.
  ops.SetButton1Enabled = [this](bool on) {
    PostToUi([this, on] {
      if (!running_) ui_->Button1->setEnabled(on);
    });
  };
  // The run's texts are written for the command line; the window shows them in its language.
  ops.SetLabel1 = [this](const std::string& text) {
    PostToUi([this, text = QString::fromStdString(text)] {
      SetLabel1(text == QLatin1String(kDoneText) ? WindowText(kDoneText) : WindowMessage(text));
    });
  };
  ops.SetProgressMax = [this](std::int64_t value) {
    progressMaxMirror_.store(value);
    PostToUi([this, value] {
      progressMax_ = value;
      ShowProgress();
    });
  };
  ops.SetProgressPosition = [this](std::int64_t value) {
    PostToUi([this, value] {
      progressPosition_ = value;
      ShowProgress();
    });
  };
  ops.ProgressMax = [this, wait] {
    const auto max = wait(std::function<std::int64_t()>([this] { return progressMax_; }));
    return max ? *max : progressMaxMirror_.load();
  };
  ops.ShowMessage = [this, wait](const std::string& text, const std::string&) {
    wait(std::function<bool()>([this, text = QString::fromStdString(text)] {
      EndStopButton();
      WithdrawQuestion();
      // The result box, with a warning when a compression made the file larger.
      QString shown = text;
      const auto sizes = ResultSizes(text);
      if (!openedContainer_ && sizes && sizes->second > sizes->first) {
        shown +=
            QStringLiteral("\n\n") +
            WindowText(QT_TRANSLATE_NOOP("TForm1",
                                         "Let op: het resultaat is groter dan het oorspronkelijke "
                                         "bestand."));
      }
      dialogs_.Message(shown, WindowText(kResultCaption));
      return true;
    }));
  };
  ops.ShowError = [this, wait](const std::string& text, const std::string&) {
    wait(std::function<bool()>([this, text = QString::fromStdString(text)] {
      EndStopButton();
      WithdrawQuestion();
      dialogs_.Error(WindowMessage(text), WindowText(kErrorCaption));
      return true;
    }));
  };
  ops.AskQuestion = [this, wait](const std::string& text, const std::string& caption) {
    const auto yes = wait(std::function<bool()>(
        [this, text = QString::fromStdString(text), caption = QString::fromStdString(caption)] {
          return dialogs_.Ask(text, caption);
        }));
    return yes && *yes;
  };
  ops.ShowProgress = [this](const RunProgress& progress) {
    PostToUi([this, progress] { ShowStage(progress); });
  };
  return ops;
}

}  // namespace dc
