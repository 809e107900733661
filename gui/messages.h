// The window's language: the toolkit's own translations, and the messages of the run and the
// analysis (written in English for the command line) put into the window's language.
#pragma once

#include <QString>
#include <string>

class QCoreApplication;

namespace dc {

// Loads the toolkit's translation for the window's language (Dutch) from the toolkit's
// translation folder and installs it, so that its buttons and file dialogs speak the language
// of the window's own texts. False when the translation file is not there.
bool InstallWindowLanguage(QCoreApplication& app);

// A message of the pipeline or the analysis in the window's language. Known sentences are
// translated whole, with their paths kept and their causes (system errors, kinds of file, kinds
// of damage) translated in turn; a cause that is not known stays as it is inside the
// translated sentence, and a sentence that is not known is shown after a general lead-in, so
// that no detail is lost.
QString WindowMessage(const QString& text);
QString WindowMessage(const std::string& text);

// A cause (a system error's text, a kind of file, a kind of damage) in the window's language,
// or as it is when it is not known.
QString WindowCause(const QString& cause);

}  // namespace dc
