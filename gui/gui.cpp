// The main window TForm1: handlers of the menu and the buttons, the window operations that
// the worker and the poller call from their threads, and closing during a run.
#include "gui/gui.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <climits>
#include <cstring>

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
  SetLabel1(ui_->Label1->text());

  connect(ui_->Open1, &QAction::triggered, this, &TForm1::Open1Click);
  connect(ui_->Exit1, &QAction::triggered, this, &QWidget::close);
  connect(ui_->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ui_->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(ui_->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);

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
  d.OpenFile = [this]() -> std::optional<QString> {
    if (OpenDialog1 == nullptr) {
      OpenDialog1 = new QFileDialog(this);
      OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
      OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
      OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    }
    if (OpenDialog1->exec() != QDialog::Accepted) return std::nullopt;
    return OpenDialog1->selectedFiles().value(0);
  };
  d.SaveFile = [this]() -> std::optional<QString> {
    if (SaveDialog1 == nullptr) {
      SaveDialog1 = new QFileDialog(this);
      SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
      SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
      SaveDialog1->setFileMode(QFileDialog::AnyFile);
      SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);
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
  return d;
}

// ---- Handlers ----

void TForm1::Open1Click() {
  if (running_) return;
  const std::optional<QString> chosen = dialogs_.OpenFile();
  if (!chosen) return;
  const std::filesystem::path path = ToPath(*chosen);
  SourceFile.Input.reset();
  const bool container = DetectContainer(SourceFile, path);
  if (!SourceFile.Input) {
    // Nothing to run on: say why and keep Button1 off until a readable file is opened.
    openedPath_.clear();
    SetLabel1(OpenFailureText(path));
    ui_->Button1->setText(QString());
    ui_->Button1->setEnabled(false);
    return;
  }
  openedPath_ = path;
  if (container && SourceFile.Kind != ContainerKind::Plain) {
    SetLabel1(
        QString::fromLatin1(kContainerText).arg(QString::fromLatin1(SourceFile.SignatureText)));
    ui_->Button1->setText(QString::fromLatin1(kDecompressCaption));
  } else {
    SetLabel1(QString::fromLatin1(kPlainText));
    ui_->Button1->setText(QString::fromLatin1(kCompressCaption));
  }
  ui_->Button1->setEnabled(true);
  OldFsize = static_cast<std::uint64_t>(ProgressTotal.load());
}

void TForm1::Button1Click() {
  if (running_ || !SourceFile.Input) return;
  if (ui_->ListBox1->count() == 0 &&
      ui_->Button1->text() != QString::fromLatin1(kDecompressCaption)) {
    SetLabel1(QString::fromLatin1(kChooseFirstText));
    return;
  }
  const std::optional<QString> chosen = dialogs_.SaveFile();
  if (!chosen) return;
  const std::filesystem::path target = ToPath(*chosen);
  if (const std::string why = CheckTarget(openedPath_, target); !why.empty()) {
    const QString text = QString::fromStdString(why);
    SetLabel1(text);
    dialogs_.Error(text, QString::fromLatin1(kErrorCaption));
    return;
  }
  TargetPath = target;
  ui_->Button1->setEnabled(false);
  running_ = true;
  SetRunControlsEnabled(false);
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

void TForm1::closeEvent(QCloseEvent* event) {
  StopRun();
  event->accept();
}

// ---- Window state ----

void TForm1::SetLabel1(const QString& text) {
  ui_->Label1->setText(text);
  ui_->Label1->adjustSize();
  FitToControls();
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

void TForm1::SetRunControlsEnabled(bool on) {
  ui_->Open1->setEnabled(on);
  ui_->Button2->setEnabled(on);
  ui_->Button3->setEnabled(on);
}

void TForm1::RunEnded() {
  if (!running_) return;  // closing the window ended this run already
  worker_.Join();
  lastOutcome_ = workerOutcome_;
  running_ = false;
  SetRunControlsEnabled(true);
}

// Cancels a run in progress and waits for its end. Calls of the worker that wait for the UI
// thread return at once from here on, so the worker cannot block on the UI thread while the
// UI thread waits for it.
void TForm1::StopRun() {
  if (!worker_.Running()) return;
  {
    std::lock_guard lock(callMutex_);
    closing_ = true;
  }
  callDone_.notify_all();
  platform::RequestCancel();
  worker_.Join();
  platform::ClearCancel();
  {
    std::lock_guard lock(callMutex_);
    closing_ = false;
  }
  if (running_) {
    running_ = false;
    lastOutcome_ = workerOutcome_;
    SetRunControlsEnabled(true);
  }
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
  ops.DeleteFirstEntry = [this] { PostToUi([this] { delete ui_->ListBox1->takeItem(0); }); };
  ops.SetButton1Enabled = [this](bool on) {
    PostToUi([this, on] { ui_->Button1->setEnabled(on); });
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
          dialogs_.Message(text, caption);
          return true;
        }));
  };
  ops.ShowError = [this, wait](const std::string& text, const std::string& caption) {
    wait(std::function<bool()>(
        [this, text = QString::fromStdString(text), caption = QString::fromStdString(caption)] {
          dialogs_.Error(text, caption);
          return true;
        }));
  };
  return ops;
}

}  // namespace dc
