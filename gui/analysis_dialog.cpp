// The Analyse dialog and its bar chart. The chart is painted with QPainter on a plain widget:
// a handful of horizontal bars needs no charting module, and QPainter comes with Qt Widgets,
// which the program links already under its licence.
#include "gui/analysis_dialog.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "pipeline/codec.h"
#include "pipeline/container.h"

namespace dc {

namespace {

constexpr int kBarHeight = 16;
constexpr int kBarGap = 4;
constexpr int kMargin = 6;
constexpr int kValueWidth = 64;  // room right of the bars for the value text
constexpr int kProgressSteps = 1000;
constexpr int kBestChainBars = 5;  // chains of two or more stages shown beside the codecs

QString Percent(double value) {
  return QString::number(value, 'f', 1) + QStringLiteral(" %");
}

QString FromPath(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QTableWidgetItem* Cell(const QString& text, bool number) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  if (number) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return item;
}

}  // namespace

// ---- Chart ----

AnalysisChart::AnalysisChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("AnalysisChart"));
  setAutoFillBackground(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AnalysisChart::SetBars(QVector<Bar> bars) {
  bars_ = std::move(bars);
  updateGeometry();
  setMinimumHeight(sizeHint().height());
  update();
}

QSize AnalysisChart::sizeHint() const {
  const int rows = std::max<int>(1, static_cast<int>(bars_.size()));
  return {480, 2 * kMargin + rows * (kBarHeight + kBarGap) + fontMetrics().height()};
}

double AnalysisChart::Scale() const {
  // At least 100 %, so that the line at 100 % is always in view; growth beyond 200 % is cut off
  // at the axis's end, its value still written beside the bar.
  double top = 100;
  for (const Bar& b : bars_) top = std::max(top, b.Percent);
  return std::min(top, 200.0);
}

int AnalysisChart::LabelWidth() const {
  int width = 0;
  for (const Bar& b : bars_) width = std::max(width, fontMetrics().horizontalAdvance(b.Label));
  return width + kMargin;
}

QRect AnalysisChart::BarRect(int index) const {
  const int left = kMargin + LabelWidth();
  const int full = std::max(1, width() - left - kValueWidth - kMargin);
  const Bar& b = bars_.at(index);
  const double share = std::min(b.Percent, Scale()) / Scale();
  const int length = std::max(1, static_cast<int>(std::lround(share * full)));
  return {left, kMargin + index * (kBarHeight + kBarGap), length, kBarHeight};
}

void AnalysisChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor shrinks(70, 130, 180);
  const QColor suggested(34, 139, 34);
  const QColor grows(200, 70, 60);
  const int left = kMargin + LabelWidth();
  const int full = std::max(1, width() - left - kValueWidth - kMargin);
  const int bottom = kMargin + static_cast<int>(bars_.size()) * (kBarHeight + kBarGap);

  for (int i = 0; i < bars_.size(); ++i) {
    const Bar& b = bars_[i];
    const QRect bar = BarRect(i);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(kMargin, bar.top(), left - kMargin - 4, kBarHeight),
               Qt::AlignRight | Qt::AlignVCenter, b.Label);
    p.fillRect(bar, b.Grows ? grows : (b.Suggested ? suggested : shrinks));
    QString value = Percent(b.Percent);
    if (b.Percent > Scale()) value = QStringLiteral("» ") + value;
    p.drawText(QRect(bar.right() + 4, bar.top(), kValueWidth, kBarHeight),
               Qt::AlignLeft | Qt::AlignVCenter, value);
  }
  // The legend, left of the axis label.
  const struct {
    QColor Colour;
    const char* Text;
  } legend[] = {{suggested, "suggested"}, {shrinks, "shrinks"}, {grows, "grows"}};
  int x = kMargin;
  const int legendTop = bottom + (fontMetrics().height() - 10) / 2;
  for (const auto& entry : legend) {
    p.fillRect(QRect(x, legendTop, 10, 10), entry.Colour);
    x += 14;
    p.setPen(palette().color(QPalette::WindowText));
    const QString text = QString::fromLatin1(entry.Text);
    p.drawText(QRect(x, bottom, fontMetrics().horizontalAdvance(text), fontMetrics().height()),
               Qt::AlignLeft | Qt::AlignVCenter, text);
    x += fontMetrics().horizontalAdvance(text) + 10;
  }
  // The line at 100 %: bars that end right of it grow the data.
  const int at100 = left + static_cast<int>(std::lround(100.0 / Scale() * full));
  p.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DashLine));
  p.drawLine(at100, kMargin - 2, at100, bottom);
  p.drawText(QRect(at100 - 40, bottom, 80, fontMetrics().height()), Qt::AlignCenter,
             QStringLiteral("100 %"));
}

// ---- Dialog ----

