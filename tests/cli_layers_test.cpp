// End-to-end tests of datacompressie-cli test and info: every layer is decoded and reported,
// nothing is written, damage in an inner layer is found while the outer one is sound.
#include <gtest/gtest.h>

#include "pipeline/container.h"
#include "tests/support/cli_process.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

// Checks how the program reports on nested containers without unpacking them to disk. The fixture
// builds one sound file of three layers, one with a sound outer and a damaged inner layer, and a
// plain file, and keeps every intermediate result so that the expected sizes can be computed. Each
// run gets its own folder for temporaries, which FolderSize, counting direct entries and
// subfolders alike, then shows to be empty.
std::size_t FolderSize(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class CliLayers : public ::testing::Test {
 protected:
  // Runs before each test, in a folder of its own. The order matters, as each container is made
  // from the one before it.
  void SetUp() override {
    // Must exist before the program runs, because RunWithTmp points TMPDIR at it.
    fs::create_directory(dir_ / "tmp");
    for (int i = 0; i < 200; ++i) plain_ += "entry " + std::to_string(i % 13) + " of the list\n";
    // Three layers: LZW inside RLE inside HUF.
    lzw_ = Compress(ContainerKind::Lzw, ToBytes(plain_));
    rle_ = Compress(ContainerKind::Rle, lzw_);
    // The outermost layer, so reading goes backwards: huf_ decodes to rle_, that to lzw_, and that
    // to plain_. The decoded size of one layer is thus the stored size of the next.
    huf_ = Compress(ContainerKind::Huf, rle_);
    WriteFile(dir_ / "three.dc", huf_);
    // A sound RLE layer around an LZW layer with a code above the dictionary's next entry.
    WriteFile(dir_ / "inner.dc", Compress(ContainerKind::Rle, Hex("6C 7A 77 1A 00 10 7E 8F FC")));
    WriteFile(dir_ / "plain", ToBytes(plain_));
  }
  // Starts the program through a small shell script that sets TMPDIR for it. The word after the
  // script becomes $0, here the program's path, and the rest becomes "$@", whose quotes keep each
  // argument whole. exec puts the program in the shell's place, so the exit status is its own.
  CliResult RunWithTmp(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/bin/sh", "-c", "TMPDIR=tmp exec \"$0\" \"$@\"", kCliProgram};
    all.insert(all.end(), args.begin(), args.end());
    return RunCli(CliRun{all, dir_.Path(), std::nullopt, -1});
  }
  TempDir dir_;
  std::string plain_;
  Bytes lzw_, rle_, huf_;
};

