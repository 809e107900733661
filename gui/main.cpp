// Start-up of the window program: the LZW tables, the application, Form1 with the file named
// on the command line, and the event loop.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <exception>

#include "codecs/lzw.h"
#include "gui/gui.h"
#include "gui/messages.h"

namespace {

// Shows an exception in the standard error box: its message, or an empty message for an
// exception that carries none.
void ShowException(const std::exception_ptr& error) {
  QString text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = QString::fromLocal8Bit(e.what());
  } catch (...) {
  }
  QMessageBox::critical(nullptr, QCoreApplication::applicationName(), dc::WindowMessage(text));
}

// An exception must not pass through the toolkit's event dispatch: one that escapes an event
// handler is shown here and ends the event loop, and with it the program.
class Application : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      ShowException(std::current_exception());
      QCoreApplication::exit(1);
      return false;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Application app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("datacompressie"));
  QCoreApplication::setApplicationName(QStringLiteral("datacompressie"));
  QGuiApplication::setDesktopFileName(QStringLiteral("datacompressie"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/datacompressie.svg")));
  // The toolkit's buttons and dialogs in the language of the window's own texts.
  dc::InstallWindowLanguage(app);
  try {
    // The LZW dictionary lives for the whole process; it is allocated once, before the window
    // exists (here, once the application can show a failure).
    dc::LzwAllocateTables();
    dc::TForm1 form;
    form.show();
    form.OpenCommandLine(QCoreApplication::arguments());
    return app.exec();
  } catch (...) {
    ShowException(std::current_exception());
    return 1;
  }
}
