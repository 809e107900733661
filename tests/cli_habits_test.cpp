// The command line's habits, one row each: the bare command, bare file names, -z/-d, options
// that only concern compression, folders that cannot be read, owners, the memory variable,
// JSON names, terminals; then the bash completion and the manual page against their tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pipeline/container.h"
#include "tests/support/cli_process.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

// Runs shell lines against the program in a fresh folder that holds a text as f and as -f, and its
// LZW container as p.dc. Each row is checked for exit status, words printed and files made, and
// then for leftovers and for the right bytes in p and f.dc. Two further tests take the bash
// completion and the manual page from the source tree and run them through bash and mandoc. The
// tests go through a shell because pipes, redirections and variables are part of what they check.
std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Unlike a full snapshot of the folder, Files only asks that the named files exist; others may be
// there too. What a line must not leave behind is covered by the search for temporaries after each
// run.
struct Habit {
  std::string What;
  std::string Line;                // a shell line; $CLI names the program
  std::vector<std::string> Files;  // files that must be there afterwards
  int Exit;
  // Searched in standard output followed by standard error, so a row does not say which of the two
  // carries the words.
  std::string Said;  // part of what was written to standard output or error
  // For a row that needs root, such as giving a file to another user with chown.
  bool RootOnly = false;
};

TEST(CliHabits, EachHabitHasItsRow) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "habit " + std::to_string(i) + " of the command line\n";
  const Bytes plain = ToBytes(text);
  // Packed with LZW alone, the default chain. It serves as input p.dc and as the expected content
  // of f.dc, so a row that makes f.dc with another chain would fail; such rows write to another
  // name.
  const std::string packed = Str(Compress(ContainerKind::Lzw, plain));
  // Run as an unprivileged user where the test runs as root, for the unreadable folder.
  const std::string asUser =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // The opening of the hint shared by the refusals of the memory variable. Its parenthesis stays
  // open because the rest of the sentence is not checked.
  const std::string memory = "(give a size such as 512M, 2G or 1.5G";
  const std::vector<Habit> habits = {
      {"bare name compresses", "$CLI f", {"f", "f.dc"}, 0, "f: OldFsize="},
      {"-c with a bare name", "$CLI -c f > out && cmp out p.dc && echo same", {"f"}, 0, "same"},
      {"-k with a bare name", "$CLI -k f", {"f", "f.dc"}, 0, ""},
      {"-q with a bare name", "$CLI -q f && echo quiet", {"f.dc"}, 0, "quiet"},
      {"-v with a bare name", "$CLI -v f", {"f.dc"}, 0, "f.dc: layer 1/1 LZW"},
      {"a name after --", "$CLI -- -f", {"-f", "-f.dc"}, 0, ""},
      {"no arguments: standard input",
       "$CLI < f > out && cmp out p.dc && echo same",
       {},
       0,
       "same"},
      {"standard input to a named file",
       "cat f | $CLI -o g.dc && cmp g.dc p.dc && echo same",
       {"g.dc"},
       0,
       "same"},
      {"standard input unpacked to a named file", "cat p.dc | $CLI -d -o p", {"p"}, 0, ""},
      {"the pipe form", "cat f | $CLI | $CLI -d | cmp - f && echo same", {}, 0, "same"},
      {"-z then -d: -d counts", "$CLI -z -d p.dc", {"p"}, 0, "p.dc: OldFsize="},
      {"-d then -z: -z counts", "$CLI -d -z f", {"f.dc"}, 0, "f: OldFsize="},
      {"-d takes --chain", "$CLI -d -C rle,lzw p.dc", {"p"}, 0, ""},
      {"-d takes --best and --fast",
       "$CLI -d --best p.dc && $CLI -t --fast p.dc",
       {"p"},
       0,
       "p.dc: ok, 1 layer"},
      {"-l takes --chain", "$CLI -l --chain=bac p.dc", {}, 0, "LZW"},
      {"test from a pipe", "cat p.dc | $CLI -t", {}, 0, "stdin: ok, 1 layer"},
      {"--best says its chain",
       "$CLI --best -v -o b.dc f",
       {"b.dc"},
       0,
       "suggested by the analysis"},
      {"--fast is bac", "$CLI --fast -v -c f > out && $CLI -l out", {}, 0, "BAC"},
      {"a wrong chain is still refused", "$CLI -d -C zip p.dc", {}, 2, "unknown codec 'zip'"},
      {"memory: garbage",
       "DATACOMPRESSIE_MEMORY=garbage $CLI f",
       {},
       2,
       "invalid DATACOMPRESSIE_MEMORY 'garbage' " + memory},
      {"memory: negative",
       "DATACOMPRESSIE_MEMORY=-5 $CLI -d p.dc",
       {},
       2,
       "invalid DATACOMPRESSIE_MEMORY '-5' " + memory},
      {"memory: too large",
       "DATACOMPRESSIE_MEMORY=99999999999T $CLI info p.dc",
       {},
       2,
       "invalid DATACOMPRESSIE_MEMORY '99999999999T' " + memory},
      {"memory: valid", "DATACOMPRESSIE_MEMORY=3M $CLI f", {"f.dc"}, 0, ""},
      {"info --json: a name that is not UTF-8",
       "cp p.dc \"$(printf 'n\\377\\303\\251.dc')\" && $CLI info --json n*.dc",
       {},
       0,
       "\"file\": \"n\\ufffd\xc3\xa9.dc\""},
      {"compressed data is not read from a terminal",
       "script -qec \"$CLI -d\" /dev/null < /dev/null",
       {},
       2,
       "refusing to read compressed data from a terminal"},
      {"-r names the folder it cannot read and goes on",
       "mkdir -p t/a t/b t/c && cp f t/a/x && cp f t/b/y && cp f t/c/z && chmod -R a+rwX . && "
       "chmod 000 t/b && " +
           asUser + "$CLI -r t; s=$?; chmod 755 t/b; exit $s",
       {"t/a/x.dc", "t/c/z.dc"},
       3,
       "cannot read the folder 't/b': Permission denied; skipped"},
      {"owner and group kept (root)",
       "chown 65534:65534 f && $CLI f && stat -c %u:%g f.dc",
       {"f.dc"},
       0,
       "65534:65534",
       true},
  };
  for (const Habit& h : habits) {
    SCOPED_TRACE(h.What);
    // Passes over this row only; GTEST_SKIP would end the whole test and lose the rows after it.
    if (h.RootOnly && geteuid() != 0) continue;
    TempDir dir;
    WriteFile(dir / "f", plain);
    // A name that reads as the option -f, so only a line with -- before it can compress it.
    WriteFile(dir / "-f", plain);
    WriteFile(dir / "p.dc", ToBytes(packed));
    const CliResult r = RunShell(h.Line, dir.Path());
    EXPECT_EQ(r.Exit, h.Exit) << r.Out << r.Err;
    EXPECT_NE((r.Out + r.Err).find(h.Said), std::string::npos) << r.Out << r.Err;
    // A successful row that asks for no words must also be free of warnings. Standard output is
    // left out of this, as the result line goes there.
    if (h.Said.empty() && h.Exit == 0) {
      EXPECT_EQ(r.Err, "");
    }
    for (const std::string& f : h.Files) EXPECT_TRUE(fs::exists(dir / f)) << f;
    // The run made nothing but its results: no temporary, beside them or in a folder.
    for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
      // Looks at the name of every entry at any depth; results such as f.dc or x.dc do not contain
      // ".dc-".
      EXPECT_EQ(e.path().filename().string().find(".dc-"), std::string::npos) << e.path();
    }
    // A round trip gives the input back.
    if (fs::exists(dir / "p") && h.Exit == 0) {
      // Only rows that unpack p.dc make a file p. After a failed run its content is not judged.
      EXPECT_EQ(ReadFile(dir / "p"), plain);
    }
    if (fs::exists(dir / "f.dc") && h.Exit == 0) {
      EXPECT_EQ(Str(ReadFile(dir / "f.dc")), packed);
    }
  }
}