AnalysisDialog::AnalysisDialog(std::filesystem::path path, QStringList chooserItems,
                               std::function<void(const QStringList&)> useChain, QWidget* parent)
    : QDialog(parent),
      path_(std::move(path)),
      chooserItems_(std::move(chooserItems)),
      useChain_(std::move(useChain)) {
  setObjectName(QStringLiteral("AnalysisDialog"));
  setWindowTitle(QStringLiteral("Analyse - ") + FromPath(path_.filename()));
  container_ = analysis::PeekContainer(path_) != ContainerKind::Plain;

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("AnalysisStatus"));
  status_->setWordWrap(true);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("AnalysisProgress"));
  progress_->setRange(0, kProgressSteps);
  progress_->setTextVisible(false);
  stop_ = new QPushButton(QStringLiteral("Stop"), this);
  stop_->setObjectName(QStringLiteral("AnalysisStop"));
  chart_ = new AnalysisChart(this);
  table_ = new QTableWidget(this);
  table_->setObjectName(QStringLiteral("AnalysisTable"));
  table_->verticalHeader()->hide();
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  use_ = new QPushButton(QStringLiteral("Use suggested chain"), this);
  use_->setObjectName(QStringLiteral("AnalysisUseChain"));
  use_->setEnabled(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);

  auto* top = new QHBoxLayout;
  top->addWidget(progress_, 1);
  top->addWidget(stop_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(use_);
  bottom->addStretch(1);
  bottom->addWidget(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addLayout(top);
  layout->addWidget(chart_);
  layout->addWidget(table_, 1);
  layout->addLayout(bottom);
  resize(560, 600);

  connect(stop_, &QPushButton::clicked, this, &AnalysisDialog::Stop);
  connect(use_, &QPushButton::clicked, this, &AnalysisDialog::UseSuggestedChain);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // The chart appears with the results; a container has none to show.
  chart_->hide();
  table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  if (container_) use_->hide();
  Start();
}

AnalysisDialog::~AnalysisDialog() {
  cancel_.store(true);
  worker_.Join();
}

void AnalysisDialog::closeEvent(QCloseEvent* event) {
  Stop();
  event->accept();
}

void AnalysisDialog::Stop() {
  cancel_.store(true);
}

void AnalysisDialog::Start() {
  status_->setText(
      container_ ? QStringLiteral("Unpacking the layers of %1 in memory ...").arg(FromPath(path_))
                 : QStringLiteral("Analysing %1 ...").arg(FromPath(path_)));
  analysis::AnalysisOptions options;
  options.Cancel = &cancel_;
  // The compressions start from the RLE marker that the window's next run would use.
  options.RleMarker = SourceFile.Marker;
  options.Progress = [this](double fraction, const std::string& chain) {
    QMetaObject::invokeMethod(
        this,
        [this, fraction, text = QString::fromStdString(chain)] { ShowProgress(fraction, text); },
        Qt::QueuedConnection);
  };
  worker_.Start([this, options] {
    if (container_) {
      layers_ = analysis::ListLayers(path_, options);
    } else {
      report_ = analysis::AnalyseFile(path_, options);
    }
    QMetaObject::invokeMethod(
        this, [this] { container_ ? ShowLayers() : ShowReport(); }, Qt::QueuedConnection);
  });
}

void AnalysisDialog::ShowProgress(double fraction, const QString& chain) {
  if (finished_) return;
  progress_->setValue(static_cast<int>(fraction * kProgressSteps));
  status_->setText(QStringLiteral("Analysing %1 ...  %2").arg(FromPath(path_.filename()), chain));
}

QStringList AnalysisDialog::SuggestedEntries() const {
  QStringList entries;
  if (report_.Best < 0) return entries;
  const analysis::ChainResult& best = report_.Results[static_cast<std::size_t>(report_.Best)];
  if (best.Grows()) return entries;
  for (char digit : best.Digits) {
    for (const QString& item : chooserItems_) {
      if (!item.isEmpty() && item[0] == QLatin1Char(digit)) {
        entries << item;
        break;
      }
    }
  }
  if (entries.size() != static_cast<qsizetype>(best.Digits.size())) entries.clear();
  return entries;
}

void AnalysisDialog::ShowReport() {
  worker_.Join();
  finished_ = true;
  stop_->setEnabled(false);
  progress_->setValue(kProgressSteps);
  const analysis::AnalysisReport& r = report_;
  if (r.Status != analysis::AnalysisStatus::Done) {
    status_->setText(QString::fromStdString(r.Message));
    return;
  }

  // The chart: every codec alone, in the chooser's order, then the smallest longer chains.
  QVector<AnalysisChart::Bar> bars;
  auto barOf = [&](const analysis::ChainResult& c, std::size_t index) {
    return AnalysisChart::Bar{QString::fromStdString(analysis::ChainValue(c.Digits)),
                              c.SizePercent(), c.Grows(),
                              static_cast<int>(index) == r.Best && !c.Grows()};
  };
  for (const CodecEntry* codec = CodecTable(); codec->Digit; ++codec) {
    for (std::size_t i = 0; i < r.Results.size(); ++i) {
      if (r.Results[i].Digits == std::vector<char>{codec->Digit}) bars << barOf(r.Results[i], i);
    }
  }
  int longer = 0;
  for (std::size_t i = 0; i < r.Results.size() && longer < kBestChainBars; ++i) {
    if (r.Results[i].Stages() < 2 || !r.Results[i].RoundTrip) continue;
    bars << barOf(r.Results[i], i);
    ++longer;
  }
  chart_->SetBars(bars);
  chart_->show();

  table_->setColumnCount(5);
  table_->setHorizontalHeaderLabels({QStringLiteral("Chain"), QStringLiteral("Size %"),
                                     QStringLiteral("Compress MB/s"),
                                     QStringLiteral("Decompress MB/s"), QString()});
  table_->setRowCount(static_cast<int>(r.Results.size()));
  for (int row = 0; row < table_->rowCount(); ++row) {
    const analysis::ChainResult& c = r.Results[static_cast<std::size_t>(row)];
    table_->setItem(row, 0, Cell(QString::fromStdString(analysis::ChainValue(c.Digits)), false));
    table_->setItem(row, 1, Cell(QString::number(c.SizePercent(), 'f', 2), true));
    table_->setItem(row, 2, Cell(QString::number(c.CompressMBps(), 'f', 1), true));
    table_->setItem(row, 3, Cell(QString::number(c.DecompressMBps(), 'f', 1), true));
    table_->setItem(row, 4,
                    Cell(!c.RoundTrip ? QStringLiteral("does not decode back")
                         : c.Grows()  ? QStringLiteral("grows")
                                      : QString(),
                         false));
  }
  table_->resizeColumnsToContents();
  table_->horizontalHeader()->setStretchLastSection(true);

  QString text =
      QString::fromStdString(r.SampleText()) +
      QStringLiteral("; %1 chains in %2 s.").arg(r.Results.size()).arg(r.Seconds, 0, 'f', 2);
  const QStringList suggested = SuggestedEntries();
  if (suggested.isEmpty()) {
    text += QStringLiteral("\nEvery chain tried grows this file.");
  } else {
    const analysis::ChainResult& best = r.Results[static_cast<std::size_t>(r.Best)];
    text += QStringLiteral("\nSmallest: %1 (%2).")
                .arg(QString::fromStdString(analysis::ChainValue(best.Digits)),
                     Percent(best.SizePercent()));
    if (r.FastestShrinking >= 0) {
      const analysis::ChainResult& fast = r.Results[static_cast<std::size_t>(r.FastestShrinking)];
      text += QStringLiteral(" Fastest that shrinks: %1 (%2, %3 MB/s).")
                  .arg(QString::fromStdString(analysis::ChainValue(fast.Digits)),
                       Percent(fast.SizePercent()), QString::number(fast.CompressMBps(), 'f', 1));
    }
  }
  status_->setText(text);
  use_->setEnabled(!suggested.isEmpty());
}

void AnalysisDialog::ShowLayers() {
  worker_.Join();
  finished_ = true;
  stop_->setEnabled(false);
  progress_->setValue(kProgressSteps);
  const analysis::LayerReport& r = layers_;
  if (r.Status != analysis::AnalysisStatus::Done) {
    status_->setText(QString::fromStdString(r.Message));
    return;
  }
  table_->setColumnCount(4);
  table_->setHorizontalHeaderLabels({QStringLiteral("Layer"), QStringLiteral("Codec"),
                                     QStringLiteral("Stored bytes"),
                                     QStringLiteral("Decoded bytes")});
  table_->setRowCount(static_cast<int>(r.Layers.size()));
  for (int row = 0; row < table_->rowCount(); ++row) {
    const analysis::Layer& l = r.Layers[static_cast<std::size_t>(row)];
    const ContainerTag* tag = FindTag(FindCodecByDigit(l.Digit)->Kind);
    table_->setItem(row, 0, Cell(QString::number(row + 1), true));
    table_->setItem(row, 1, Cell(QString::fromLatin1(tag ? tag->Name : "?"), false));
    table_->setItem(row, 2, Cell(QString::number(l.StoredSize), true));
    table_->setItem(row, 3, Cell(QString::number(l.DecodedSize), true));
  }
  table_->resizeColumnsToContents();
  table_->horizontalHeader()->setStretchLastSection(true);
  QString text = QStringLiteral("A container of %1 layer(s), %2 bytes, unpacked in memory.")
                     .arg(r.Layers.size())
                     .arg(r.FileSize);
  if (!r.Message.empty()) text += QStringLiteral("\n") + QString::fromStdString(r.Message);
  status_->setText(text);
}

void AnalysisDialog::UseSuggestedChain() {
  const QStringList entries = SuggestedEntries();
  if (entries.isEmpty() || !useChain_) return;
  useChain_(entries);
  accept();
}

}  // namespace dc
