// The Analyse dialog and its bar chart. The chart is painted with QPainter on a plain widget:
// a handful of horizontal bars needs no charting module, and QPainter comes with Qt Widgets,
// which the program links already under its licence.
#include "gui/analysis_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "codecs/codec.h"
#include "gui/messages.h"
#include "pipeline/container.h"

namespace dc {

namespace {

// Bar height and gap together make the row pitch of 20 pixels. sizeHint, BarsBottom and BarRect
// must all use that same pitch, or the label and legend below would drift into the bars.
constexpr int kBarHeight = 16;
constexpr int kBarGap = 4;
constexpr int kMargin = 6;
constexpr int kTextGap = 4;  // between a bar's end (or the line at 100 %) and its value text
// The progress bar counts in thousandths, so a fraction of 0.25 sets it to 250.
constexpr int kProgressSteps = 1000;
constexpr int kBestChainBars = 5;  // chains of two or more stages shown beside the codecs
// Must equal the context literal in the QT_TRANSLATE_NOOP marks. Texts are extracted under that
// literal but looked up under this one, and a mismatch would leave them untranslated.
constexpr const char* kContext = "AnalysisDialog";

QString Tr(const char* text) {
  return QCoreApplication::translate(kContext, text);
}

QString Percent(double value) {
  return QString::number(value, 'f', 1) + QStringLiteral(" %");
}

// Goes through the path's raw bytes and Qt's file name decoding, so it needs a platform whose
// native path string is made of plain chars.
QString FromPath(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// Leaves out the editable flag, so a cell can be selected but not changed. The table takes
// ownership of the item once it is passed to setItem.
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
  // Width follows the space on offer, while the height is set by the number of bars.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The height depends on the bar count, so new bars need more than a repaint. The minimum height is
// what makes the resizable scroll area scroll instead of squeezing the chart below its content.
void AnalysisChart::SetBars(QVector<Bar> bars) {
  bars_ = std::move(bars);
  updateGeometry();
  setMinimumHeight(sizeHint().height());
  update();
}

// Rows: the bars, then the label of the line at 100 %, then the legend.
QSize AnalysisChart::sizeHint() const {
  const int rows = std::max<int>(1, static_cast<int>(bars_.size()));
  return {480, 2 * kMargin + rows * (kBarHeight + kBarGap) + 2 * fontMetrics().height() + 2};
}

// Bars of 40 and 130 give 130, bars of 40 and 80 give 100, and a bar of 350 gives 200. The result
// is never zero, so BarRect and LineX can divide by it.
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

// Scale is at least the largest percentage until it reaches its cap, so the » mark appears only on
// bars above 200 %, whose drawn length no longer shows their true size.
QString AnalysisChart::ValueText(int index) const {
  const Bar& b = bars_.at(index);
  const QString value = Percent(b.Percent);
  return b.Percent > Scale() ? QStringLiteral("» ") + value : value;
}

// Starts from the text for 100 %, so an empty chart also gets a sensible width. It relies only on
// texts and Scale, not on bar positions, because FullLength and through it BarRect are computed
// from this result.
int AnalysisChart::ValueWidth() const {
  int width = fontMetrics().horizontalAdvance(Percent(100.0));
  for (int i = 0; i < bars_.size(); ++i) {
    width = std::max(width, fontMetrics().horizontalAdvance(ValueText(i)));
  }
  return width + 2 * kTextGap;
}

int AnalysisChart::BarsLeft() const {
  return kMargin + LabelWidth();
}

// What remains of the widget between the label column and the value column. A width of 480 with
// BarsLeft 86 and ValueWidth 60 leaves 480 - 86 - 60 - 6 = 328. The floor of 1 keeps lengths
// positive in a very narrow widget.
int AnalysisChart::FullLength() const {
  return std::max(1, width() - BarsLeft() - ValueWidth() - kMargin);
}

int AnalysisChart::BarsBottom() const {
  return kMargin + static_cast<int>(bars_.size()) * (kBarHeight + kBarGap);
}

// The share is taken of the scale, not of 100 %. With a scale of 160 and a full length of 320, a
// bar of 80 % is 160 pixels long. Bars beyond the scale stop at the axis's end, and a bar near
// zero still gets one pixel. The index must be a valid one.
QRect AnalysisChart::BarRect(int index) const {
  const Bar& b = bars_.at(index);
  const double share = std::min(b.Percent, Scale()) / Scale();
  const int length = std::max(1, static_cast<int>(std::lround(share * FullLength())));
  return {BarsLeft(), kMargin + index * (kBarHeight + kBarGap), length, kBarHeight};
}

// Uses the same scale and rounding as BarRect, so a bar of exactly 100 % ends right at the line.
int AnalysisChart::LineX() const {
  return BarsLeft() + static_cast<int>(std::lround(100.0 / Scale() * FullLength()));
}

QRect AnalysisChart::ValueRect(int index) const {
  const QRect bar = BarRect(index);
  const int textWidth = fontMetrics().horizontalAdvance(ValueText(index));
  // QRect::right() is the last pixel inside the rectangle, hence the + 1 before the gap.
  int x = bar.right() + 1 + kTextGap;
  // A text that the line would cross moves past the line.
  if (x <= LineX() + 1 && x + textWidth >= LineX() - 1) x = LineX() + kTextGap;
  // With the bars starting at 86, a scale of 160 and a full length of 320, the line is at 286 and
  // a bar of 90 % ends at 266. A 45 pixel text would run from 270 to 315 across the line, so it
  // starts at 290 instead. This last step then keeps it inside the right margin.
  x = std::min(x, width() - kMargin - textWidth);
  return {x, bar.top(), textWidth, kBarHeight};
}

// Centred under the line, but pushed inward when the line is so near an edge that the label would
// pass a margin.
QRect AnalysisChart::LineLabelRect() const {
  const QString text = Percent(100.0);
  const int textWidth = fontMetrics().horizontalAdvance(text) + 2;
  const int x = std::clamp(LineX() - textWidth / 2, kMargin, width() - kMargin - textWidth);
  return {x, BarsBottom(), textWidth, fontMetrics().height()};
}

QRect AnalysisChart::LegendRect() const {
  return {kMargin, BarsBottom() + fontMetrics().height() + 2, width() - 2 * kMargin,
          fontMetrics().height()};
}

// Takes its rectangles from the same methods that the class offers publicly, so what they report
// is what is drawn. Everything is derived anew from bars_ and the current size, so a resize needs
// no stored layout.
void AnalysisChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor shrinks(70, 130, 180);
  const QColor suggested(34, 139, 34);
  const QColor grows(200, 70, 60);
  const QColor text = palette().color(QPalette::WindowText);
  const int left = BarsLeft();

  // The line at 100 % first: bars that end right of it grow the data.
  const int at100 = LineX();
  p.setPen(QPen(text, 1, Qt::DashLine));
  p.drawLine(at100, kMargin - 2, at100, BarsBottom());
  p.setPen(text);
  p.drawText(LineLabelRect(), Qt::AlignCenter, Percent(100.0));

  for (int i = 0; i < bars_.size(); ++i) {
    const Bar& b = bars_[i];
    const QRect bar = BarRect(i);
    p.setPen(text);
    // The label column holds the widest label plus kMargin, so ending this rectangle 4 pixels
    // before the bar still leaves room for the widest label.
    p.drawText(QRect(kMargin, bar.top(), left - kMargin - 4, kBarHeight),
               Qt::AlignRight | Qt::AlignVCenter, b.Label);
    // Growth takes precedence over the suggestion in the choice of colour. The bar is filled after
    // the line was drawn and so covers it where the bar passes 100 %.
    p.fillRect(bar, b.Grows ? grows : (b.Suggested ? suggested : shrinks));
    p.drawText(ValueRect(i), Qt::AlignLeft | Qt::AlignVCenter, ValueText(i));
  }
  // The legend, on a row of its own.
  const struct {
    QColor Colour;
    const char* Text;
  } legend[] = {{suggested, QT_TRANSLATE_NOOP("AnalysisDialog", "voorgesteld")},
                {shrinks, QT_TRANSLATE_NOOP("AnalysisDialog", "verkleint")},
                {grows, QT_TRANSLATE_NOOP("AnalysisDialog", "vergroot")}};
  const QRect row = LegendRect();
  int x = row.left();
  for (const auto& entry : legend) {
    p.fillRect(QRect(x, row.top() + (row.height() - 10) / 2, 10, 10), entry.Colour);
    x += 14;
    p.setPen(text);
    // The legend array holds the untranslated source texts, and the lookup happens at each paint.
    const QString name = Tr(entry.Text);
    const int w = fontMetrics().horizontalAdvance(name);
    p.drawText(QRect(x, row.top(), w, row.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
    x += w + 10;
  }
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
  // Settled before anything else is built, because it decides which analysis the worker runs,
  // which result method follows, and whether the button for the chain is of use.
  container_ = analysis::PeekContainer(path_) != ContainerKind::Plain;

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("AnalysisStatus"));
  status_->setWordWrap(true);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("AnalysisProgress"));
  progress_->setRange(0, kProgressSteps);
  progress_->setTextVisible(false);
  stop_ = new QPushButton(Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Stop")), this);
  stop_->setObjectName(QStringLiteral("AnalysisStop"));
  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // it.
  chart_ = new AnalysisChart;
  // The chart scrolls when the screen has no room for all its bars.
  chartArea_ = new QScrollArea(this);
  chartArea_->setObjectName(QStringLiteral("AnalysisChartArea"));
  chartArea_->setWidget(chart_);
  // Lets the chart take the width of the viewport, so its bars stretch with the dialog and no
  // horizontal scroll bar is needed. Its minimum height still forces vertical scrolling.
  chartArea_->setWidgetResizable(true);
  chartArea_->setFrameShape(QFrame::NoFrame);
  chartArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chartArea_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  table_ = new QTableWidget(this);
  table_->setObjectName(QStringLiteral("AnalysisTable"));
  table_->verticalHeader()->hide();
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  use_ = new QPushButton(Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Voorgestelde keten gebruiken")),
                         this);
  use_->setObjectName(QStringLiteral("AnalysisUseChain"));
  // Stays disabled until ShowReport has found a chain that can be put into the chooser.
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
  layout->addWidget(chartArea_);
  layout->addWidget(table_, 1);
  layout->addLayout(bottom);
  // The table keeps a few rows in view and scrolls the rest.
  table_->setMinimumHeight(4 * (fontMetrics().height() + 6));
  resize(560, 600);
  // Sized for the parent's screen before the window exists, so that the window manager gets
  // the fitted size with the first map; fitted again once shown, with the frame known.
  FitToScreen();

  connect(stop_, &QPushButton::clicked, this, &AnalysisDialog::Stop);
  connect(use_, &QPushButton::clicked, this, &AnalysisDialog::UseSuggestedChain);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // The chart appears with the results; a container has none to show.
  chartArea_->hide();
  table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  // The worker is started last, when all widgets exist. Its results arrive through the event loop,
  // so a caller can still connect to LayersListed once the constructor has returned.
  if (container_) use_->hide();
  Start();
}

// The worker uses this object's path, flag and reports, so it must have ended before the members
// go. Raising the flag first keeps the join from waiting for a full analysis. Queued calls that
// have not run yet are dropped by Qt along with their receiver.
AnalysisDialog::~AnalysisDialog() {
  cancel_.store(true);
  worker_.Join();
}

void AnalysisDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!fitted_) {
    // A first fit with the frame as far as it is known now. Once the timer has set fitted_, later
    // shows leave the size alone, so a size chosen by the user survives. The timer is bound to
    // this dialog and does not fire after its destruction.
    FitToScreen();
    // Once the window manager has framed the dialog, fit it again with the frame's true room.
    QTimer::singleShot(100, this, [this] {
      fitted_ = true;
      FitToScreen();
    });
  }
}

void AnalysisDialog::FitToScreen() {
  // Before the dialog is visible its own screen may not be the one it will open on, so the
  // parent's is used. Once visible, its own screen counts.
  QScreen* where = parentWidget() != nullptr ? parentWidget()->screen() : screen();
  if (isVisible() && screen() != nullptr) where = screen();
  if (where == nullptr) return;
  const QRect room = where->availableGeometry();
  // The frame's room: as the window manager drew it, or a title bar's worth before it has.
  QMargins frame(4, 30, 4, 4);
  // Equal rectangles mean that no frame has been reported yet, in which case the estimate above
  // stays.
  if (isVisible() && frameGeometry() != geometry()) {
    frame = QMargins(geometry().left() - frameGeometry().left(),
                     geometry().top() - frameGeometry().top(),
                     frameGeometry().right() - geometry().right(),
                     frameGeometry().bottom() - geometry().bottom());
  }
  // The largest client area that fits with its frame. A free area of 1024 by 600 with the
  // estimated frame gives 1016 by 566, so the preferred 560 by 600 becomes 560 by 566.
  const QSize most(room.width() - frame.left() - frame.right(),
                   room.height() - frame.top() - frame.bottom());
  setMaximumSize(most);
  const QSize wanted = QSize(560, 600).boundedTo(most);
  // The order matters: the size is raised to what the layout needs first and cut to the screen
  // last, so the screen's limit wins when both cannot be met.
  resize(wanted.expandedTo(minimumSizeHint()).boundedTo(most));
  // Within the free area, near where it was put.
  QPoint at = geometry().topLeft();
  // For a free area 1366 wide starting at 0, side frames of 4 and a dialog of 560, x may run from
  // 4 to 1366 - 4 - 560 = 802. The inner max keeps the upper bound from falling below the lower
  // one, which std::clamp requires.
  at.setX(
      std::clamp(at.x(), room.left() + frame.left(),
                 std::max(room.left() + frame.left(), room.right() + 1 - frame.right() - width())));
  at.setY(std::clamp(
      at.y(), room.top() + frame.top(),
      std::max(room.top() + frame.top(), room.bottom() + 1 - frame.bottom() - height())));
  if (at != geometry().topLeft()) {
    setGeometry(QRect(at, size()));
  }
}

// Only asks the worker to stop and does not wait for it, so closing does not block. The join
// follows in ShowEnd or in the destructor.
void AnalysisDialog::closeEvent(QCloseEvent* event) {
  Stop();
  event->accept();
}

// Changes nothing on screen itself. The button and the status line change when the worker's final
// queued call reaches ShowEnd.
void AnalysisDialog::Stop() {
  cancel_.store(true);
}

// Runs the work on worker_ and brings all news back as queued calls on the GUI thread:
// ShowProgress along the way, then ShowLayers or ShowReport once at the end. The worker itself
// touches no widget, since Qt allows that only on the GUI thread.
void AnalysisDialog::Start() {
  status_->setText(container_ ? Tr(QT_TRANSLATE_NOOP("AnalysisDialog",
                                                     "De lagen van %1 worden in het geheugen "
                                                     "uitgepakt …"))
                                    .arg(FromPath(path_))
                              : Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "%1 wordt geanalyseerd …"))
                                    .arg(FromPath(path_)));
  // Listing the layers tells no progress: the bar moves to show that work goes on.
  if (container_) progress_->setRange(0, 0);
  analysis::AnalysisOptions options;
  // A pointer to the member, so a later Stop is seen by the running work. It stays valid because
  // the destructor joins the worker first.
  options.Cancel = &cancel_;
  // The compressions start from the RLE marker that the window's next run would use.
  options.RleMarker = SourceFile.Marker;
  options.Progress = [this](double fraction, const std::string& chain) {
    // The chain is turned into a QString of its own before posting, because the lambda runs later,
    // when the referenced string may be gone.
    QMetaObject::invokeMethod(
        this,
        [this, fraction, text = QString::fromStdString(chain)] { ShowProgress(fraction, text); },
        Qt::QueuedConnection);
  };
  // The options are captured by value, as the local ones vanish when Start returns. The report is
  // written in full before the final call is posted, so the method that call runs finds it
  // complete.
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
  // Keeps a late progress call from overwriting the final status and bar.
  if (finished_) return;
  progress_->setValue(static_cast<int>(fraction * kProgressSteps));
  // Both values go into one arg call, which fills the places in a single pass. With two calls in a
  // row, a file name containing %2 would be taken for a place to fill.
  status_->setText(Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "%1 wordt geanalyseerd …  %2"))
                       .arg(FromPath(path_.filename()), chain));
}

