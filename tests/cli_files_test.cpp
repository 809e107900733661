// End-to-end tests of datacompressie-cli on files: default names, overwrite refusal, --rm,
// several files, folders, tagged inputs and the warning for a result larger than its input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "pipeline/container.h"
#include "tests/support/cli_process.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> contents

// Runs the command-line program in a fresh folder for each case and compares the files left there,
// names and bytes, with an expected map. Plant writes the starting files, the program runs in that
// folder, and Snapshot reads the tree back into the same map type. Most expected containers come
// from calling the library's Compress directly, so the cases check that program and library agree
// byte for byte, not that an encoding stays fixed. Str bridges the library's Bytes and the strings
// the maps hold.
std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Only 17 different lines occur in the 300, so the text shrinks well. That matters to the rows
// that want standard error empty, because a result larger than its input draws a warning.
const std::string kText = [] {
  std::string t;
  for (int i = 0; i < 300; ++i) t += "regel " + std::to_string(i % 17) + " van de tekst\n";
  return t;
}();
// Differs from kText in content and length, so a mix-up between two files in one run shows in the
// snapshot.
const std::string kOther = [] {
  std::string t;
  for (int i = 0; i < 40; ++i) t += "a second, shorter file with words of its own\n";
  return t;
}();
// What the default chain (one LZW stage) makes of them.
const std::string kTextDc = Str(Compress(ContainerKind::Lzw, ToBytes(kText)));
// Constants at namespace scope are initialised from top to bottom within a file, so the containers
// must stay below the texts they are made from.
const std::string kOtherDc = Str(Compress(ContainerKind::Lzw, ToBytes(kOther)));
// Four tag bytes and then ordinary text: the start claims a HUF container, but what follows was
// never encoded. The rows on refusal, --tagged and --layers 1 rest on this.
const std::string kTagged = std::string("huf\x1A", 4) + kOther;

// Makes the parent folders first, because writing a file does not create them. For "d/e/b.txt"
// this gives d and d/e; for a bare name the parent is the folder itself, which exists already, and
// nothing happens.
void Plant(const fs::path& dir, const Files& files) {
  for (const auto& [name, contents] : files) {
    fs::create_directories((dir / name).parent_path());
    WriteFile(dir / name, ToBytes(contents));
  }
}

// Keys are paths relative to the folder, so the result can be compared with maps written by hand
// whatever the temporary folder is called. Only regular files are entered: a subfolder shows up
// through the files in it, and an empty one does not show at all.
Files Snapshot(const fs::path& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), dir).string()] = Str(ReadFile(e.path()));
    }
  }
  return files;
}

// One run of the program: the files it finds, its arguments, and what it must leave and say. The
// fields are filled by position in the table, so a new field belongs at the end, with a default,
// as out has.
struct Case {
  std::string what;
  Files before;
  std::vector<std::string> args;
  // In these rows 0 also covers a run that only warns, 2 is a refusal or wrong usage, 3 an input
  // that cannot be opened, and 4 a damaged container. With several files the highest stands:
  // "missing" gives 3 and the refused b.txt gives 2, so that run ends with 3.
  int exit;
  std::string err;       // part of standard error; "" means standard error stays empty
  // Inputs must be listed here too unless --rm takes them away. A refused run therefore repeats
  // its before map, which proves that nothing was touched.
  Files after;           // every file in the folder afterwards
  std::string out = "";  // part of standard output, when given
};

