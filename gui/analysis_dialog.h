// The Analyse dialog: runs the analysis of the opened file on a background thread with progress
// and a Stop button, then shows a bar chart of size per codec and for the best chains, the table
// of every measured chain, and a button that puts the suggested chain into the chain list. For a
// container it lists the layers instead.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>

#include "analysis/analysis.h"
#include "platform/thread.h"

class QLabel;
class QScrollArea;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace dc {

// A horizontal bar chart of sizes in percent of the input, drawn with QPainter: one bar per
// entry, a line at 100 %, bars that grow the data in another colour.
class AnalysisChart : public QWidget {
  Q_OBJECT

 public:
  struct Bar {
    QString Label;
    double Percent = 0;
    bool Grows = false;
    bool Suggested = false;
  };

  explicit AnalysisChart(QWidget* parent = nullptr);
  void SetBars(QVector<Bar> bars);
  const QVector<Bar>& Bars() const { return bars_; }
  // The rectangle bar `index` is drawn in, for the current size.
  QRect BarRect(int index) const;
  // The rectangle of bar `index`'s value text: right of the bar, clear of the line at 100 %.
  QRect ValueRect(int index) const;
  // The value text of bar `index`.
  QString ValueText(int index) const;
  // Where the line at 100 % is drawn, and the rectangle of its label below the bars.
  int LineX() const;
  QRect LineLabelRect() const;
  // The rectangle of the legend's row.
  QRect LegendRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double Scale() const;  // the percentage at the right end of the axis
  int LabelWidth() const;
  int ValueWidth() const;  // room right of the bars for the widest value text
  int BarsLeft() const;
  int FullLength() const;  // the length of a bar at the axis's end
  int BarsBottom() const;

  QVector<Bar> bars_;
};

class AnalysisDialog : public QDialog {
  Q_OBJECT

 public:
  // `chooserItems` are the algorithm chooser's item texts, each beginning with its codec digit;
  // `useChain` receives the suggested chain as such texts, first stage first.
  AnalysisDialog(std::filesystem::path path, QStringList chooserItems,
                 std::function<void(const QStringList&)> useChain, QWidget* parent = nullptr);
  ~AnalysisDialog() override;

  bool Finished() const { return finished_; }
  // The dialog's size for the screen it is on: its preferred size, within the screen's free
  // area less the frame's room.
  void FitToScreen();
  const analysis::AnalysisReport& Report() const { return report_; }
  const analysis::LayerReport& Layers() const { return layers_; }
  // The suggested chain as chooser texts; empty when there is none.
  QStringList SuggestedEntries() const;

 public slots:
  void Stop();

 signals:
  // A container's layers have been listed: how many there are.
  void LayersListed(int layers);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Start();
  void ShowProgress(double fraction, const QString& chain);
  void ShowReport();
  void ShowLayers();
  // The end of the work that both show alike: a stop (the bar left where it was, or back at
  // the start with `barBackOnStop`) or a failure, told in the status line. True when the work
  // ended otherwise and its results are to be shown.
  bool ShowEnd(analysis::AnalysisStatus status, const std::string& message, bool barBackOnStop);
  void UseSuggestedChain();

  const std::filesystem::path path_;
  const QStringList chooserItems_;
  const std::function<void(const QStringList&)> useChain_;
  bool container_ = false;
  bool fitted_ = false;  // sized for its screen once the frame was known

  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* stop_ = nullptr;
  AnalysisChart* chart_ = nullptr;
  QScrollArea* chartArea_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* use_ = nullptr;

  std::atomic<bool> cancel_{false};
  platform::Thread worker_;
  bool finished_ = false;
  analysis::AnalysisReport report_;  // written by the worker, read once it has ended
  analysis::LayerReport layers_;
};

}  // namespace dc