// The completion as bash runs it: COMP_WORDS split as readline splits them ('=' a word of its
// own), one candidate per line.
TEST(CliHabits, CompletionOffersEveryWordAndKeepsNamesWhole) {
  TempDir dir;
  // The space is the point: a completion that splits names at blanks would offer "a" and "b.txt"
  // on two lines.
  WriteFile(dir / "a b.txt", ToBytes("x"));
  WriteFile(dir / "c.dc", ToBytes("x"));
  struct Case {
    std::string words;  // COMP_WORDS, the last one being completed
    std::string expected;
  };
  // The last word is completed as a whole, so "rle,b" must come back as "rle,bac" and not as
  // "bac". In "--chain = l" the words are numbered 0 to 3 and the completion has to look back past
  // the "=" to find the option. After -d the subcommand analyse is no longer offered, but the file
  // name is.
  const std::vector<Case> cases = {
      {"datacompressie-cli a", "a b.txt\nanalyse\n"},
      {"datacompressie-cli -d a", "a b.txt\n"},
      {"datacompressie-cli --de", "--decompress\n"},
      {"datacompressie-cli --com", "--compress\n"},
      {"datacompressie-cli --te", "--test\n"},
      {"datacompressie-cli --li", "--list\n"},
      {"datacompressie-cli --b", "--best\n"},
      {"datacompressie-cli --chain = l", "lzw\n"},
      {"datacompressie-cli -C rle,b", "rle,bac\n"},
      {"datacompressie-cli --chain rle,s", "rle,sw\n"},
  };
  const std::string script = fs::path(DC_SOURCE_DIR) / "cli/datacompressie-cli.bash";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // Arrays and here-strings need bash itself. The single quotes keep the outer shell from
    // expanding anything, so neither the script's path nor the words may contain one. sort makes
    // the result independent of the order in which candidates are found.
    const CliResult r =
        RunShell("bash -c 'source \"" + script + "\"; read -ra COMP_WORDS <<< \"" + c.words +
                     "\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _datacompressie_cli; "
                     "printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort'",
                 dir.Path());
    EXPECT_EQ(r.Out, c.expected) << r.Err;
  }
}

TEST(CliHabits, ManualPagePassesMandocLint) {
  const std::string page = fs::path(DC_SOURCE_DIR) / "cli/datacompressie-cli.1";
  TempDir dir;
  // Findings are sent to standard output, so exact equality demands both a zero status and not one
  // line of complaint at the style level. Where mandoc is not installed the status differs and the
  // test fails instead of skipping.
  const CliResult r =
      RunShell("mandoc -Tlint -W style '" + page + "' 2>&1; echo exit=$?", dir.Path());
  EXPECT_EQ(r.Out, "exit=0\n");
}

}  // namespace
}  // namespace dc::test
