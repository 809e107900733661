// The main window TForm1: handlers of the menu and the buttons, the keyboard, drag and drop,
// the window operations that the worker and the poller call from their threads, stopping a
// run and closing during one.
#include "gui/gui.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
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

// The progress bar's text during a run: how far the whole run is, and the stage or layer in
// hand with its codec.
QString StageFormat(const RunProgress& p) {
  if (p.Stage <= 0) return QStringLiteral("%p%");
  const QString codec = QString::fromLatin1(p.Codec);
  if (p.Decompressing && !p.StagesKnown) {
    return QStringLiteral("%p% – laag %1 (%2)").arg(p.Stage).arg(codec);
  }
  return QStringLiteral("%p% – %1 %2 van %3 (%4)")
      .arg(p.Decompressing ? QStringLiteral("laag") : QStringLiteral("stap"))
      .arg(p.Stage)
      .arg(p.Stages)
      .arg(codec);
}

// Why the file at `path` cannot be opened for reading.
QString OpenFailureText(const std::filesystem::path& path) {
  platform::ByteStream probe;
  const int error = probe.OpenRead(path) ? 0 : probe.Error();
  return QStringLiteral("cannot open '%1': %2")
      .arg(FromPath(path), QString::fromLocal8Bit(platform::ErrorText(error).c_str()));
}

}  // namespace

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
    if (OpenDialog1 == nullptr) {
      OpenDialog1 = new QFileDialog(this);
      OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
      OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
      OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    }
    if (!folder.isEmpty()) OpenDialog1->setDirectory(folder);
    if (OpenDialog1->exec() != QDialog::Accepted) return std::nullopt;
    return OpenDialog1->selectedFiles().value(0);
  };
  d.SaveFile = [this](const QString& suggested) -> std::optional<QString> {
    if (SaveDialog1 == nullptr) {
      SaveDialog1 = new QFileDialog(this);
      SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
      SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
      SaveDialog1->setFileMode(QFileDialog::AnyFile);
      SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);
    }
    if (!suggested.isEmpty()) {
      const QFileInfo file(suggested);
      SaveDialog1->setDirectory(file.absolutePath());
      SaveDialog1->selectFile(file.fileName());
    }
    if (SaveDialog1->exec() != QDialog::Accepted) return std::nullopt;
    return SaveDialog1->selectedFiles().value(0);
  };
  d.Message = [this](const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
    box.exec();
  };
  d.Error = [this](const QString& text, const QString& caption) {
    QMessageBox::critical(this, caption, text);
  };
  d.Ask = [this](const QString& text, const QString& caption) {
    return QMessageBox::question(this, caption, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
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
  openedText_ =
      openedContainer_
          ? QString::fromLatin1(kContainerText).arg(QString::fromLatin1(SourceFile.SignatureText))
          : QString::fromLatin1(kPlainText);
  SetLabel1(openedText_);
  ui_->Button1->setText(
      QString::fromLatin1(openedContainer_ ? kDecompressCaption : kCompressCaption));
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
  if (ui_->ListBox1->count() == 0 &&
      ui_->Button1->text() != QString::fromLatin1(kDecompressCaption)) {
    SetLabel1(QString::fromLatin1(kChooseFirstText));
    return;
  }
  const std::optional<QString> chosen = dialogs_.SaveFile(SuggestedTarget());
  if (!chosen) return;
  RememberFolderOf(*chosen);
  const std::filesystem::path target = ToPath(*chosen);
  if (const std::string why = CheckTarget(openedPath_, target); !why.empty()) {
    const QString text = QString::fromStdString(why);
    SetLabel1(text);
    dialogs_.Error(text, QString::fromLatin1(kErrorCaption));
    return;
  }
  TargetPath = target;
  chainAtStart_.clear();
  for (int i = 0; i < ui_->ListBox1->count(); ++i) chainAtStart_ << ui_->ListBox1->item(i)->text();
  running_ = true;
  stopRequested_ = false;
  SetRunControlsEnabled(false);
  // Label1 names what the opened file is, not a prompt or a failure from before.
  SetLabel1(openedText_);
  ui_->Button1->setText(QString::fromLatin1(kStopCaption));
  ui_->Button1->setToolTip(QString::fromUtf8(kStopHint));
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
  dialog->open();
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

void TForm1::closeEvent(QCloseEvent* event) {
  if (running_ && !stopRequested_ &&
      !dialogs_.Ask(QString::fromUtf8(kStopQuestion), QString::fromLatin1(kStopCaption))) {
    event->ignore();
    return;
  }
  StopRun();
  event->accept();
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

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!running_ && DraggedFile(event->mimeData())) event->acceptProposedAction();
}

// A dropped file is opened as File > Open would open it.
void TForm1::dropEvent(QDropEvent* event) {
  const std::optional<QString> file = DraggedFile(event->mimeData());
  if (running_ || !file) return;
  event->acceptProposedAction();
  OpenPath(*file);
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

// Label1 grows with its text, a line feed starting a new line, up to the window's right edge
// and the top of Button1: a longer line loses its middle, extra lines are left off, and the
// whole text becomes the tooltip.
void TForm1::SetLabel1(const QString& text) {
  QLabel* label = ui_->Label1;
  const QFontMetrics metrics(label->font());
  const int width = ui_->ListBox1->geometry().right() + 1 - label->x();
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
  if (running_ && !stopRequested_) ui_->ProgressBar1->setFormat(StageFormat(progress));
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
  ui_->Button1->setText(
      QString::fromLatin1(openedContainer_ ? kDecompressCaption : kCompressCaption));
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
  if (lastOutcome_.Status == RunStatus::Done) return;
  // Failed or stopped: the chain as it was when the run started, an empty bar, and the same
  // file ready for another try.
  if (!openedContainer_) {
    ui_->ListBox1->clear();
    for (const QString& entry : chainAtStart_) AddEntry(entry);
  }
  progressPosition_ = 0;
  ShowProgress();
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
  openedContainer_ = container && SourceFile.Kind != ContainerKind::Plain;
  openedText_ =
      openedContainer_
          ? QString::fromLatin1(kContainerText).arg(QString::fromLatin1(SourceFile.SignatureText))
          : QString::fromLatin1(kPlainText);
  if (cancelled) SetLabel1(openedText_);
  ui_->Button1->setText(
      QString::fromLatin1(openedContainer_ ? kDecompressCaption : kCompressCaption));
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
  ops.SetLabel1 = [this](const std::string& text) {
    PostToUi([this, text = QString::fromStdString(text)] { SetLabel1(text); });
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
  ops.ShowMessage = [this, wait](const std::string& text, const std::string& caption) {
    wait(std::function<bool()>(
        [this, text = QString::fromStdString(text), caption = QString::fromStdString(caption)] {
          EndStopButton();
          dialogs_.Message(text, caption);
          return true;
        }));
  };
  ops.ShowError = [this, wait](const std::string& text, const std::string& caption) {
    wait(std::function<bool()>(
        [this, text = QString::fromStdString(text), caption = QString::fromStdString(caption)] {
          EndStopButton();
          dialogs_.Error(text, caption);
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