// Rows are independent of each other and may be added in any order. A new row should list the
// whole folder in its after map, since one file too many fails it as surely as one too few.
TEST(CliFiles, TableOfCases) {
  // Some rows depend on how layers nest. In a.dc.dc, HUF wraps RLE, which wraps the LZW container
  // kTextDc; --layers 2 takes off the outer two and leaves kTextDc whole, under a name that lost
  // one suffix. The tagged file needs --layers 1 because its own first bytes would otherwise pass
  // for a further layer. The row with the cut input gets its expected a.txt from the library's
  // Decompress on the same shortened bytes, so it need not say how much text survives the missing
  // three bytes.
  const std::vector<Case> cases = {
      {"compress writes FILE.dc and keeps FILE",
       {{"a.txt", kText}},
       {"compress", "a.txt"},
       0,
       "",
       {{"a.txt", kText}, {"a.txt.dc", kTextDc}},
       "a.txt: OldFsize=" + std::to_string(kText.size()) +
           " , NewFsize=" + std::to_string(kTextDc.size()) + " , Ratio="},
      {"decompress writes FILE from FILE.dc",
       {{"a.txt.dc", kTextDc}},
       {"decompress", "a.txt.dc"},
       0,
       "",
       {{"a.txt", kText}, {"a.txt.dc", kTextDc}}},
      {"-d is decompress",
       {{"a.txt.dc", kTextDc}},
       {"-d", "a.txt.dc"},
       0,
       "",
       {{"a.txt", kText}, {"a.txt.dc", kTextDc}}},
      {"decompress refuses a name without the suffix",
       {{"a.bin", kTextDc}},
       {"decompress", "a.bin"},
       2,
       "'a.bin': unknown suffix, use -o",
       {{"a.bin", kTextDc}}},
      {"-o names the output of a name without the suffix",
       {{"a.bin", kTextDc}},
       {"decompress", "-o", "plain", "a.bin"},
       0,
       "",
       {{"a.bin", kTextDc}, {"plain", kText}}},
      {"an existing output is not overwritten",
       {{"a.txt", kText}, {"a.txt.dc", "keep me"}},
       {"compress", "a.txt"},
       2,
       "'a.txt.dc' already exists; not overwritten",
       {{"a.txt", kText}, {"a.txt.dc", "keep me"}}},
      {"an existing -o output is not overwritten",
       {{"a.txt.dc", kTextDc}, {"out", "keep me"}},
       {"decompress", "a.txt.dc", "-o", "out"},
       2,
       "'out' already exists; not overwritten",
       {{"a.txt.dc", kTextDc}, {"out", "keep me"}}},
      {"-f replaces an existing output",
       {{"a.txt", kText}, {"a.txt.dc", "old"}},
       {"compress", "-f", "a.txt"},
       0,
       "",
       {{"a.txt", kText}, {"a.txt.dc", kTextDc}}},
      {"--rm removes the input after success",
       {{"a.txt", kText}},
       {"compress", "--rm", "a.txt"},
       0,
       "",
       {{"a.txt.dc", kTextDc}}},
      {"--rm keeps the input of a refused run",
       {{"a.txt", kText}, {"a.txt.dc", "old"}},
       {"compress", "--rm", "a.txt"},
       2,
       "already exists; not overwritten",
       {{"a.txt", kText}, {"a.txt.dc", "old"}}},
      {"--rm after decompression",
       {{"a.txt.dc", kTextDc}},
       {"decompress", "--rm", "a.txt.dc"},
       0,
       "",
       {{"a.txt", kText}}},
      {"several files, each on its own",
       {{"a.txt", kText}, {"b.txt", kOther}},
       {"compress", "a.txt", "b.txt"},
       0,
       "",
       {{"a.txt", kText}, {"b.txt", kOther}, {"a.txt.dc", kTextDc}, {"b.txt.dc", kOtherDc}}},
      {"one failing file does not stop the others; the worst code counts",
       {{"a.txt", kText}, {"b.txt", kOther}, {"b.txt.dc", "old"}},
       {"compress", "missing", "b.txt", "a.txt"},
       3,
       "'missing'",
       {{"a.txt", kText}, {"b.txt", kOther}, {"b.txt.dc", "old"}, {"a.txt.dc", kTextDc}}},
      {"several compressed files back",
       {{"a.txt.dc", kTextDc}, {"b.txt.dc", kOtherDc}},
       {"decompress", "a.txt.dc", "b.txt.dc"},
       0,
       "",
       {{"a.txt.dc", kTextDc}, {"b.txt.dc", kOtherDc}, {"a.txt", kText}, {"b.txt", kOther}}},
      {"-o with several files is a usage error",
       {{"a.txt", kText}, {"b.txt", kOther}},
       {"compress", "-o", "x", "a.txt", "b.txt"},
       2,
       "single input",
       {{"a.txt", kText}, {"b.txt", kOther}}},
      {"a folder without -r is skipped",
       {{"d/a.txt", kText}},
       {"compress", "d"},
       2,
       "'d' is a folder; skipped (use -r to walk it)",
       {{"d/a.txt", kText}}},
      {"-r compresses every file of a folder tree but the compressed ones",
       {{"d/a.txt", kText}, {"d/e/b.txt", kOther}, {"d/old.dc", kTextDc}},
       {"compress", "-r", "d"},
       0,
       "",
       {{"d/a.txt", kText},
        {"d/a.txt.dc", kTextDc},
        {"d/e/b.txt", kOther},
        {"d/e/b.txt.dc", kOtherDc},
        {"d/old.dc", kTextDc}}},
      {"-r decompresses only the compressed files of a folder tree, --rm removes them",
       {{"d/a.txt.dc", kTextDc}, {"d/e/b.txt.dc", kOtherDc}, {"d/note", "plain"}},
       {"decompress", "-r", "--rm", "d"},
       0,
       "",
       {{"d/a.txt", kText}, {"d/e/b.txt", kOther}, {"d/note", "plain"}}},
      {"a file that begins with a tag is not compressed",
       {{"t", kTagged}},
       {"compress", "t"},
       2,
       "'t' already begins with the HUF tag",
       {{"t", kTagged}}},
      {"-f only replaces: it does not compress a file that begins with a tag",
       {{"t", kTagged}},
       {"compress", "-f", "t"},
       2,
       "(--tagged compresses it anyway, and decompress --layers N then gives it back)",
       {{"t", kTagged}}},
      {"--tagged compresses a file that begins with a tag",
       {{"t", kTagged}},
       {"compress", "--tagged", "t"},
       0,
       "",
       {{"t", kTagged}, {"t.dc", Str(Compress(ContainerKind::Lzw, ToBytes(kTagged)))}}},
      {"--layers 1 gives back a file that was compressed with --tagged",
       {{"t.dc", Str(Compress(ContainerKind::Lzw, ToBytes(kTagged)))}},
       {"decompress", "--layers", "1", "t.dc"},
       0,
       "",
       {{"t", kTagged}, {"t.dc", Str(Compress(ContainerKind::Lzw, ToBytes(kTagged)))}}},
      {"--layers N stops after N of more layers, with the inner container whole",
       {{"a.dc.dc",
         Str(Compress(ContainerKind::Huf, Compress(ContainerKind::Rle, ToBytes(kTextDc))))}},
       {"decompress", "--layers", "2", "a.dc.dc"},
       0,
       "",
       {{"a.dc.dc",
         Str(Compress(ContainerKind::Huf, Compress(ContainerKind::Rle, ToBytes(kTextDc))))},
        {"a.dc", kTextDc}}},
      {"--layers takes a number from 1 to 64",
       {{"a.dc", kTextDc}},
       {"decompress", "--layers", "0", "a.dc"},
       2,
       "--layers takes a number of layers from 1 to 64, not '0'",
       {{"a.dc", kTextDc}}},
      {"--rm keeps a cut input and says why",
       {{"a.txt.dc", kTextDc.substr(0, kTextDc.size() - 3)}},
       {"decompress", "--rm", "a.txt.dc"},
       4,
       "cut short: the end code is missing; the bytes decoded before the damage are in 'a.txt'\n"
       "datacompressie-cli: warning: 'a.txt.dc' is kept (--rm): a layer did not end where its "
       "format says it ends",
       {{"a.txt.dc", kTextDc.substr(0, kTextDc.size() - 3)},
        {"a.txt",
         Str(Decompress(ContainerKind::Lzw, ToBytes(kTextDc.substr(0, kTextDc.size() - 3))))}}},
      {"--rm keeps an input with bytes after its end",
       {{"a.txt.dc", kTextDc + "x"}},
       {"decompress", "--rm", "a.txt.dc"},
       4,
       "(layer 1, LZW): 1 byte follows the end of the container",
       {{"a.txt.dc", kTextDc + "x"}, {"a.txt", kText}}},
      {"decompressing a plain file is refused",
       {{"p.dc", kText}},
       {"decompress", "p.dc"},
       2,
       "'p.dc' is not a compressed file",
       {{"p.dc", kText}}},
      {"a larger result is a warning, not an error",
       {{"x", "xyz"}},
       {"compress", "x"},
       0,
       "warning: 'x': the result (",
       {{"x", "xyz"}, {"x.dc", Str(Compress(ContainerKind::Lzw, ToBytes("xyz")))}}},
      {"-q silences the result line and the warning",
       {{"x", "xyz"}},
       {"compress", "-q", "x"},
       0,
       "",
       {{"x", "xyz"}, {"x.dc", Str(Compress(ContainerKind::Lzw, ToBytes("xyz")))}}},
      {"the chain is -C or --chain",
       {{"a.txt", kText}},
       {"compress", "-C", "rle,huf", "a.txt"},
       0,
       "",
       {{"a.txt", kText},
        {"a.txt.dc",
         Str(Compress(ContainerKind::Huf, Compress(ContainerKind::Rle, ToBytes(kText))))}}},
      {"an empty file gives the ratio as text",
       {{"empty", ""}},
       {"compress", "empty"},
       0,
       "warning",
       {{"empty", ""}, {"empty.dc", Str(Compress(ContainerKind::Lzw, {}))}},
       "Ratio=n.v.t."},
      {"the output may not be the input itself",
       {{"a.txt", kText}},
       {"compress", "-f", "-o", "a.txt", "a.txt"},
       2,
       "is the input itself",
       {{"a.txt", kText}}},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message. The checks below are EXPECTs, so one failing row does
    // not keep the others from running.
    SCOPED_TRACE(c.what);
    // A new folder for each row, because the rows reuse names such as a.txt and a.txt.dc with
    // different contents.
    TempDir dir;
    Plant(dir.Path(), c.before);
    const CliResult r = RunCli(c.args, dir.Path());
    EXPECT_EQ(r.Exit, c.exit) << r.Err;
    // Silence needs a comparison of its own: every string contains the empty string, so the search
    // below would accept any message at all.
    if (c.err.empty()) {
      EXPECT_EQ(r.Err, "");
    } else {
      // Looks for a fragment, so a row pins the words that matter and not the program's prefix or
      // the rest of the line.
      EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
    }
    // A row that leaves out its last field passes here whatever was printed, because the empty
    // string is found at position 0.
    EXPECT_NE(r.Out.find(c.out), std::string::npos) << r.Out;
    // Map equality covers names and contents in both directions, so this also catches a temporary
    // left behind, an input changed by a refused run, or an output written in spite of an error.
    EXPECT_EQ(Snapshot(dir.Path()), c.after);
  }
}

