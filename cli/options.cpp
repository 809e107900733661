// Command-line parsing for datacompressie-cli's file commands.
#include "cli/options.h"

#include <cctype>

#include "codecs/codec.h"
#include "pipeline/limits.h"
#include "platform/spool.h"

namespace dc::cli {

namespace {

// Turns the arguments of a file command into an Options value or one error message. ParseArguments
// first looks for a request for help or the version, then splits each argument into rows of
// kOptions and applies them in order, and only after the last one checks which options go with the
// command, so their order on the line does not matter for those checks. The chain is handled last:
// its text goes through ParseChain, which turns names or digits into codec digits. Errors travel
// as text, where an empty string means success.
constexpr int kMaxLayersOption = kMaxStages;  // as many as a decompression unpacks

// Strips spaces and tabs only. For " lzw " the first kept index is 1 and the last 3, so substr(1,
// 3) remains; a blank string gives "".
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a codec's digit or its name in any case. The result points into kChainCodecs, so the
// caller does not own it; null means no match.
const ChainCodec* FindChainCodec(const std::string& token) {
  const std::string name = Lower(token);
  for (const ChainCodec& c : kChainCodecs) {
    // The length test keeps a token such as "12" from matching on its first digit. Only the token
    // is lowered, so names in the table must be lowercase to be found.
    if ((name.size() == 1 && name[0] == c.Digit) || name == c.Name) return &c;
  }
  return nullptr;
}

std::string NameList() {
  std::string s;
  for (const ChainCodec& c : kChainCodecs) {
    if (!s.empty()) s += ',';
    s += c.Name;
  }
  return s;
}

const char* CommandName(Command c) {
  switch (c) {
    case Command::Compress:
      return "compress";
    case Command::Decompress:
      return "decompress";
    case Command::Test:
      return "test";
    case Command::Info:
      return "info";
    default:
      return "";
  }
}

// An option needs a value here, a row in kOptions and a case in the switch of ParseArguments.
enum class Opt {
  Chain,
  Output,
  Stdout,
  Force,
  Rm,
  Keep,
  Recursive,
  Quiet,
  Verbose,
  Json,
  MaxOutput,
  ModeCompress,
  ModeDecompress,
  ModeTest,
  ModeList,
  Best,
  Fast,
  Help,
  Version,
  Tagged,
  Layers,
};

struct OptionRow {
  char Short;        // 0 when there is none
  const char* Long;  // without the dashes
  bool TakesValue;
  Opt Id;
};

// Both lookups take the first matching row, so letters and long names must be unique. TakesValue
// decides whether the parser consumes the rest of the argument or the next one.
constexpr OptionRow kOptions[] = {
    {'C', "chain", true, Opt::Chain},
    {'o', "output", true, Opt::Output},
    {'c', "stdout", false, Opt::Stdout},
    {'f', "force", false, Opt::Force},
    {0, "rm", false, Opt::Rm},
    {'k', "keep", false, Opt::Keep},
    {'r', "recursive", false, Opt::Recursive},
    {'q', "quiet", false, Opt::Quiet},
    {'v', "verbose", false, Opt::Verbose},
    {0, "json", false, Opt::Json},
    {0, "max-output", true, Opt::MaxOutput},
    {'z', "compress", false, Opt::ModeCompress},
    {'d', "decompress", false, Opt::ModeDecompress},
    {'t', "test", false, Opt::ModeTest},
    {'l', "list", false, Opt::ModeList},
    {0, "best", false, Opt::Best},
    {0, "fast", false, Opt::Fast},
    {'h', "help", false, Opt::Help},
    {'V', "version", false, Opt::Version},
    {0, "tagged", false, Opt::Tagged},
    {0, "layers", true, Opt::Layers},
};

const OptionRow* FindShort(char c) {
  for (const OptionRow& o : kOptions) {
    if (o.Short == c) return &o;
  }
  return nullptr;
}

// Matches whole names only; an abbreviation such as "--verb" is unknown.
const OptionRow* FindLong(const std::string& name) {
  for (const OptionRow& o : kOptions) {
    if (name == o.Long) return &o;
  }
  return nullptr;
}

// Names an option in messages by both spellings, as in "-C/--chain", or by "--layers" alone when
// there is no letter.
std::string Shown(const OptionRow& o) {
  return o.Short ? "-" + std::string(1, o.Short) + "/--" + o.Long : std::string("--") + o.Long;
}

}  // namespace

// Returns "" on success, else the reason. On failure digits keeps the codecs read before the bad
// entry, so use it only after checking the result.
std::string ParseChain(const std::string& list, std::vector<char>& digits) {
  digits.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string token =
        Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Catches an empty list as well as "lzw,,bac" and a trailing comma, since the text after the
    // last comma is always read as one more entry.
    if (token.empty()) {
      return "empty entry in --chain '" + list + "' (use names " + NameList() +
             " or digits 1-7, separated by commas)";
    }
    const ChainCodec* codec = FindChainCodec(token);
    if (codec == nullptr) {
      return "unknown codec '" + token + "' in --chain (use names " + NameList() +
             " or digits 1-7)";
    }
    // The name table and the codec lookup are separate: a name can be known here while the lookup
    // finds no codec for its digit.
    if (FindCodecByDigit(codec->Digit) == nullptr) {
      return "codec '" + std::string(codec->Name) + "' (" + codec->Digit +
             ") is not available in this program";
    }
    digits.push_back(codec->Digit);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return "";
}

// The reverse of ParseChain for display: names in upper case, joined by commas. A digit that is
// not in the table adds nothing.
std::string ChainText(const std::vector<char>& digits) {
  std::string s;
  for (const char d : digits) {
    for (const ChainCodec& c : kChainCodecs) {
      if (c.Digit != d) continue;
      if (!s.empty()) s += ',';
      for (const char* p = c.Name; *p; ++p) s += static_cast<char>(std::toupper(*p));
    }
  }
  return s;
}

// On failure Parsed may be half filled, so Error has to be checked before it is used. Given a
// command word, mode starts out set, and options that pick another command are refused.
ParseResult ParseArguments(std::optional<Command> command, const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.Parsed;
  auto fail = [&result](std::string why) {
    result.Error = std::move(why);
    return result;
  };

  // --help and --version win over everything else before "--".
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      o.Cmd = Command::Help;
      return result;
    }
  }
  // A separate pass after the one for help, so "-V -h" shows the help whatever the order.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-V" || a == "--version") {
      o.Cmd = Command::Version;
      return result;
    }
  }

  std::optional<std::string> chain;
  std::optional<Command> mode = command;
  std::optional<Command> direction;  // -z or -d, the last one given
  std::string chooser;               // the option that chose the chain
  // Allows one way of choosing the chain: --best with --fast is refused, and so is a second
  // --chain, whose value could differ. Repeating --best or --fast is harmless. It returns the
  // reason because a lambda cannot return from ParseArguments itself.
  auto choose = [&](const std::string& option) -> std::string {
    if (!chooser.empty() && chooser != option) {
      return "options " + chooser + " and " + option + " both choose the chain; give one";
    }
    if (chooser == option && option == "--chain") return "option --chain given twice";
    chooser = option;
    return "";
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and so counts as an input. An empty argument lands
    // here too and is refused after the loop.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      o.Inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // The options in this argument, each with its value when it takes one.
    std::vector<std::pair<const OptionRow*, std::optional<std::string>>> found;
    if (a[1] == '-') {
      // Splits at the first '=', so "--output=a=b" gives the value "a=b". "--output=" gives an
      // empty value that is present, so the next argument is not consumed.
      const auto eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptionRow* row = FindLong(name);
      if (row == nullptr) return fail("unknown option '" + a + "' (see --help)");
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        if (!row->TakesValue) return fail("option --" + name + " takes no value");
        value = a.substr(eq + 1);
      }
      found.emplace_back(row, value);
    } else {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const OptionRow* row = FindShort(a[k]);
        if (row == nullptr) {
          return fail("unknown option '-" + std::string(1, a[k]) + "' (see --help)");
        }
        // A letter that takes a value claims the rest of the argument: "-vofile" is -v and then -o
        // with "file". As the last letter, as in "-vo", it is stored without a value and takes the
        // next argument below.
        if (row->TakesValue && k + 1 < a.size()) {
          found.emplace_back(row, a.substr(k + 1));
          break;
        }
        found.emplace_back(row, std::nullopt);
      }
    }
    for (auto& [row, value] : found) {
      if (row->TakesValue && !value) {
        if (i + 1 >= args.size()) return fail("option " + Shown(*row) + " needs a value");
        // Takes the next argument as it stands, even if it starts with a dash. Advancing i keeps
        // the outer loop from reading it again; this happens at most once per argument, as a
        // letter lacking its value is the last one.
        value = args[++i];
      }
      std::optional<Command> picks;
      switch (row->Id) {
        case Opt::Chain:
          if (std::string why = choose("--chain"); !why.empty()) return fail(why);
          chain = *value;
          break;
        case Opt::Best:
          if (std::string why = choose("--best"); !why.empty()) return fail(why);
          o.Choice = ChainChoice::Best;
          break;
        case Opt::Fast:
          if (std::string why = choose("--fast"); !why.empty()) return fail(why);
          o.Choice = ChainChoice::Fast;
          break;
        case Opt::Output:
          if (o.Output) return fail("option --output given twice");
          o.Output = *value;
          break;
        case Opt::Stdout:
          o.ToStdout = true;
          break;
        case Opt::Force:
          o.Force = true;
          break;
        case Opt::Rm:
          o.RemoveInput = true;
          break;
        case Opt::Keep:
          // Writes the same flag as --rm, so the later of the two wins.
          o.RemoveInput = false;
          break;
        case Opt::Recursive:
          o.Recursive = true;
          break;
        case Opt::Quiet:
          o.Verbosity = Talk::Quiet;
          break;
        case Opt::Verbose:
          o.Verbosity = Talk::Verbose;
          break;
        case Opt::Json:
          o.Json = true;
          break;
        case Opt::MaxOutput:
          // Zero is refused as a size because MaxOutput 0 stands for "not given", which the check
          // after the loop relies on.
          if (Lower(Trim(*value)) == "none") {
            o.MaxOutput = UINT64_MAX;
          } else if (const auto bytes = platform::ParseByteSize(*value); bytes && *bytes > 0) {
            o.MaxOutput = *bytes;
          } else {
            return fail("--max-output takes a size such as 4G or 'none', not '" + *value + "'");
          }
          break;
        case Opt::ModeCompress:
          // After a command word -z must agree with it, so "decompress -z" fails below. Without
          // one it only records a direction, which lets "-z -d" end as decompress and gives way to
          // -t or -l.
          if (command) picks = Command::Compress;
          direction = Command::Compress;
          break;
        case Opt::ModeDecompress:
          if (command) picks = Command::Decompress;
          direction = Command::Decompress;
          break;
        case Opt::ModeTest:
          picks = Command::Test;
          break;
        case Opt::ModeList:
          picks = Command::Info;
          break;
        case Opt::Tagged:
          o.Tagged = true;
          break;
        case Opt::Layers: {
          const std::string& v = *value;
          int n = 0;
          for (const char ch : v) {
            // Testing n before it grows keeps long digit strings from overflowing int. With a
            // maximum of 64, "1000" reaches 100 after three digits and stops at the fourth; "100"
            // is refused by the range test below.
            if (ch < '0' || ch > '9' || n > kMaxLayersOption) {
              n = -1;
              break;
            }
            n = n * 10 + (ch - '0');
          }
          if (v.empty() || n < 1 || n > kMaxLayersOption) {
            return fail("--layers takes a number of layers from 1 to " +
                        std::to_string(kMaxLayersOption) + ", not '" + v + "'");
          }
          o.Layers = n;
          break;
        }
        case Opt::Help:
        case Opt::Version:
          break;  // handled above
      }
      if (picks) {
        // Repeating a choice is fine, but "-t -l" fails: the first sets mode to Test and the
        // second picks Info.
        if (mode && *mode != *picks) {
          return fail(std::string("option ") + Shown(*row) + " does not go with " +
                      CommandName(*mode));
        }
        mode = picks;
      }
    }
  }

  // No command word: -t or -l, else the last of -z and -d, else compression.
  if (!mode) mode = direction.value_or(Command::Compress);
  o.Cmd = *mode;
  const std::string cmd = CommandName(o.Cmd);
  const bool files = o.Cmd == Command::Compress || o.Cmd == Command::Decompress;
  if (!files && o.Output) return fail(cmd + " takes no --output (it writes no file)");
  if (!files && o.ToStdout) return fail(cmd + " takes no --stdout (it writes no file)");
  if (!files && o.RemoveInput) return fail(cmd + " takes no --rm");
  if (o.Json && o.Cmd != Command::Info) return fail("--json goes with info only");
  if (o.Tagged && o.Cmd != Command::Compress) return fail("--tagged goes with compress only");
  // Layers is 0 unless the option was given, since the parser accepts no value below 1.
  if (o.Layers > 0 && o.Cmd != Command::Decompress) {
    return fail("--layers goes with decompress only");
  }
  if (o.MaxOutput != 0 && o.Cmd == Command::Compress) {
    return fail("compress takes no --max-output (it bounds what a decompression unpacks)");
  }
  if (o.Output && o.ToStdout) return fail("--output and --stdout do not go together");
  if (o.Output && o.Output->empty()) return fail("the --output path is empty");
  // A recursive walk can yield many results even from one named folder, so it is refused as well.
  // No input at all is allowed.
  if (o.Output && (o.Inputs.size() > 1 || o.Recursive)) {
    return fail("--output names the output of a single input; leave it out for several");
  }
  for (const std::string& input : o.Inputs) {
    if (input.empty()) return fail("an input path is empty");
  }
  // The chain is checked whatever the command, so that a wrong one is said at once, and used
  // only by compression.
  const char* list = o.Choice == ChainChoice::Fast ? kFastChain : kDefaultChain;
  // An explicit list replaces the built-in one; it cannot meet --fast here, because choose has
  // refused that pair. With --best the default list still fills Chain.
  if (std::string why = ParseChain(chain.value_or(list), o.Chain); !why.empty()) {
    return fail(why);
  }
  // Other commands thus pass on an empty chain and the choice Given, even after "decompress
  // --best".
  if (o.Cmd != Command::Compress) {
    o.Chain.clear();
    o.Choice = ChainChoice::Given;
  }
  return result;
}

}  // namespace dc::cli