QStringList AnalysisDialog::SuggestedEntries() const {
  QStringList entries;
  if (report_.Best < 0) return entries;
  const analysis::ChainResult& best = report_.Results[static_cast<std::size_t>(report_.Best)];
  if (best.Grows()) return entries;
  // Goes digit by digit, so the order of the stages and any repeated codec are kept. The first
  // item that begins with the digit is taken.
  for (char digit : best.Digits) {
    for (const QString& item : chooserItems_) {
      if (!item.isEmpty() && item[0] == QLatin1Char(digit)) {
        entries << item;
        break;
      }
    }
  }
  // A digit without a chooser item would leave a shorter, different chain, so the whole suggestion
  // is dropped. Two digits with only one match give one entry, 1 != 2, and the result is empty.
  if (entries.size() != static_cast<qsizetype>(best.Digits.size())) entries.clear();
  return entries;
}

bool AnalysisDialog::ShowEnd(analysis::AnalysisStatus status, const std::string& message,
                             bool barBackOnStop) {
  // The final call is the last thing the worker posts, so this wait is short. From here on
  // finished_ is true and ShowProgress does nothing.
  worker_.Join();
  finished_ = true;
  stop_->setEnabled(false);
  if (status == analysis::AnalysisStatus::Cancelled) {
    if (barBackOnStop) progress_->setValue(0);
    status_->setText(Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Gestopt")));
    return false;
  }
  // Reached on failure as well as on success, so a failed analysis also shows a full bar, with its
  // message in the status line.
  progress_->setValue(kProgressSteps);
  if (status != analysis::AnalysisStatus::Done) {
    status_->setText(WindowMessage(message));
    return false;
  }
  return true;
}

void AnalysisDialog::ShowReport() {
  const analysis::AnalysisReport& r = report_;
  // A stop leaves the bar where the analysis was.
  if (!ShowEnd(r.Status, r.Message, false)) return;

  // The chart: every codec alone, in the chooser's order, then the smallest longer chains.
  QVector<AnalysisChart::Bar> bars;
  auto barOf = [&](const analysis::ChainResult& c, std::size_t index) {
    // A growing chain is not marked as suggested even when it is the best one, in line with
    // SuggestedEntries, which offers nothing in that case.
    return AnalysisChart::Bar{QString::fromStdString(analysis::ChainValue(c.Digits)),
                              c.SizePercent(), c.Grows(),
                              static_cast<int>(index) == r.Best && !c.Grows()};
  };
  // The codec table ends with an entry whose digit is zero. Walking it on the outside gives the
  // chooser's order whatever the order of the results, and a codec with no result of its own gets
  // no bar.
  for (const CodecEntry* codec = CodecTable(); codec->Digit; ++codec) {
    for (std::size_t i = 0; i < r.Results.size(); ++i) {
      if (r.Results[i].Digits == std::vector<char>{codec->Digit}) bars << barOf(r.Results[i], i);
    }
  }
  int longer = 0;
  // Takes the first five that qualify in the report's order, so showing the smallest depends on
  // Results being sorted by size. Chains that failed to decode back are passed over and do not
  // count towards the five.
  for (std::size_t i = 0; i < r.Results.size() && longer < kBestChainBars; ++i) {
    if (r.Results[i].Stages() < 2 || !r.Results[i].RoundTrip) continue;
    bars << barOf(r.Results[i], i);
    ++longer;
  }
  chart_->SetBars(bars);
  chartArea_->show();

  table_->setColumnCount(5);
  table_->setHorizontalHeaderLabels({Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Keten")),
                                     Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Grootte %")),
                                     Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Compressie MB/s")),
                                     Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Decompressie MB/s")),
                                     QString()});
  table_->setRowCount(static_cast<int>(r.Results.size()));
  // Row and result index are the same, so the table shows the report's order.
  for (int row = 0; row < table_->rowCount(); ++row) {
    const analysis::ChainResult& c = r.Results[static_cast<std::size_t>(row)];
    table_->setItem(row, 0, Cell(QString::fromStdString(analysis::ChainValue(c.Digits)), false));
    table_->setItem(row, 1, Cell(QString::number(c.SizePercent(), 'f', 2), true));
    table_->setItem(row, 2, Cell(QString::number(c.CompressMBps(), 'f', 1), true));
    table_->setItem(row, 3, Cell(QString::number(c.DecompressMBps(), 'f', 1), true));
    // A failed round trip is named before growth, because a chain that does not decode back is of
    // no use at any size.
    table_->setItem(
        row, 4,
        Cell(!c.RoundTrip ? Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "decodeert niet terug"))
             : c.Grows()  ? Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "vergroot"))
                          : QString(),
             false));
  }
  table_->resizeColumnsToContents();
  table_->horizontalHeader()->setStretchLastSection(true);

  QString text = WindowMessage(r.SampleText()) +
                 Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "; %1 ketens in %2 s."))
                     .arg(r.Results.size())
                     .arg(r.Seconds, 0, 'f', 2);
  const QStringList suggested = SuggestedEntries();
  if (suggested.isEmpty()) {
    text +=
        QLatin1Char('\n') +
        Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Elke geprobeerde keten maakt dit bestand groter."));
  } else {
    // A suggestion that is not empty implies that Best is not negative, so the index is valid
    // here.
    const analysis::ChainResult& best = r.Results[static_cast<std::size_t>(r.Best)];
    text += QLatin1Char('\n') + Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Kleinste: %1 (%2)."))
                                    .arg(QString::fromStdString(analysis::ChainValue(best.Digits)),
                                         Percent(best.SizePercent()));
    // A negative index means that there is no such chain, and the sentence is left out.
    if (r.FastestShrinking >= 0) {
      const analysis::ChainResult& fast = r.Results[static_cast<std::size_t>(r.FastestShrinking)];
      text += Tr(QT_TRANSLATE_NOOP("AnalysisDialog", " Snelste die verkleint: %1 (%2, %3 MB/s)."))
                  .arg(QString::fromStdString(analysis::ChainValue(fast.Digits)),
                       Percent(fast.SizePercent()), QString::number(fast.CompressMBps(), 'f', 1));
    }
  }
  status_->setText(text);
  use_->setEnabled(!suggested.isEmpty());
}

