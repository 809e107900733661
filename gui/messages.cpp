// The window's language: the toolkit's translation, and the table that puts the messages of the
// run and the analysis into the window's language.
#include "gui/messages.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTranslator>
#include <optional>
#include <vector>

namespace dc {

namespace {

// Context for the run-time lookup in Tr. The QT_TRANSLATE_NOOP macros in the tables below repeat
// it as a literal, because the tool that collects translatable texts reads the source and can't
// follow a constant. If the two spellings differ, a catalogue's entry is never found and the Dutch
// source text is shown.
constexpr const char* kContext = "Messages";

// The source texts are themselves Dutch, so with no catalogue loaded for this context translate()
// hands back `text` unchanged and the window still reads Dutch. The lookup happens at the call,
// not when the tables are built, so a translator installed later takes effect as well.
QString Tr(const char* text) {
  return QCoreApplication::translate(kContext, text);
}

// Causes: the system's error texts, the kinds of file the run refuses and the kinds of damage
// the decoders report, each as the decoder or the system words it.
struct Phrase {
  // Compared whole and case-sensitively as Latin-1 in WindowCause, so it must match the reported
  // wording to the letter; a trailing period or a different capital makes it an unknown cause.
  const char* English;
  // Source text and lookup key for Tr; UTF-8, since some entries hold accented letters.
  const char* Translated;
};
// Entries match only as a whole, so their order doesn't matter. Two properties must survive an
// edit: the translation differs from the English text, because WindowMessage recognises a known
// cause by the change, and no English text contains ": ", because the fallback there cuts a
// message at its last one.
constexpr Phrase kCauses[] = {
    // System errors.
    {"No such file or directory", QT_TRANSLATE_NOOP("Messages", "bestand of map bestaat niet")},
    {"Permission denied", QT_TRANSLATE_NOOP("Messages", "geen toegang")},
    {"Is a directory", QT_TRANSLATE_NOOP("Messages", "is een map")},
    {"Not a directory", QT_TRANSLATE_NOOP("Messages", "is geen map")},
    {"No space left on device", QT_TRANSLATE_NOOP("Messages", "geen ruimte meer op het apparaat")},
    {"Read-only file system", QT_TRANSLATE_NOOP("Messages", "bestandssysteem is alleen-lezen")},
    {"File name too long", QT_TRANSLATE_NOOP("Messages", "bestandsnaam is te lang")},
    {"File exists", QT_TRANSLATE_NOOP("Messages", "bestand bestaat al")},
    {"File too large", QT_TRANSLATE_NOOP("Messages", "bestand is te groot")},
    {"Too many levels of symbolic links",
     QT_TRANSLATE_NOOP("Messages", "te veel niveaus van symbolische koppelingen")},
    {"Input/output error", QT_TRANSLATE_NOOP("Messages", "invoer-/uitvoerfout")},
    {"Disk quota exceeded", QT_TRANSLATE_NOOP("Messages", "schijfquotum overschreden")},
    {"Operation not permitted", QT_TRANSLATE_NOOP("Messages", "bewerking niet toegestaan")},
    {"Cannot allocate memory", QT_TRANSLATE_NOOP("Messages", "onvoldoende geheugen")},
    {"Invalid argument", QT_TRANSLATE_NOOP("Messages", "ongeldig argument")},
    {"Device or resource busy", QT_TRANSLATE_NOOP("Messages", "apparaat of bron is bezet")},
    {"Text file busy", QT_TRANSLATE_NOOP("Messages", "bestand is in gebruik")},
    {"Invalid cross-device link",
     QT_TRANSLATE_NOOP("Messages", "koppeling tussen apparaten is ongeldig")},
    {"No such device or address", QT_TRANSLATE_NOOP("Messages", "apparaat of adres bestaat niet")},
    {"Resource temporarily unavailable",
     QT_TRANSLATE_NOOP("Messages", "bron is tijdelijk niet beschikbaar")},
    {"Stale file handle", QT_TRANSLATE_NOOP("Messages", "verouderde bestandsverwijzing")},
    {"Success", QT_TRANSLATE_NOOP("Messages", "geen fout")},
    // The run's own causes.
    {"it is a named pipe (FIFO), not a regular file",
     QT_TRANSLATE_NOOP("Messages", "het is een benoemde pijp (FIFO), geen gewoon bestand")},
    {"it is a socket, not a regular file",
     QT_TRANSLATE_NOOP("Messages", "het is een socket, geen gewoon bestand")},
    {"it is a character device, not a regular file",
     QT_TRANSLATE_NOOP("Messages", "het is een tekenapparaat, geen gewoon bestand")},
    {"it is a block device, not a regular file",
     QT_TRANSLATE_NOOP("Messages", "het is een blokapparaat, geen gewoon bestand")},
    {"it is not a regular file", QT_TRANSLATE_NOOP("Messages", "het is geen gewoon bestand")},
    {"the file system would drop below its free-space reserve",
     QT_TRANSLATE_NOOP("Messages", "het bestandssysteem zou onder zijn vrije-ruimtereserve komen")},
    // Kinds of file.
    {"a regular file", QT_TRANSLATE_NOOP("Messages", "een gewoon bestand")},
    {"a named pipe (FIFO)", QT_TRANSLATE_NOOP("Messages", "een benoemde pijp (FIFO)")},
    {"a socket", QT_TRANSLATE_NOOP("Messages", "een socket")},
    {"a character device", QT_TRANSLATE_NOOP("Messages", "een tekenapparaat")},
    {"a block device", QT_TRANSLATE_NOOP("Messages", "een blokapparaat")},
    {"a directory", QT_TRANSLATE_NOOP("Messages", "een map")},
    {"a symbolic link", QT_TRANSLATE_NOOP("Messages", "een symbolische koppeling")},
    {"not a regular file", QT_TRANSLATE_NOOP("Messages", "geen gewoon bestand")},
    // Kinds of damage.
    {"the stream is shorter than the BAC header",
     QT_TRANSLATE_NOOP("Messages", "de gegevens zijn korter dan de kop van BAC")},
    {"the body ends inside a block bitmap",
     QT_TRANSLATE_NOOP("Messages", "de inhoud eindigt midden in de bitmap van een blok")},
    {"a block bitmap has no value set",
     QT_TRANSLATE_NOOP("Messages", "de bitmap van een blok bevat geen enkele waarde")},
    {"the body ends before the index bytes of a block",
     QT_TRANSLATE_NOOP("Messages", "de inhoud eindigt vóór de indexbytes van een blok")},
    {"an index lies beyond the values of its block",
     QT_TRANSLATE_NOOP("Messages", "een index ligt voorbij de waarden van zijn blok")},
    {"the container ends inside its rank table",
     QT_TRANSLATE_NOOP("Messages", "het bestand eindigt midden in zijn rangtabel")},
    {"the container ends inside its header",
     QT_TRANSLATE_NOOP("Messages", "het bestand eindigt midden in zijn kop")},
    {"the container ends inside its symbol table",
     QT_TRANSLATE_NOOP("Messages", "het bestand eindigt midden in zijn symbooltabel")},
    {"a code's rank lies beyond the symbol table",
     QT_TRANSLATE_NOOP("Messages", "de rang van een code ligt voorbij de symbooltabel")},
    {"a code lies above the next dictionary code",
     QT_TRANSLATE_NOOP("Messages", "een code ligt boven de volgende code van het woordenboek")},
    {"a string does not fit the decode stack",
     QT_TRANSLATE_NOOP("Messages", "een reeks past niet op de decodeerstapel")},
    {"a token runs past the end of the container",
     QT_TRANSLATE_NOOP("Messages", "een teken loopt voorbij het einde van het bestand")},
    {"a literal is longer than a block",
     QT_TRANSLATE_NOOP("Messages", "een letterlijke reeks is langer dan een blok")},
    {"a match is longer than a block",
     QT_TRANSLATE_NOOP("Messages", "een overeenkomst is langer dan een blok")},
    {"a match reaches past the window",
     QT_TRANSLATE_NOOP("Messages", "een overeenkomst reikt voorbij het venster")},
    {"it does not decode to its input",
     QT_TRANSLATE_NOOP("Messages", "het decodeert niet terug naar de invoer")},
};

// Whole sentences. Each capture group is, by its letter in Groups: 'k' kept as it is (paths,
// numbers, codec names, sizes), 'c' a cause, 'm' a sentence in turn (a message inside a
// message), 'b' a kind of file.
struct Sentence {
  // Regular expression for the whole message, without anchors of its own; SentencePatterns adds
  // them. Literal parentheses need a backslash, and a group that should not become a part must be
  // non-capturing, or it shifts the numbering of those after it.
  const char* Pattern;
  // %1 stands for the first capture group, %2 for the second, and so on. A translation may put
  // them in another order, but Fill reads a single digit, so %9 is the highest place it can name.
  const char* Translated;
  // One letter for each capture group, in order; an empty string for a pattern without groups. A
  // missing letter drops its group from the parts, and the matching %n then stays in the shown
  // text as it is.
  const char* Groups;
};
// The first matching row wins, so a specific pattern must stand before a general one that also
// fits. "damaged container 'x': layer 3 decodes to an earlier layer again" fits the general
// damaged container row too; were that row first, the tail would be looked up as a cause, not
// found, and left in English. The symbolic link row stands before the row for other kinds of file
// for the same reason.
constexpr Sentence kSentences[] = {
    {R"(cannot rename '(.+)' to '(.+)': (.+))",
     QT_TRANSLATE_NOOP("Messages", "kan '%1' niet hernoemen tot '%2': %3"), "kkc"},
    {R"(cannot open '(.+)': (.+))", QT_TRANSLATE_NOOP("Messages", "kan '%1' niet openen: %2"),
     "kc"},
    {R"(cannot read '(.+)': (.+))", QT_TRANSLATE_NOOP("Messages", "kan '%1' niet lezen: %2"), "kc"},
    {R"(cannot write '(.+)': (.+))",
     QT_TRANSLATE_NOOP("Messages", "kan niet naar '%1' schrijven: %2"), "kc"},
    {R"(cannot create '(.+)': (.+))", QT_TRANSLATE_NOOP("Messages", "kan '%1' niet aanmaken: %2"),
     "kc"},
    {R"(cannot use '(.+)': (.+))", QT_TRANSLATE_NOOP("Messages", "kan '%1' niet gebruiken: %2"),
     "kc"},
    {R"(cannot create a temporary file in the folder of '(.+)': (.+))",
     QT_TRANSLATE_NOOP("Messages", "kan geen tijdelijk bestand aanmaken in de map van '%1': %2"),
     "kc"},
    {R"(cannot write an intermediate result to a temporary file in '(.+)': (.+))",
     QT_TRANSLATE_NOOP("Messages",
                       "kan een tussenresultaat niet naar een tijdelijk bestand in '%1' "
                       "schrijven: %2"),
     "kc"},
    {R"(cannot make a temporary file for an intermediate result in '(.+)': (.+))",
     QT_TRANSLATE_NOOP("Messages",
                       "kan geen tijdelijk bestand voor een tussenresultaat aanmaken in '%1': %2"),
     "kc"},
    {R"(cannot read an intermediate result back from its temporary file: (.+))",
     QT_TRANSLATE_NOOP("Messages",
                       "kan een tussenresultaat niet teruglezen uit zijn tijdelijke bestand: %1"),
     "c"},
    {R"(stopped: writing '(.+)' \((.+)\) would leave less than (.+) free on '(.+)'; nothing was written)",
     QT_TRANSLATE_NOOP("Messages",
                       "gestopt: schrijven naar '%1' (%2) zou minder dan %3 vrij laten op '%4'; "
                       "er is niets geschreven"),
     "kkkk"},
    {R"(stopped: writing '(.+)' would leave less than (.+) free on '(.+)'; nothing was written)",
     QT_TRANSLATE_NOOP("Messages",
                       "gestopt: schrijven naar '%1' zou minder dan %2 vrij laten op '%3'; er is "
                       "niets geschreven"),
     "kkk"},
    {R"('(.+)' is a symbolic link to (.+); nothing was written)",
     QT_TRANSLATE_NOOP("Messages",
                       "'%1' is een symbolische koppeling naar %2; er is niets geschreven"),
     "kb"},
    {R"('(.+)' is (a .+|not a regular file); nothing was written)",
     QT_TRANSLATE_NOOP("Messages", "'%1' is %2; er is niets geschreven"), "kb"},
    {R"('(.+)' already exists; not overwritten)",
     QT_TRANSLATE_NOOP("Messages", "'%1' bestaat al; niet overschreven"), "k"},
    {R"('(.+)' changed while it was read; nothing was written)",
     QT_TRANSLATE_NOOP("Messages",
                       "'%1' is veranderd terwijl het gelezen werd; er is niets geschreven"),
     "k"},
    {R"('(.+)' is not a regular file)",
     QT_TRANSLATE_NOOP("Messages", "'%1' is geen gewoon bestand"), "k"},
    {R"(no input file is open)", QT_TRANSLATE_NOOP("Messages", "er is geen bestand geopend"), ""},
    {R"(no output file chosen)", QT_TRANSLATE_NOOP("Messages", "geen uitvoerbestand gekozen"), ""},
    {R"(no compression chosen for '(.+)')",
     QT_TRANSLATE_NOOP("Messages", "geen compressie gekozen voor '%1'"), "k"},
    {R"(a chain of (\d+) stages is longer than the (\d+) this program runs; nothing was written)",
     QT_TRANSLATE_NOOP("Messages",
                       "een keten van %1 stappen is langer dan de %2 die dit programma "
                       "uitvoert; er is niets geschreven"),
     "kk"},
    {R"(cannot compress '(.+)': compression '(.*)' is not available)",
     QT_TRANSLATE_NOOP("Messages", "kan '%1' niet compresseren: compressie '%2' bestaat niet"),
     "kk"},
    {R"(compression '(.*)' is not available)",
     QT_TRANSLATE_NOOP("Messages", "compressie '%1' bestaat niet"), "k"},
    {R"(cannot decompress '(.+)': the (\S+) codec is not available)",
     QT_TRANSLATE_NOOP("Messages", "kan '%1' niet decompresseren: de codec %2 ontbreekt"), "kk"},
    {R"(damaged container '(.+)' \(layer (\d+), (\S+)\): (.+); the bytes decoded before the damage are in '(.+)')",
     QT_TRANSLATE_NOOP("Messages",
                       "beschadigd gecompresseerd bestand '%1' (laag %2, %3): %4; wat vóór de "
                       "beschadiging gedecodeerd is, staat in '%5'"),
     "kkkck"},
    {R"(damaged container '(.+)': more than (\d+) layers; the bytes of layer (\d+) are in '(.+)')",
     QT_TRANSLATE_NOOP("Messages",
                       "beschadigd gecompresseerd bestand '%1': meer dan %2 lagen; de bytes van "
                       "laag %3 staan in '%4'"),
     "kkkk"},
    {R"(damaged container '(.+)': layer (\d+) decodes to an earlier layer again)",
     QT_TRANSLATE_NOOP("Messages",
                       "beschadigd gecompresseerd bestand '%1': laag %2 decodeert weer tot een "
                       "eerdere laag"),
     "kk"},
    {R"(damaged container '(.+)': (.+))",
     QT_TRANSLATE_NOOP("Messages", "beschadigd gecompresseerd bestand '%1': %2"), "kc"},
    {R"(the output file '(.+)' is the opened file itself)",
     QT_TRANSLATE_NOOP("Messages", "het uitvoerbestand '%1' is het geopende bestand zelf"), "k"},
    {R"(out of memory while writing '(.+)')",
     QT_TRANSLATE_NOOP("Messages", "onvoldoende geheugen tijdens het schrijven van '%1'"), "k"},
    {R"(failed while writing '(.+)': (.+))",
     QT_TRANSLATE_NOOP("Messages", "mislukt tijdens het schrijven van '%1': %2"), "km"},
    {R"(cancelled)", QT_TRANSLATE_NOOP("Messages", "gestopt"), ""},
    // The analysis.
    {R"(the analysis was stopped)", QT_TRANSLATE_NOOP("Messages", "de analyse is gestopt"), ""},
    {R"(the listing was stopped)", QT_TRANSLATE_NOOP("Messages", "het opsommen is gestopt"), ""},
    {R"(not listed: the file is larger than the (.+) that a listing may hold in memory)",
     QT_TRANSLATE_NOOP("Messages",
                       "niet opgesomd: het bestand is groter dan de %1 die een opsomming in het "
                       "geheugen mag houden"),
     "k"},
    {R"(layer (\d+) is a (\S+) container, which this program cannot decode)",
     QT_TRANSLATE_NOOP("Messages",
                       "laag %1 is een %2-bestand, dat dit programma niet kan decoderen"),
     "kk"},
    {R"(stopped after (\d+) layers)", QT_TRANSLATE_NOOP("Messages", "gestopt na %1 lagen"), "k"},
    {R"(stopped: layer (\d+) decodes to more than the (.+) that a listing may hold in memory)",
     QT_TRANSLATE_NOOP("Messages",
                       "gestopt: laag %1 decodeert tot meer dan de %2 die een opsomming in het "
                       "geheugen mag houden"),
     "kk"},
    {R"(layer (\d+) is damaged: (.+))", QT_TRANSLATE_NOOP("Messages", "laag %1 is beschadigd: %2"),
     "kc"},
    {R"(its container reads as damaged: (.+))",
     QT_TRANSLATE_NOOP("Messages", "het resultaat leest als beschadigd: %1"), "c"},
    {R"(whole file, (\d+) bytes)", QT_TRANSLATE_NOOP("Messages", "het hele bestand, %1 bytes"),
     "k"},
    {R"(sample of (\d+) blocks of (.+) spread evenly over the file's (\d+) bytes \((.+)\))",
     QT_TRANSLATE_NOOP("Messages",
                       "een steekproef van %1 blokken van %2, gelijk verdeeld over de %3 bytes "
                       "van het bestand (%4)"),
     "kkkk"},
};

// The compiled form of kSentences, with patterns[i] belonging to kSentences[i]; KnownSentence
// relies on that shared index, so no row may be skipped or reordered here.
const std::vector<QRegularExpression>& SentencePatterns() {
  // A function-local static: the expressions are built once, on the first message, and the
  // language makes that initialisation safe if two threads arrive together.
  static const std::vector<QRegularExpression> patterns = [] {
    std::vector<QRegularExpression> out;
    for (const Sentence& s : kSentences) {
      // anchoredPattern makes the expression cover the whole text, so a known sentence quoted
      // inside a longer one is not taken for the message itself. It wraps the pattern in a
      // non-capturing group, which leaves the group numbers alone. The dot must match line breaks
      // too, because a file name may contain one.
      out.emplace_back(QRegularExpression::anchoredPattern(QString::fromUtf8(s.Pattern)),
                       QRegularExpression::DotMatchesEverythingOption);
    }
    return out;
  }();
  return patterns;
}

// `format` with %1, %2, ... replaced by `parts` in one pass, so that a part that holds a % sign
// (a path may) is not read as a place for the next part.
QString Fill(const QString& format, const QStringList& parts) {
  // With "kan '%1' niet openen: %2" and the parts "50%2.txt" and "geen toegang" the result is "kan
  // '50%2.txt' niet openen: geen toegang". Chained arg() calls would put the second part into the
  // file name as well.
  QString out;
  for (qsizetype i = 0; i < format.size(); ++i) {
    // The size test comes before the look at the next character, so a % at the very end of the
    // format is copied instead of being read past.
    if (format[i] == QLatin1Char('%') && i + 1 < format.size() && format[i + 1].isDigit()) {
      const int n = format[i + 1].digitValue();
      // Parts are numbered from 1 and the list from 0. %0, or a number beyond the list, is no
      // place for a part: it falls through and is copied literally.
      if (n >= 1 && n <= parts.size()) {
        out += parts[n - 1];
        // Skips the digit; the loop's own step skips the % sign.
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

// Translates `text` if a row of kSentences fits it from start to end, and returns nothing
// otherwise, so that the caller can choose its own fallback. It calls itself for a message inside
// a message; that ends, because the captured part is always shorter than the text around it.
std::optional<QString> KnownSentence(const QString& text) {
  const std::vector<QRegularExpression>& patterns = SentencePatterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const QRegularExpressionMatch m = patterns[i].match(text);
    if (!m.hasMatch()) continue;
    const Sentence& s = kSentences[i];
    QStringList parts;
    // Walks the letters, not the captures, so the parts line up with %1, %2, ... in the
    // translation.
    for (int g = 0; s.Groups[g] != '\0'; ++g) {
      // Group 0 is the whole match, hence the shift by one.
      const QString part = m.captured(g + 1);
      switch (s.Groups[g]) {
        case 'c':
        case 'b':
          // For "cannot open 'a.txt': Permission denied" the second part becomes "geen toegang". A
          // cause missing from the table passes through in its original wording, so no detail is
          // lost.
          parts << WindowCause(part);
          break;
        case 'm':
          // The inner message is tried as a sentence first and then as a bare cause; if neither
          // table knows it, it stays as it is.
          parts << KnownSentence(part).value_or(WindowCause(part));
          break;
        default:
          // Paths, numbers and codec names go in untouched, even when a path happens to spell a
          // known cause.
          parts << part;
      }
    }
    // The translation is fetched before the parts are filled in, since the catalogue's key is the
    // text with its %n places still in it.
    return Fill(Tr(s.Translated), parts);
  }
  return std::nullopt;
}

}  // namespace

// Returns false when the toolkit's Dutch catalogue can't be loaded; the default locale then stays
// as it was. The window's own texts don't depend on the result, being Dutch in the source. main
// calls this after constructing the application and before the form.
bool InstallWindowLanguage(QCoreApplication& app) {
  // Owned by `app`: installTranslator does not take ownership, and the translator must live as
  // long as it is installed.
  auto* translator = new QTranslator(&app);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(QStringLiteral("qtbase_nl"), folder)) {
    // Removes it from the application's children now, rather than leaving an empty translator
    // there until exit.
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  // Reached only once the catalogue is loaded, so that formatting through a default QLocale goes
  // along with the language of the toolkit's dialogs.
  QLocale::setDefault(QLocale(QLocale::Dutch, QLocale::Netherlands));
  return true;
}

// Returns its argument unchanged when the table has no such cause. WindowMessage depends on this:
// it compares the result with what it passed in to learn whether the cause was known.
QString WindowCause(const QString& cause) {
  for (const Phrase& p : kCauses) {
    if (cause == QLatin1String(p.English)) return Tr(p.Translated);
  }
  return cause;
}

// Tries the narrowest reading first: a whole sentence, then a bare cause, then the lead-in around
// the original text. An unknown message is thus still shown in full.
QString WindowMessage(const QString& text) {
  // Keeps an empty message empty; further down it would come out as a lead-in with nothing after
  // it.
  if (text.isEmpty()) return text;
  if (std::optional<QString> known = KnownSentence(text)) return *known;
  const QString cause = WindowCause(text);
  if (cause != text) return cause;
  // A message this table does not know yet (a newer pipeline's): shown whole after a lead-in
  // in the window's language, with a known cause at its end translated.
  QString shown = text;
  // The last ": " is the one that matters, as a message may hold several and the cause stands at
  // the end. "cannot link 'a': File exists" has no row of its own and becomes "Melding van de
  // bewerking: cannot link 'a': bestand bestaat al".
  const qsizetype colon = text.lastIndexOf(QStringLiteral(": "));
  if (colon >= 0) {
    const QString tail = text.mid(colon + 2);
    const QString translated = WindowCause(tail);
    // The cut at colon + 2 keeps the colon and its space with the left part. With an unknown tail
    // `shown` remains the original text.
    if (translated != tail) shown = text.left(colon + 2) + translated;
  }
  // A single arg() call is enough here: there is one place to fill, and a % sign inside `shown` is
  // not scanned again.
  return Tr(QT_TRANSLATE_NOOP("Messages", "Melding van de bewerking: %1")).arg(shown);
}

// For messages held as std::string; the bytes are read as UTF-8, so paths in them must be in that
// encoding to show correctly.
QString WindowMessage(const std::string& text) {
  return WindowMessage(QString::fromStdString(text));
}

}  // namespace dc
