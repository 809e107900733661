// The main window TForm1: opening a file, the chain of codecs, the run and its progress.
//
// The window keeps the user's choices (the opened file in SourceFile, the chain in ListBox1,
// TargetPath) and starts PipelineWorker on a thread of its own. The worker and its progress
// poller reach the controls only through Operations(), whose every call takes effect on the
// UI thread: changes are posted, reads and the result box wait for the UI thread.
//
// During a run Button1 is the stop button (Escape does the same); a run that fails or is
// stopped gives the chain back as it was and leaves the same file ready for another try.
#pragma once

#include <QCoreApplication>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "pipeline/worker.h"
#include "platform/thread.h"

class QMessageBox;

namespace Ui {
class TForm1;
}

namespace dc {

// The dialogs the window shows. StandardDialogs() gives the toolkit's; tests put their own
// choices in their place.
struct FormDialogs {
  // OpenDialog1 / SaveDialog1: the chosen path, or nothing when the user cancelled.
  // OpenFile starts in `folder` (empty: the dialog's own choice); SaveFile starts in the
  // folder of `suggested` with its name filled in.
  std::function<std::optional<QString>(const QString& folder)> OpenFile;
  std::function<std::optional<QString>(const QString& suggested)> SaveFile;
  // Modal boxes with one OK button; they return when the user has dismissed them.
  std::function<void(const QString& text, const QString& caption)> Message;
  std::function<void(const QString& text, const QString& caption)> Error;
  // A question with Yes and No, No being the default; true for Yes.
  std::function<bool(const QString& text, const QString& caption)> Ask;
  // Closes the question that Ask shows, if one is open: Ask then returns false.
  std::function<void()> CloseQuestion;
};

// Status texts and captions of the window, in the window's language: each is looked up in the
// context "TForm1" (WindowText), so that a translation gives the window another language.
inline constexpr const char* kPlainText =
    QT_TRANSLATE_NOOP("TForm1", "Dit bestand is niet gecompresseerd met \neen bekend algoritme");
inline constexpr const char* kContainerText =
    QT_TRANSLATE_NOOP("TForm1", "Dit is een gecompresseerd bestand\nGecompresseerd met '%1'");
inline constexpr const char* kChooseFirstText =
    QT_TRANSLATE_NOOP("TForm1", "Selecteer eerst een compressie");
inline constexpr const char* kCompressCaption = QT_TRANSLATE_NOOP("TForm1", "Compresseer");
inline constexpr const char* kDecompressCaption = QT_TRANSLATE_NOOP("TForm1", "Decompresseer");
inline constexpr const char* kStopCaption = QT_TRANSLATE_NOOP("TForm1", "Stop");
inline constexpr const char* kStopHint = QT_TRANSLATE_NOOP("TForm1", "Stop de bewerking (Esc)");
inline constexpr const char* kStopQuestion = QT_TRANSLATE_NOOP(
    "TForm1", "Er loopt nog een bewerking.\nWilt u die stoppen en het venster sluiten?");
inline constexpr const char* kOverwriteQuestion =
    QT_TRANSLATE_NOOP("TForm1", "Bestand bestaat al. Vervangen?");
inline constexpr const char* kStoppedText = QT_TRANSLATE_NOOP("TForm1", "Gestopt");

// A text of the window in the window's language.
QString WindowText(const char* text);

// The progress bar's format during a run (with "%p%" for the percentage): the stage or layer in
// hand with its codec, or the range of those at work side by side.
QString StageFormat(const RunProgress& progress);

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Replaces the dialogs and message boxes (the toolkit's by default).
  void SetDialogs(FormDialogs dialogs);
  FormDialogs StandardDialogs();

  // The window operations handed to the worker; callable from any thread.
  const WindowOperations& Operations() const { return operations_; }

  // Opens the file named by the first argument after the program's name, if there is one,
  // as File > Open would.
  void OpenCommandLine(const QStringList& arguments);
  // File > Open of `path` without the dialog (command line, drag and drop).
  void OpenPath(const QString& path);

  bool RunInProgress() const { return running_; }

  // Replaces ListBox1's entries (the Analyse dialog's suggested chain); ignored during a run.
  void SetChainEntries(const QStringList& entries);
  // How the last run ended; Done with an empty message before the first run.
  const RunOutcome& LastOutcome() const { return lastOutcome_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void setVisible(bool visible) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void Open1Click();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Analyse1Click();
  void About1Click();

 private:
  void SetLabel1(const QString& text);
  QString OpenedText() const;
  void SetOpenedLayers(int layers);
  void WithdrawQuestion();
  void FitToControls();
  void ShowProgress();
  void ShowStage(const RunProgress& progress);
  void SetRunControlsEnabled(bool on);
  void AddEntry(const QString& text);
  void ShowOpenedName();
  QString SuggestedTarget() const;
  void KeepFrameOnScreen();
  void RequestStop();
  void EndStopButton();
  void RunEnded();
  void ReopenAfterRun(bool cancelled);
  void StopRun();
  WindowOperations MakeOperations();

  // Posts `body` to the UI thread.
  void PostToUi(std::function<void()> body);

  std::unique_ptr<Ui::TForm1> ui_;
  QMessageBox* question_ = nullptr;  // the question Ask shows, while it is open
  FormDialogs dialogs_;
  WindowOperations operations_;

  std::filesystem::path openedPath_;  // the file File > Open opened; empty when none
  bool openedContainer_ = false;      // it is a container: Button1 decompresses
  QString openedText_;                // Label1's text for it
  int openedLayers_ = 0;              // its layers, once known (0: not known)
  QString caption_;                   // the window's title with no file opened
  bool placed_ = false;               // the frame, once known, has been put on the screen
  QStringList chainAtStart_;          // ListBox1 as the run in progress found it
  bool stopRequested_ = false;
  bool askingToClose_ = false;         // the close question is open
  bool closeQuestionDropped_ = false;  // the run ended while it was: the window closes
  bool running_ = false;
  RunOutcome lastOutcome_;
  RunOutcome workerOutcome_;  // written by the worker thread, read after it has been joined
  platform::Thread worker_;

  // The bar's 64-bit range as the pipeline set it; the bar shows it scaled to int.
  std::int64_t progressMax_ = 100;
  std::int64_t progressPosition_ = 0;
  std::atomic<std::int64_t> progressMaxMirror_{100};

  // Calls from the worker that wait for the UI thread; closing releases them.
  std::mutex callMutex_;
  std::condition_variable callDone_;
  bool closing_ = false;
};

// Maps a 64-bit position within [0, max] onto the progress bar's int range: the bar's maximum
// and value.
struct BarRange {
  int Maximum;
  int Value;
};
BarRange MapProgress(std::int64_t max, std::int64_t position);

}  // namespace dc