void AnalysisDialog::ShowLayers() {
  const analysis::LayerReport& r = layers_;
  // Start left a bar without a range for containers. The range must be back before ShowEnd, which
  // sets values on the scale of kProgressSteps.
  progress_->setRange(0, kProgressSteps);
  // The moving bar had no position worth keeping, so after a stop it returns to zero, unlike in
  // ShowReport.
  if (!ShowEnd(r.Status, r.Message, true)) return;
  table_->setColumnCount(4);
  table_->setHorizontalHeaderLabels(
      {Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Laag")),
       Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Codec")),
       Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Opgeslagen bytes")),
       Tr(QT_TRANSLATE_NOOP("AnalysisDialog", "Gedecodeerde bytes"))});
  table_->setRowCount(static_cast<int>(r.Layers.size()));
  for (int row = 0; row < table_->rowCount(); ++row) {
    const analysis::Layer& l = r.Layers[static_cast<std::size_t>(row)];
    const ContainerTag* tag = FindTag(FindCodecByDigit(l.Digit)->Kind);
    table_->setItem(row, 0, Cell(QString::number(row + 1), true));
    // A codec without a container tag is listed as a question mark, so the row stays.
    table_->setItem(row, 1, Cell(QString::fromLatin1(tag ? tag->Name : "?"), false));
    table_->setItem(row, 2, Cell(QString::number(l.StoredSize), true));
    table_->setItem(row, 3, Cell(QString::number(l.DecodedSize), true));
  }
  table_->resizeColumnsToContents();
  table_->horizontalHeader()->setStretchLastSection(true);
  // Singular and plural are separate source texts with different places: the first has only the
  // file size, the second the number of layers and then the size.
  QString text = r.Layers.size() == 1
                     ? Tr(QT_TRANSLATE_NOOP("AnalysisDialog",
                                            "Een gecompresseerd bestand met 1 laag, %1 "
                                            "bytes, in het geheugen uitgepakt."))
                           .arg(r.FileSize)
                     : Tr(QT_TRANSLATE_NOOP("AnalysisDialog",
                                            "Een gecompresseerd bestand met %1 lagen, %2 "
                                            "bytes, in het geheugen uitgepakt."))
                           .arg(r.Layers.size())
                           .arg(r.FileSize);
  // A listing can end as done and still carry a message. The layers found are then shown with the
  // message below them, but LayersListed is not emitted.
  if (!r.Message.empty()) text += QLatin1Char('\n') + WindowMessage(r.Message);
  status_->setText(text);
  // The whole count is known only when the listing reached the innermost content.
  if (r.Message.empty()) emit LayersListed(static_cast<int>(r.Layers.size()));
}

void AnalysisDialog::UseSuggestedChain() {
  const QStringList entries = SuggestedEntries();
  // The entries are worked out again from the report rather than kept from ShowReport. The
  // callback may be empty, and calling an empty std::function would throw.
  if (entries.isEmpty() || !useChain_) return;
  // The chain is handed over before accept ends the dialog, so the receiver has it by the time the
  // dialog reports acceptance.
  useChain_(entries);
  accept();
}

}  // namespace dc