TEST_F(CliLayers, TestReportsEveryLayerAndWritesNothing) {
  const CliResult r = RunWithTmp({"test", "three.dc"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The whole output is compared, so a change in wording or in the order of layers has to be made
  // here as well.
  EXPECT_EQ(r.Out, "three.dc: layer 1/3 HUF: " + std::to_string(huf_.size()) + " -> " +
                       std::to_string(rle_.size()) + " bytes, structure sound\n" +
                       "three.dc: layer 2/3 RLE: " + std::to_string(rle_.size()) + " -> " +
                       std::to_string(lzw_.size()) +
                       " bytes, structure sound (RLE has no end mark: a cut between codes or a "
                       "changed literal would pass unseen)\n" +
                       "three.dc: layer 3/3 LZW: " + std::to_string(lzw_.size()) + " -> " +
                       std::to_string(plain_.size()) + " bytes, structure sound\n" +
                       "three.dc: ok, 3 layers, original size " + std::to_string(plain_.size()) +
                       " bytes\n");
  EXPECT_EQ(r.Err, "");
  // The four entries are tmp, three.dc, inner.dc and plain, just as SetUp left them.
  EXPECT_EQ(FolderSize(dir_.Path()), 4u);
  EXPECT_EQ(FolderSize(dir_ / "tmp"), 0u) << "a layer's temporary was left";
  // For a sound file -q leaves the exit status as the only answer.
  const CliResult quiet = RunWithTmp({"-t", "-q", "three.dc"});
  EXPECT_EQ(quiet.Exit, 0);
  EXPECT_EQ(quiet.Out + quiet.Err, "");
}

TEST_F(CliLayers, DamageInAnInnerLayerIsFoundWhileTheOuterIsSound) {
  // The sound file comes first and is still reported as ok; the 4 of the damaged one stands for
  // the whole run.
  const CliResult r = RunWithTmp({"test", "three.dc", "inner.dc"});
  EXPECT_EQ(r.Exit, 4);
  // The layer is given as "1" and not as "1/2": the total is left out when decoding breaks off on
  // the way.
  EXPECT_NE(r.Out.find("inner.dc: layer 1 RLE: "), std::string::npos) << r.Out;
  // The 9 is the length of the inner container written in SetUp, and 1 is the single byte decoded
  // before its bad code. Starting the match at the end of the RLE line also proves that the two
  // reports follow each other directly.
  EXPECT_NE(r.Out.find(" would pass unseen)\ninner.dc: layer 2 LZW: 9 -> 1 bytes, damaged: "),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("three.dc: ok, 3 layers"), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("damaged container 'inner.dc' (layer 2, LZW)"), std::string::npos) << r.Err;
  EXPECT_EQ(FolderSize(dir_ / "tmp"), 0u);

  // info must come to the same finding as test and show it in its table.
  const CliResult info = RunWithTmp({"info", "inner.dc"});
  EXPECT_EQ(info.Exit, 4);
  EXPECT_NE(info.Out.find("  2      LZW                 9              1  damaged: "),
            std::string::npos)
      << info.Out;
}

TEST_F(CliLayers, InfoListsLayersSizesAndRatio) {
  const CliResult r = RunWithTmp({"info", "three.dc", "plain"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  char ratio[64];
  // Compressed size as a percentage of the original, so 50 bytes from 200 would read 25.000000%.
  // It spans all layers at once, from huf_ to plain_.
  std::snprintf(ratio, sizeof ratio, "%f%%",
                100.0 * static_cast<double>(huf_.size()) / static_cast<double>(plain_.size()));
  // Rebuilds a table line. The widths make the stored size end in column 30 and the decoded size
  // in column 45, where the headings end too.
  auto row = [](int n, const char* codec, std::size_t stored, std::size_t decoded) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-6d %-6s %14zu %14zu\n", n, codec, stored, decoded);
    return std::string(line);
  };
  // A plain file is only described here and the status stays 0, whereas the test command refuses
  // it with 2.
  EXPECT_EQ(r.Out, "three.dc\n  layer  codec          stored        decoded\n" +
                       row(1, "HUF", huf_.size(), rle_.size()) +
                       row(2, "RLE", rle_.size(), lzw_.size()) +
                       row(3, "LZW", lzw_.size(), plain_.size()) + "  original size " +
                       std::to_string(plain_.size()) + " bytes, compressed size " +
                       std::to_string(huf_.size()) + " bytes, ratio " + ratio +
                       "\n  decompress unpacks 3 layers (--layers N stops sooner)\nplain\n" +
                       "  not compressed (it begins with no known tag), " +
                       std::to_string(plain_.size()) + " bytes\n");
}

TEST_F(CliLayers, InfoJsonForScripts) {
  // The damaged file sets the status to 4, but the JSON must still be complete and list both
  // files.
  const CliResult r = RunWithTmp({"-l", "--json", "three.dc", "inner.dc"});
  EXPECT_EQ(r.Exit, 4);
  char ratio[64];
  // No percent sign this time, as the value stands in the JSON as a bare number.
  std::snprintf(ratio, sizeof ratio, "%f",
                100.0 * static_cast<double>(huf_.size()) / static_cast<double>(plain_.size()));
  const std::string three =
      "{\"file\": \"three.dc\", \"size\": " + std::to_string(huf_.size()) +
      ", \"compressed\": true, \"layers\": [{\"layer\": 1, \"codec\": \"HUF\", \"stored\": " +
      std::to_string(huf_.size()) + ", \"decoded\": " + std::to_string(rle_.size()) +
      ", \"damaged\": false}, {\"layer\": 2, \"codec\": \"RLE\", \"stored\": " +
      std::to_string(rle_.size()) + ", \"decoded\": " + std::to_string(lzw_.size()) +
      ", \"damaged\": false}, {\"layer\": 3, \"codec\": \"LZW\", \"stored\": " +
      std::to_string(lzw_.size()) + ", \"decoded\": " + std::to_string(plain_.size()) +
      ", \"damaged\": false}], \"unpacks\": 3, \"original\": " + std::to_string(plain_.size()) +
      ", \"ratio\": " + ratio + ", \"status\": \"ok\"}";
  // rfind from position 0 can match only at the start, so this means "begins with". It also fixes
  // the comma and line break between two entries.
  ASSERT_EQ(r.Out.rfind("[" + three + ",\n {\"file\": \"inner.dc\"", 0), 0u) << r.Out;
  // In a damaged entry the status follows the layers directly: unpacks, original and ratio are
  // absent.
  EXPECT_NE(r.Out.find("{\"layer\": 2, \"codec\": \"LZW\", \"stored\": 9, \"decoded\": 1, "
                       "\"damaged\": true}], \"status\": \"damaged\", \"error\": \"damaged "
                       "container 'inner.dc' (layer 2, LZW): "),
            std::string::npos)
      << r.Out;
  // The closing quote of the error text, the end of the object and the end of the array. The
  // ASSERT above guarantees enough characters for the subtraction.
  EXPECT_EQ(r.Out.substr(r.Out.size() - 4), "\"}]\n");
}

TEST_F(CliLayers, TestRefusesAPlainFileAndANamedFileThatIsMissing) {
  const CliResult plain = RunWithTmp({"test", "plain"});
  EXPECT_EQ(plain.Exit, 2);
  EXPECT_NE(plain.Err.find("'plain' is not a compressed file"), std::string::npos);
  // The missing file comes first, to show that the run goes on to three.dc and still ends with 3.
  const CliResult missing = RunWithTmp({"test", "absent", "three.dc"});
  EXPECT_EQ(missing.Exit, 3);
  EXPECT_NE(missing.Err.find("cannot open 'absent'"), std::string::npos);
  EXPECT_NE(missing.Out.find("three.dc: ok"), std::string::npos);
}

}  // namespace
}  // namespace dc::test