// Two containers one after the other, as `compress -c a b` writes them: decompressing gives
// the first, and says that more follows instead of passing it over.
TEST(CliFiles, ConcatenatedContainersAreNotSilentlyCutToTheFirst) {
  TempDir dir;
  Plant(dir.Path(), {{"a", kText}, {"b", kOther}});
  // With -c both results go to standard output in the order of the arguments, and no a.dc or b.dc
  // is involved.
  const CliResult both = RunCli({"compress", "-c", "a", "b"}, dir.Path());
  ASSERT_EQ(both.Exit, 0) << both.Err;
  // Stops the test unless the output is the two containers and nothing between them; the byte
  // count expected further down depends on that.
  ASSERT_EQ(both.Out, kTextDc + kOtherDc);
  WriteFile(dir / "both.dc", ToBytes(both.Out));
  const CliResult r = RunCli({"decompress", "-c", "both.dc"}, dir.Path());
  // The first text comes out complete and yet the status is 4, so a script that looks only at the
  // status learns that not everything was unpacked.
  EXPECT_EQ(r.Exit, 4);
  EXPECT_EQ(r.Out, kText);
  // The number is the size of the whole second container, which shows that decoding stopped
  // exactly at the end of the first and took no byte too many.
  EXPECT_NE(r.Err.find("damaged container 'both.dc' (layer 1, LZW): " +
                       std::to_string(kOtherDc.size()) + " bytes follow the end of the container"),
            std::string::npos)
      << r.Err;
  // The test command must judge the same file the same way, although it writes no decoded output.
  const CliResult test = RunCli({"test", "both.dc"}, dir.Path());
  EXPECT_EQ(test.Exit, 4);
}

TEST(CliFiles, ResultsGetTheUsualModeAndNoTemporaryIsLeft) {
  TempDir dir;
  Plant(dir.Path(), {{"a.txt", kText}});
  // Three stages, so that there are intermediate results which could leave a temporary behind; a
  // single stage would prove less.
  ASSERT_EQ(RunCli({"compress", "-C", "rle,lzw,huf", "a.txt"}, dir.Path()).Exit, 0);
  struct stat st {};
  // An ASSERT, because the mode checked below means nothing when stat has failed.
  ASSERT_EQ(stat((dir / "a.txt.dc").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. A file
  // created between these two calls would get wider permissions than usual.
  const mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 this expects 0666 & ~022 = 0644. A result renamed from a private temporary
  // of mode 0600 without adjusting its mode would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // The two files are a.txt and a.txt.dc.
  EXPECT_EQ(Snapshot(dir.Path()).size(), 2u);
}

}  // namespace
}  // namespace dc::test
