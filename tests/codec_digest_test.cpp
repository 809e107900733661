// Every codec's exact bytes, pinned: a 64-bit digest of each container for the Canterbury and
// Calgary files and for generated inputs, and of what each decoder writes (and reports) for
// cut and altered containers. The digests were taken from the codecs as they stood before
// their hot loops were rewritten for speed; any change to a container byte or to a decoder's
// output on a damaged container shows here.
//
// DC_PRINT_DIGESTS=1 prints the tables in the source's own syntax instead of checking them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

// The order here is the column order of the first seven digests in each kContainers row, so moving
// a kind shifts the meaning of the columns and every row would have to be printed again. The
// damage table stores its kind in each row, so there the order decides just the order in which
// rows are printed. A new kind also needs the sevens and eights in ContainersAreUnchanged and the
// size of ContainerRow::digests raised.
constexpr ContainerKind kKinds[] = {ContainerKind::Rle, ContainerKind::Lzw, ContainerKind::Huf,
                                    ContainerKind::Vbc, ContainerKind::Ftt, ContainerKind::Sw,
                                    ContainerKind::Bac};

// 64-bit FNV-1a of the bytes, with the length and one extra byte folded in last.
std::uint64_t Digest(const Bytes& bytes, std::uint8_t extra = 0) {
  // The standard 64-bit FNV offset basis, and the factor in mix is the matching FNV prime. Both
  // are part of what the tables pin: another start value or factor changes all the digests at
  // once.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) {
    // XOR before multiply is what makes this the 1a form; the other order is plain FNV-1 and gives
    // different digests. The multiply is on an unsigned 64-bit value, so it wraps modulo 2^64 by
    // definition and gives the same result on any platform.
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (const std::uint8_t b : bytes) mix(b);
  // The length goes in low byte first by shifting, not by reading memory, so the byte order of the
  // machine has no effect. A length of 300 (0x012C) mixes 0x2C, then 0x01, then six zeros.
  for (int s = 0; s < 64; s += 8) mix(static_cast<std::uint8_t>(bytes.size() >> s));
  // The extra byte is mixed even when it is 0: the XOR then leaves h alone, but the multiply still
  // happens. Containers use the default 0, while UnpackDigest passes 1 or 2.
  mix(extra);
  return h;
}

// Looks just at the first character of the variable. Unset, empty, "0" and "01" all mean check
// against the tables; "1" or any other text means print. Both tests consult it for each row, and
// in print mode they skip the table comparison.
bool Printing() {
  const char* v = std::getenv("DC_PRINT_DIGESTS");
  return v != nullptr && *v != '\0' && *v != '0';
}

// Turns a missing codec into an exception that names the problem, where dereferencing the null
// pointer would be undefined. The tests use the returned entry for its Name, in failure messages
// and in the printed rows. The reference is to the entry that the lookup found, not to a copy.
const CodecEntry& Entry(ContainerKind kind) {
  const CodecEntry* e = FindCodecByKind(kind);
  if (e == nullptr) throw std::runtime_error("codec not in the table");
  return *e;
}

// Compresses in a fresh codec context (fresh LZW workspace, RLE marker `marker`).
Bytes Pack(ContainerKind kind, const Bytes& input, std::uint8_t marker = 0) {
  CodecContext context;
  // The marker is set before the scope is opened, so it is in place by the time Compress runs.
  // Compress takes no context argument; the scope is what connects the two.
  context.Source.Marker = marker;
  // The scope is declared after the context, so it is destroyed first and does not outlive the
  // object it was given. Swapping the declarations is not possible without breaking that order. A
  // context per call also keeps the digest of one container from depending on what was packed
  // before it.
  CodecContextScope scope(context);
  return Compress(kind, input);
}

// Decompresses in a fresh codec context; the output with the result folded into its digest.
std::uint64_t UnpackDigest(ContainerKind kind, const Bytes& container, Bytes* output = nullptr) {
  // Nothing is set in this context, not even the RLE marker. A container packed with the marker
  // 0x65 therefore has to decode without the caller passing that marker along, which the round
  // trip in ContainersAreUnchanged exercises.
  CodecContext context;
  CodecContextScope scope(context);
  CodecResult result;
  Bytes decoded = Decompress(kind, container, &result);
  // Success folds in 1 and failure 2, so a decoder that writes the same bytes but changes its
  // verdict still gets a new digest. The digest has to be taken before the move on the next line,
  // since decoded has no dependable content afterwards.
  const std::uint64_t d = Digest(decoded, result.IsOk() ? 1 : 2);
  if (output) *output = std::move(decoded);
  return d;
}

// Deterministic generated inputs that reach the codecs' less common paths.
std::vector<std::pair<std::string, Bytes>> GeneratedInputs() {
  // The names are keys, not just labels: kContainers and kDamages are searched by them, and
  // DamagedContainersDecodeAsBefore picks its inputs by comparing them. Renaming one here means
  // renaming it in those places too. The order of the entries is the order in which rows are
  // printed.
  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.emplace_back("empty", Bytes{});
  inputs.emplace_back("one byte", Bytes{0x61});
  inputs.emplace_back("five bytes", ToBytes("hello"));
  // The length and the other arguments of these generator calls are part of the pinned input.
  // Changing one changes the bytes, and with them the row's digests, though no codec has changed.
  inputs.emplace_back("random 100000", RandomBytes(100000, 7));
  inputs.emplace_back("skewed 40 of 200000", SkewedBytes(200000, 40, 3));
  inputs.emplace_back("skewed 256 of 150000", SkewedBytes(150000, 256, 5));
  // Parentheses ask for 300000 copies of zero. Braces, as in the one-byte input above, would list
  // the elements instead.
  inputs.emplace_back("zeros 300000", Bytes(300000, 0));
  {
    // Runs of every length from 1 to 600 of changing values, the marker's value among them.
    Bytes b;
    // A fixed start value makes the sequence, and so the digests, the same in each run. The first
    // step gives x = 3554416254, whose bits 16 to 23 are 0xDC, so the input opens with a single
    // byte 0xDC.
    std::uint32_t x = 12345;
    for (int len = 1; len <= 600; ++len) {
      // A linear congruential step in 32-bit unsigned arithmetic, where the wrap modulo 2^32 is
      // part of the generator. A wider type for x would give a different sequence. x advances on
      // each pass, including those that use 0 and ignore the drawn value.
      x = x * 1103515245u + 12345u;
      // Each seventh length gets the value 0, which is the default marker in Pack, so runs of 7,
      // 14 and so on up to 595 consist of the marker byte itself. Other lengths take bits 16 to 23
      // of x, because the lowest bits of a generator with a power-of-two modulus repeat after very
      // few steps.
      const auto v = static_cast<std::uint8_t>(len % 7 == 0 ? 0 : (x >> 16) & 0xFF);
      // The lengths add up to 600 * 601 / 2 = 180300 bytes.
      b.insert(b.end(), static_cast<std::size_t>(len), v);
    }
    inputs.emplace_back("runs 1..600", std::move(b));
  }
  {
    Bytes b;
    const std::string line = "the quick brown fox jumps over the lazy dog, 0123456789!\n";
    // Each pass adds the 57 characters of the line and one letter, so the input is 4000 * 58 =
    // 232000 bytes. The letter follows the newline and so stands at the start of the next line. It
    // runs from A to Z and starts over, which makes the whole text repeat after 26 * 58 = 1508
    // bytes.
    for (int i = 0; i < 4000; ++i) {
      b.insert(b.end(), line.begin(), line.end());
      b.push_back(static_cast<std::uint8_t>('A' + i % 26));
    }
    inputs.emplace_back("text lines", std::move(b));
  }
  {
    // A slowly growing pattern: long dictionary strings, never the same twice.
    Bytes b;
    // Pass i adds i bytes of "abcabc..." and starts again at 'a', so the input grows as nothing,
    // "a", "ab", "abc", "abca" and so on. The 300 passes add 0 + 1 + ... + 299 = 44850 bytes,
    // which stays below the size limit in the condition.
    for (int i = 0; i < 300 && b.size() < 200000; ++i) {
      for (int k = 0; k < i; ++k) b.push_back(static_cast<std::uint8_t>('a' + k % 3));
    }
    inputs.emplace_back("growing pattern", std::move(b));
  }
  {
    Bytes b(70000);
    // The multiplication binds tighter than the shift, so this is (i * i) >> 5 cut to its low
    // byte. For i = 100 that is 10000 >> 5 = 312, stored as 56; the first six bytes, for i from 0
    // to 5, are 0. Only bits 5 to 12 of the square survive, so the width of size_t does not affect
    // the result.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * i >> 5);
    inputs.emplace_back("squares", std::move(b));
  }
  return inputs;
}

// Turns each file of the two archives into a named input. The files are whatever CorpusFiles
// returns, and each needs a row in kContainers, or ContainersAreUnchanged stops at it. An empty
// result is left for the caller to deal with.
std::vector<std::pair<std::string, Bytes>> CorpusInputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const char* archive : {"cantrbry.tar.gz", "calgary.tar.gz"}) {
    for (const auto& path : CorpusFiles(archive)) {
      // The first four letters of the archive name become the prefix, so alice29.txt from
      // cantrbry.tar.gz is called "cant/alice29.txt". The prefix keeps files of the two archives
      // apart in the name-keyed maps. Directories are dropped, so within one archive the bare file
      // names have to be distinct.
      inputs.emplace_back(std::string(archive).substr(0, 4) + "/" + path.filename().string(),
                          ReadFile(path));
    }
  }
  return inputs;
}

// Container digests: one row per input, one column per codec in kKinds order, plus RLE with
// the marker 0x65 in the last column.
struct ContainerRow {
  // The lookup key; it must match, character for character, the name given by GeneratedInputs or
  // CorpusInputs.
  const char* name;
  // Indexes 0 to 6 follow kKinds and were packed with marker 0; index 7 is RLE again with marker
  // 0x65.
  std::uint64_t digests[8];
};

// Rows are found by name, so their order does not matter, but the columns are read by position.
// The rows for cant/ptt5 and calg/pic are equal in all eight columns; the input's name is not part
// of a digest, so equal input bytes give equal rows, and this is no copying slip.
const ContainerRow kContainers[] = {
    // clang-format off
    {"empty", {0x3d5264832fb6121full, 0x4a3e71901289d724ull, 0x6699cc36cddced9dull, 0xa9a29cc65376c186ull, 0xf6744262d36a54fbull, 0x849bb7b9ad4497c8ull, 0xf55a341b5f0ee96eull, 0xe1c0937c8834d7aeull}},
    {"one byte", {0x98aef026c451e48full, 0x8d538550a403037full, 0x78e7f1261db6857aull, 0x1165a7a9e9953f46ull, 0x5a5e9e8ae050496aull, 0x9f5257cd68dc182aull, 0x440347c492d80b0bull, 0x43d758f43e3ca8d4ull}},
    {"five bytes", {0xbeac343bb4df0d56ull, 0x0752149a9ee4eb13ull, 0x304cfc2d95acabbfull, 0x53848c57a5390078ull, 0x6e0a4db00ac293faull, 0x19af88d5d06d6fdbull, 0x459186d27d12f95eull, 0xf1f5fbdf3f471071ull}},
    {"random 100000", {0x3b683d524431ab7bull, 0x62332378df4ec88full, 0xb0444f5bbc23d99bull, 0xd6db753584506a3bull, 0x8ca98bbe243f5e67ull, 0xe0450ea46ec036aaull, 0x3c7595dff033709bull, 0x4f09a37e241f80c4ull}},
    {"skewed 40 of 200000", {0x402920387dde1872ull, 0x2f713eebdffd1ac1ull, 0xc42ce107ff23eee5ull, 0xdf6aa2944d057443ull, 0xbff6b3642690dea0ull, 0xf27db12cbd58f5edull, 0xe0da47f0c3bce698ull, 0x8dfd8ffed1b2966aull}},
    {"skewed 256 of 150000", {0x560263c055a94c0aull, 0x8e64782a84072a20ull, 0xe6e8c1149b7a2bd4ull, 0x287d656fd3d3322eull, 0x825b978c5890c850ull, 0x27d3ae3c6db6d9f4ull, 0xb05e647ebf6ab02cull, 0xb747f04ae3780affull}},
    {"zeros 300000", {0xbdb495f7ed7ef938ull, 0x4c0441068a03a10full, 0xc198bb2f431074a9ull, 0x0518c42af5b32712ull, 0xe42d1a143b1caf1aull, 0xbd60d0e98f5b7a47ull, 0x77fd148286e90b1cull, 0x458603f33e393fffull}},
    {"runs 1..600", {0x50e56a5c3098da46ull, 0x3fb88c8e4e7c5949ull, 0x74455d99d4707af2ull, 0x7d97e4a85b53bdacull, 0xd838c6918c39f429ull, 0x09d0bfa767510066ull, 0x3711cfab16f1967aull, 0x18a318ed1718f06eull}},
    {"text lines", {0x53341693ceab0234ull, 0xed242f595bd6d4a4ull, 0xd625d078a646c8dbull, 0x07f8ab25d128cef5ull, 0x8a3f743691b71b3cull, 0xf4635fc8ab9052b8ull, 0x2317522a5480057cull, 0x320f9495b0dd79daull}},
    {"growing pattern", {0x011e39a8c9c85e5aull, 0xe6d071561211c01cull, 0x60121028469dedc2ull, 0x7239cc4c7a947131ull, 0xd5d877746eff457eull, 0xd971fab1609d34f9ull, 0x8cdb871efbdb7188ull, 0xeaea0e95d8596db7ull}},
    {"squares", {0x41fd06d9975b0168ull, 0x551b09264090a948ull, 0x4a186b367590649full, 0x8170f55b50d872b6ull, 0x9f911a76f05d73caull, 0x18b20f52437408b6ull, 0x1e3759b47e5b23e7ull, 0xec6a15ee49f15e62ull}},
    {"cant/alice29.txt", {0x5ee4c60965f9f8afull, 0x830114ce7cc718c1ull, 0x87b5e1961c1eb58full, 0x42f7ba173b4d7c00ull, 0x9330af04c733dcbbull, 0x2d077c2ceabf5f7eull, 0xd61fdc94e46c49deull, 0x638a7abe40917abcull}},
    {"cant/asyoulik.txt", {0x41860fd7bc2b186aull, 0x2fd480649caf1226ull, 0xa7073fba28ab6c44ull, 0x0cafaee03a5161efull, 0x82930419a02419a8ull, 0xbae15441d440e90aull, 0x812d599f422fa377ull, 0xd07072751895461cull}},
    {"cant/cp.html", {0xde6acbcd709d5342ull, 0x3fd5e7474a7593e1ull, 0xb545feb329fd05c1ull, 0x3bcb2ca976d4d98bull, 0xb9130ddc8a22c10cull, 0x36b97c49ecc10d82ull, 0x24370f699d69d41dull, 0xf8329cf19c6e579aull}},
    {"cant/fields.c", {0xb0bf788f2198d2d7ull, 0xf2fb02eb5a4248ceull, 0x1de622a21a62b114ull, 0x4164099d873cd1a0ull, 0x72b7e6f1dc4f46baull, 0x8bc1a306e3eb4d4eull, 0xee68180d1ec2722bull, 0xde0b8295d8578d4dull}},
    {"cant/grammar.lsp", {0x3de7456d03750411ull, 0x53220056b89c75b7ull, 0x6dbaf68469b41ab3ull, 0xd85e31bb89e9e7a7ull, 0x8c872606048e3fe1ull, 0xb6ce91fd49d62678ull, 0x7f8b02dbae4113d8ull, 0x3b2e23b576e13418ull}},
    {"cant/kennedy.xls", {0x30d92f240bbf0a47ull, 0x1b2bae5c7cfec99bull, 0xaeaa1fa201e52b6eull, 0x9c5810a949fe8118ull, 0x17e5a247a2c88b0eull, 0x82a39de8f539f420ull, 0xcade24246856228aull, 0x79f4d75fbec428f4ull}},
    {"cant/lcet10.txt", {0x3ba669501e027e4aull, 0x92185e34ef8f7ca9ull, 0xb22fae538e25f3ffull, 0x8db44ab1a89dcfddull, 0x791059a8e2c6cd62ull, 0xd34ed0d7e65c55e0ull, 0x2fe9be1da5194b54ull, 0x00c6ffcb9977053aull}},
    {"cant/plrabn12.txt", {0x9a87b847b80a63ccull, 0x05992ae18b1218fbull, 0xa9fa81f091fb378full, 0xf233701aac50a077ull, 0xef1635aa0db5e782ull, 0x325874b0df4648f8ull, 0x271d8645981b2da0ull, 0x7819a433ae4c7670ull}},
    {"cant/ptt5", {0xa2e153e7899ab41bull, 0x4c934cafecb8f3ceull, 0x0733d5961519df49ull, 0xffe8b0cb5fc40b0bull, 0xc3e0c256ebef5827ull, 0xbaa6c2258a6571bcull, 0x85251c7d4d9d3fd5ull, 0xe6b6287384c4188eull}},
    {"cant/sum", {0xd8fc91c840138f67ull, 0xbfc32616aebb4537ull, 0xc6372f3e248e6842ull, 0x56d4340d1d2133c0ull, 0x4c1076bf0408c588ull, 0x80e87b4db0088cb8ull, 0x9abdee1023c9d10cull, 0x327db16f1ae6db52ull}},
    {"cant/xargs.1", {0xf54d5d7174a9c24aull, 0x9179d0e0ea06f682ull, 0xe41ed69c255bba10ull, 0x9f2420b0ec098fbcull, 0xdbd697599a5dfbd7ull, 0xf61ff1d79755019cull, 0xe2b7d7c050383fcdull, 0x8394887f625770a1ull}},
    {"calg/bib", {0xecf26b01f1fb485aull, 0x92f13110c762bf4bull, 0x72191d090bdfce20ull, 0x0602cc1a9dc83496ull, 0xb7f97249457bcee6ull, 0xfe2dd43e88a83848ull, 0xad6e75c932852fa6ull, 0xa6b542e4589d988full}},
    {"calg/book1", {0xeef2f9ef47814e84ull, 0x88312eb788f28315ull, 0x09dd104a666beec6ull, 0x3193697feb665fb6ull, 0xc7e732e597c1b96dull, 0x45956eead557458full, 0x2ec1a01b8ea04d74ull, 0xd7757b57757b5f17ull}},
    {"calg/book2", {0x5af4c865fb58adb7ull, 0x4395811aa30e2e23ull, 0xb003cf1979903f8cull, 0x23351d4864ae7255ull, 0x1e9440867f5f19eeull, 0xd82030166429243aull, 0x93ef4b8fdbefe405ull, 0x9ec78979f0afcbdcull}},
    {"calg/geo", {0x00819a1c9142ae11ull, 0xfcf8644c9b83c2cdull, 0x8177c5faf4bc731full, 0xf3874ff5ff9cf1c4ull, 0x5e040b8a63cf659bull, 0xaf80e78d393ae00dull, 0x8b92a392a058f74dull, 0x888699bf1ce7e037ull}},
    {"calg/news", {0x609020edb3758041ull, 0x87cd732d7efcd547ull, 0x3bfe6daa08417581ull, 0xaed4393c06a02b39ull, 0x19e6055e45c4f137ull, 0xc1229a1c7645a591ull, 0xdc3b5787a67eca01ull, 0x86b4a0d01641179bull}},
    {"calg/obj1", {0xbebd169fdcc1d35cull, 0x733e494ff79414bdull, 0x77836083c69709dbull, 0xee044a53efbe0bf7ull, 0x21041f93f33168c6ull, 0x819dd7b3ff357cabull, 0xd027ec65295d1bcdull, 0x2a389735f8931520ull}},
    {"calg/obj2", {0x2f3c234e496f60ccull, 0xa74a8b04806d5260ull, 0xef10c6ca7d809edbull, 0xc2f509e25d12a107ull, 0x00fba89e53108d9aull, 0x23e5f27be53f7fffull, 0x66547c4f9581c0cfull, 0x16564208f6da221full}},
    {"calg/paper1", {0x5138108f2f38ba06ull, 0x1d3791a25fddac13ull, 0x22366ebd60ac9abbull, 0xd8cb9d29a7ac0541ull, 0x0e0eefe6b50df232ull, 0x9b181b2862d52344ull, 0x76857898bd75d2a3ull, 0xbf474dee30e1ee1eull}},
    {"calg/paper2", {0xa2d2d14523efb59full, 0xeb0708473b4c432cull, 0xcc0f53db3953a508ull, 0xbb1b0f538acb4437ull, 0x418d4227e52b0df6ull, 0xc7084914e356d134ull, 0x8de69880f306319aull, 0xe0a4d7bf1ec12b8aull}},
    {"calg/paper3", {0xfbfffec1d7663698ull, 0xf7043f4c56db17b5ull, 0xff9ac149757054c7ull, 0x45f188cfc0751d8cull, 0x990845ab2ffd073full, 0x5840e5289fd7057aull, 0x13a3f2692925762bull, 0x847aa0146805c954ull}},
    {"calg/paper4", {0x6553de6f4300108aull, 0xceafb2967b29bb03ull, 0x6c7284b806d89f43ull, 0x6fbad3d9e0329ff9ull, 0xcb9f8a3d005b2a37ull, 0x1dd8e6c9d43f8a42ull, 0x6b2f9265ad413467ull, 0xed6492969be29a08ull}},
    {"calg/paper5", {0x4780975023d5c4f8ull, 0x8dad5525757cc878ull, 0x75404dd0f54ce4d2ull, 0x8ac80ef3f114e932ull, 0xce95c4ca32da3fd0ull, 0x83fbcacb386234d4ull, 0xcfeef709a2e61b35ull, 0xf7291d756db8931dull}},
    {"calg/paper6", {0xb44860e7b8f17c21ull, 0x6bce932c26510f17ull, 0x5af772a1380951b4ull, 0x26bb00743c87e4f5ull, 0x7c7c2bf9569ca2c6ull, 0x7950c63a3ce3ebdbull, 0xa39843368d01f4f7ull, 0x77226b4fa9335236ull}},
    {"calg/pic", {0xa2e153e7899ab41bull, 0x4c934cafecb8f3ceull, 0x0733d5961519df49ull, 0xffe8b0cb5fc40b0bull, 0xc3e0c256ebef5827ull, 0xbaa6c2258a6571bcull, 0x85251c7d4d9d3fd5ull, 0xe6b6287384c4188eull}},
    {"calg/progc", {0xe9c808380b62f268ull, 0x7ba81d302a825a95ull, 0xb45990811803b2a5ull, 0x4bb6fdc2f84fe25full, 0x661fff91edc1e4ccull, 0x70fcecb43b63778cull, 0x2b01a96f5f62a3d1ull, 0x2242a9499e6195d3ull}},
    {"calg/progl", {0x44f5ca9add38f1daull, 0x08fafd5804a46c66ull, 0xe33b35a364d6dbb4ull, 0x2a1068b7e9ac3e52ull, 0x51306fe0ffa55b83ull, 0x88876b713e4cf821ull, 0x843132dbbce387e2ull, 0x39bcf2e75f959676ull}},
    {"calg/progp", {0x14a820fadbb4c1deull, 0xe339e98fa7f59fb1ull, 0xb0db749750b8d159ull, 0xcd310b944b995157ull, 0xab7bb75949b2db7full, 0x7483af4832b98ca4ull, 0xc2beb5881b0ba409ull, 0x140b56c07e51f08full}},
    {"calg/trans", {0xd9fc79a67d6cb8a1ull, 0xa68d5abe5f7721ebull, 0xf3d6c29fe57e441aull, 0xad2a7cb45223947full, 0xb1c63077b985551cull, 0x4c50e860ca73d376ull, 0xeb6495bc0b9c8c15ull, 0x45a18d2b5d1b7eadull}},
    // clang-format on
};

// Digests of the decoders' outputs on damaged containers: per input and codec, the container
// cut and altered in several ways (see Damages).
struct DamageRow {
  const char* name;
  // Together with the name this forms the key, so each input has one row per codec.
  ContainerKind kind;
  // The index is the position in the vector Damages returns: 0 to 3 are the cuts, 4 the flipped
  // middle byte, 5 the 0xFF byte, 6 the 0x00 byte, 7 the cleared stretch, 8 the stretch of 0xFF
  // and 9 the dropped last byte.
  std::uint64_t digests[10];
};

// Seven inputs times seven codecs, 49 rows, found by name and kind. A digest covers only the
// decoded bytes and the result, not the codec, so two decoders that write the same bytes and
// report the same result share a value, as the last column of the Huf and Vbc rows shows. These
// values record what the decoders do with damaged data; they do not say that the output resembles
// the input.
const DamageRow kDamages[] = {
    // clang-format off
    {"random 100000", ContainerKind::Rle, {0x464696dfc21addf9ull, 0x0d91a2b35bb9aafeull, 0xe86fd510d743b7dfull, 0x560a042482893f42ull, 0x6b1e274f0fd76c80ull, 0x0757c27cbf227801ull, 0x912719fa121c8c3cull, 0x1411324705c09761ull, 0x94474f73d6977cc1ull, 0x6c67e5abf05ac5c0ull}},
    {"random 100000", ContainerKind::Lzw, {0xaf2ee69945d55380ull, 0x6d62dd6b95393d98ull, 0xe725e9310748642full, 0x4fa48ea457f0ae71ull, 0x36ae548babfba34full, 0x3fd8b339e19b10abull, 0x1df6e2fe1ddd50ddull, 0x3cd084cced7ee024ull, 0xc3178cf6df5d7a81ull, 0xb17540e9fc95479full}},
    {"random 100000", ContainerKind::Huf, {0xf0e89afe07a15ac4ull, 0x9ab3d061ad24a8f0ull, 0x47cbe5317f1eda06ull, 0x239f880b9084718aull, 0x01335de59de12467ull, 0xb17541e9fc954952ull, 0x2457204c48a20902ull, 0xc985ea86ecc41865ull, 0x76af3859c2af23ebull, 0x6c67e8abf05acad9ull}},
    {"random 100000", ContainerKind::Vbc, {0xdb49ffa91779d78dull, 0xbc917bf7c84d2a8dull, 0x6ff03102d6cb141full, 0x5effeb2b4db84eb8ull, 0x3066ea1309e6f0b3ull, 0xc20ace07b9b249d8ull, 0x7ef7832a2ebbf84bull, 0xad9799d8bc40c31aull, 0x72330a83e05ced3dull, 0x6c67e8abf05acad9ull}},
    {"random 100000", ContainerKind::Ftt, {0xc2ed8c01e70175aeull, 0xba7b1a52ded79af8ull, 0xbd3d91d635cf5439ull, 0x748b0dab61e2274aull, 0xd242599591f024daull, 0xa8a9b6b21b51f468ull, 0x840c7b57b533748eull, 0xcb2a6b7a4acac5dcull, 0x16dc1304ff9a67dcull, 0x6c67e5abf05ac5c0ull}},
    {"random 100000", ContainerKind::Sw, {0x9909c359015e3d75ull, 0x0d91a1b35bb9a94bull, 0xd241c79f70c9a2bfull, 0x560a032482893d8full, 0xb80775e06a697454ull, 0x77172d2495664722ull, 0x2e60c856ad72bc02ull, 0x8cd013b8a8023608ull, 0x9bcb3b87956d0214ull, 0x2fc4d4bc2eeff660ull}},
    {"random 100000", ContainerKind::Bac, {0x3cd8996fc1cd3f59ull, 0xbfed4b223bdbe3a3ull, 0x9b8265751e884b41ull, 0x7ef2cea55e5a2a0aull, 0xf64779235bcfc661ull, 0x3879d5723cadebd0ull, 0x0868f7d018db9d22ull, 0xca0faed0dc2fd6e9ull, 0xb7609b2644bce86aull, 0x8d1fc7fd60abd823ull}},
    {"skewed 256 of 150000", ContainerKind::Rle, {0x5ce28c1b22683f9cull, 0x2dd567b11ef48552ull, 0x76de472bbe5681b7ull, 0x6e80d497aae53e9full, 0x2962c5be02209f13ull, 0xd7632454f93fd099ull, 0x65568acf779791f4ull, 0xd8c63d45848ff12aull, 0x8b2ab8b6d91e10deull, 0xbcae4f1bb32831acull}},
    {"skewed 256 of 150000", ContainerKind::Lzw, {0x2bd29d34e1d242f9ull, 0x34b210bf824c1028ull, 0xcc1658672ba97067ull, 0x69bf07e94adbc92eull, 0x4e297e0d632febd6ull, 0x3b69f05ae51c2ea2ull, 0xfc2051b8588fcd1bull, 0xf6f6183c7004b59eull, 0x21ad6150e769f317ull, 0xdd38a205b8468b8eull}},
    {"skewed 256 of 150000", ContainerKind::Huf, {0x7a4dab75dc311752ull, 0x5d3b9dbb9115e8c8ull, 0xe2a745ab239ade83ull, 0x4790aece43345752ull, 0x4a73e6f649fae02bull, 0xdd38a105b84689dbull, 0xe754e64ebc52a464ull, 0x87c2748b6fb6a3aeull, 0xe9f9e24f8a361404ull, 0xbcae521bb32836c5ull}},
    {"skewed 256 of 150000", ContainerKind::Vbc, {0xdec3772d5252464full, 0x16daab548b505242ull, 0x8d8bae1ff3c92ae8ull, 0x3da167e6c3c3b38aull, 0x0c460d9c9a6564c6ull, 0x6977a652495a165dull, 0xbe6f983c30b120feull, 0xa473320c6be0801eull, 0x6b2e7af8b0d2e5bcull, 0xbcae521bb32836c5ull}},
    {"skewed 256 of 150000", ContainerKind::Ftt, {0x5a4a94ffa23b979cull, 0xc7a364e32850d21eull, 0x96419996a857e9f5ull, 0x4722e7dae91131c3ull, 0xe57afacdca00164full, 0xf1f725a3c77e33c4ull, 0xfc5d13bb1b3e7e6full, 0xec233d0178d9b8a1ull, 0x094846d72a487c4eull, 0xbcae4f1bb32831acull}},
    {"skewed 256 of 150000", ContainerKind::Sw, {0x2ec5f27a3dcc054eull, 0x33796067283c6c29ull, 0x8f5d4d22d4666848ull, 0x87151c3ed20250d3ull, 0x60828eeed4dfea89ull, 0xcead19aa2a718b03ull, 0x4eb81fc55b08174aull, 0x584136e9e260d12dull, 0xc94a585606f1913eull, 0xbe78b8991cc34c76ull}},
    {"skewed 256 of 150000", ContainerKind::Bac, {0x3d4fa5acca945bdaull, 0xcc23783fe6cc5152ull, 0xca02e0ac9502d149ull, 0x0bb056d6349635b0ull, 0xf2fcb1ae727a51a5ull, 0x165627b14872eae9ull, 0xdd38a105b84689dbull, 0x47b02e8a3c03a25cull, 0x88b4a3479917a907ull, 0xed384ecb547551deull}},
    {"runs 1..600", ContainerKind::Rle, {0x36005e23a5450be1ull, 0xc36a40e3dd3a52a2ull, 0x67097e8fa385703eull, 0x7bc60e88571b7878ull, 0xe7b8ed34db95044dull, 0xa5b117a7c846c806ull, 0x3d2d25747633c321ull, 0xa102ce2226591bbbull, 0xdf65dc9bd2b08ff6ull, 0x09b6e3618f30728full}},
    {"runs 1..600", ContainerKind::Lzw, {0x7878d8a1cbd8a531ull, 0xb8593328eacb6fc9ull, 0xbbbd4b7fbb350954ull, 0x557ccd0dde45d8d9ull, 0xc8096037b449efa1ull, 0x6dbf11f282d46b8dull, 0x9a140a3307a1bbfdull, 0xd383e93318e086b1ull, 0x56e1f8faa3932dd3ull, 0xd41525a97e019018ull}},
    {"runs 1..600", ContainerKind::Huf, {0x4e8267c665106112ull, 0x970e2a710168baf8ull, 0xa0180f4105ce8618ull, 0x5cad9f3635ff3d91ull, 0xd2d82ee02ae75722ull, 0xd41528a97e019531ull, 0x9816d2f8c7ddb472ull, 0x64d34cc087b68958ull, 0x66d5a836a86dabbdull, 0xb54a095b6594aaceull}},
    {"runs 1..600", ContainerKind::Vbc, {0x50f9244170f9a6dcull, 0xbea11d0fd094eb95ull, 0x92f7bd3826e05863ull, 0xb805c10140354238ull, 0x777a3375b4439eb4ull, 0x7ce8fae29a8e3cb8ull, 0xd41528a97e019531ull, 0xd41528a97e019531ull, 0xc8ae2b1797a3c7bfull, 0xb54a095b6594aaceull}},
    {"runs 1..600", ContainerKind::Ftt, {0xa5054ad8699e379aull, 0x7de12ec52e784faeull, 0x8245ec20518a30e9ull, 0x5fa72b3319e1db4full, 0xcfe3e516a2b5197eull, 0x829598081b459691ull, 0xf2c89f8f48c874eeull, 0xde02420bdae560c1ull, 0xfc784fa146e10199ull, 0xb54a085b6594a91bull}},
    {"runs 1..600", ContainerKind::Sw, {0x9de67c57805c59a4ull, 0x0ebc4070d20f75e2ull, 0xc13bc0654f15e7c9ull, 0xd979fcd187f62c30ull, 0xc40319c92be74597ull, 0x90639104c9eef2e6ull, 0xf248a2c1766d8eacull, 0x73e4695c9fde272cull, 0x0e9079a466ccb97full, 0xd9f485e2e6141ed0ull}},
    {"runs 1..600", ContainerKind::Bac, {0x78aec05d2ea7f634ull, 0xa5c9e5807a92ed36ull, 0xfd18df13f0609d34ull, 0xfdc7243da73fb6b6ull, 0xb2a14db8a972f65dull, 0x408ecd8045c20e49ull, 0xd41528a97e019531ull, 0x95a6dc6fbeef17e8ull, 0x5d70381dc95fd8f3ull, 0xed117b83e2cb6fd0ull}},
    {"text lines", ContainerKind::Rle, {0x86b00fcecbb18635ull, 0xa3961e4eb813005full, 0x2e6da9189dad9575ull, 0x13805c29d312e927ull, 0x1aabf26ad79b535dull, 0xd4adc8fbe6e9169dull, 0x1cd170691441b270ull, 0xda7e9bbd85b7042eull, 0xd0f5872fbdaaf60aull, 0xdcdfc5836df2e33eull}},
    {"text lines", ContainerKind::Lzw, {0x84db1eadb6478ed8ull, 0x6b048c46dca7eefbull, 0x01182657032fa29dull, 0x01f54037ba5b244cull, 0x4bc6b0a8aa0f8084ull, 0x26c28fd538b2430full, 0xf871b22d59b46228ull, 0x934516530205e851ull, 0x0f76637cc9eeb4aaull, 0x901f9f67e74b334aull}},
    {"text lines", ContainerKind::Huf, {0xf38be638afadffc5ull, 0xcaf232559e0b6a4eull, 0xeff94b02cda36bd3ull, 0x8bd6ad9d682c9ebdull, 0x18ffe6c62f661480ull, 0x901f9e67e74b3197ull, 0xc81987e319c654d9ull, 0x0cd569c058bce6b4ull, 0xfd3a0dc51b282f03ull, 0xdcdfc4836df2e18bull}},
    {"text lines", ContainerKind::Vbc, {0x8adf8eacd5bc0dabull, 0x2c382ff2bf93c1e9ull, 0xc8343eab56355a04ull, 0x42e37fa6f312deadull, 0x8a4a240222407e3dull, 0x0ed42a722ed5b81eull, 0x3a4e3b5ebcf8e835ull, 0x2d013c3805bc7b48ull, 0xebd90e61a313bb79ull, 0xdcdfc4836df2e18bull}},
    {"text lines", ContainerKind::Ftt, {0x5cc946e8677383b8ull, 0xc691d3149aa679a7ull, 0x67a62374d20ceee5ull, 0x7975e45bc5573906ull, 0x40b0d81dc44194c5ull, 0x9a49229b35f6377full, 0x8e38d44829e21a84ull, 0xd4937ff51e2d191cull, 0x7d310e596975fe54ull, 0xdcdfc5836df2e33eull}},
    {"text lines", ContainerKind::Sw, {0x301f2a42830a2259ull, 0x508529aae1255be5ull, 0xf4ca6a9cc8179187ull, 0xd06160a4174ddc53ull, 0xcfcd07923a259275ull, 0x2b496d71e04d5eddull, 0xd1d9dc5e14f981c7ull, 0xd1497091eae00680ull, 0x7fb2574e1880ac36ull, 0x5db3a73777ffa471ull}},
    {"text lines", ContainerKind::Bac, {0x2f95388662432db7ull, 0x94a8a4a462fcdf54ull, 0x4536212286d95921ull, 0x7133ba375bfd91caull, 0xac1b194c40092940ull, 0x0fd76e2b7740aa63ull, 0x269280a295e4903eull, 0x8cd7f3c6eb96bda3ull, 0xb1e3524a3f0748f2ull, 0x3c2dda50a818afbcull}},
    {"growing pattern", ContainerKind::Rle, {0x58f6dfe641ad9683ull, 0x8f9fefdc1fd68351ull, 0xe9d8ae2a2c2d4c78ull, 0x8217f2faac7c86beull, 0xe3a739790ff6014bull, 0x0acee4057127ae53ull, 0x96385d819696a6f4ull, 0x17f01e7ee6882d7cull, 0x487238f2e293ae20ull, 0x381747f3aa71d9b0ull}},
    {"growing pattern", ContainerKind::Lzw, {0x1049ad78fb953d0cull, 0xb11b008d90f4c665ull, 0xa9c542f19432fd82ull, 0x5cfe6d31d90f360aull, 0xf038508599b66ecfull, 0x7614c46c7bed6133ull, 0x945f241a451bca7dull, 0x355e56bac6e5a992ull, 0x938cd38850b9b68aull, 0xcbfd95b5e94f5da4ull}},
    {"growing pattern", ContainerKind::Huf, {0xace3d9053c15be3dull, 0x6db4c74d50993cdeull, 0xc27d4bed60505e60ull, 0x8e038603efa50a84ull, 0x77c47da0136cf791ull, 0xb9c4d8c8f8db266bull, 0x893f8034b7f3bd05ull, 0x7c66e6a21ab694b6ull, 0xae4e1985b655700aull, 0x294336268e7ff8a2ull}},
    {"growing pattern", ContainerKind::Vbc, {0xc66a89b7606cd376ull, 0x38bb30f5dc8a7969ull, 0x93980bb9b6231733ull, 0x276ab2517a1e8829ull, 0x178477f1bec36a8full, 0x4f58d16713f578c5ull, 0x50b7073f568fb90aull, 0x30d04eaf089da53bull, 0x3b888244cc80bf67ull, 0x38174af3aa71dec9ull}},
    {"growing pattern", ContainerKind::Ftt, {0x6fc00e84224c569aull, 0x6d2d8547f70c7821ull, 0xcc6c6293456dc509ull, 0x40c56976369b0b75ull, 0x9b1b334ffef4aefbull, 0x450dc800575c60c3ull, 0xb43233fc7d09b57full, 0x7861db8bc6a36f09ull, 0x27c7a6f5239bdeb2ull, 0x381747f3aa71d9b0ull}},
    {"growing pattern", ContainerKind::Sw, {0x44664500ba317273ull, 0x04802afaafb6175cull, 0x560e814ca777df76ull, 0xc60b08bdd5a4d5ddull, 0x78c432f55a5b7dd3ull, 0xcf667e86c24be909ull, 0xd2240c190f760d5eull, 0x379f8735a9919cc6ull, 0xe96e691c902f24f5ull, 0x8418cfada9127dd6ull}},
    {"growing pattern", ContainerKind::Bac, {0xf14518d3edfeb780ull, 0x64428aff36f5ad68ull, 0x230016f7579724e4ull, 0xc9e926fccaa12e6cull, 0x3eb2463ed420696eull, 0x4a1330f8a28f36e8ull, 0x4556e0e9d95fa910ull, 0x438854dcbcc3a812ull, 0x7cc2d1bb4e98e119ull, 0x59aabc0be2cf0817ull}},
    {"cant/alice29.txt", ContainerKind::Rle, {0x6d297233a49681b5ull, 0xfce333bdd79662dcull, 0x3186cee983f526faull, 0x9d541c527945cd5bull, 0xc2d5d8263984bf6cull, 0x06f0141c6e26d776ull, 0xd3266303b78a9926ull, 0x2938252d02409986ull, 0x773628956790bac0ull, 0x2b1d10122767af97ull}},
    {"cant/alice29.txt", ContainerKind::Lzw, {0x697040fc686afceeull, 0xb3559c1037b23f13ull, 0x9432d8732eb8929cull, 0xa3b895b72c8e38fcull, 0xb4a533e368632bd1ull, 0x068199fb3621145aull, 0xaf155ecbeacfc6bdull, 0x43f01ac8ffdbe6eeull, 0x12508d1e9027d51aull, 0xa79bcd1b77df4497ull}},
    {"cant/alice29.txt", ContainerKind::Huf, {0x57784b7743cafde8ull, 0xd553062a34d7d189ull, 0x87a4062ebc30883bull, 0xf73e526bdd486edbull, 0xe8797d108e71b827ull, 0xa79bce1b77df464aull, 0x2c9e1c4a4f12e9bfull, 0x5b326b3b5467ddd3ull, 0x80643cb09685289full, 0x2b1d11122767b14aull}},
    {"cant/alice29.txt", ContainerKind::Vbc, {0x93b122be8ea82a5full, 0xe84e86a76b046033ull, 0xd2bc5dc3f7d5c4b2ull, 0xf75971a2c2e6dc27ull, 0x5bf4159e249351f9ull, 0x44115ff70f7916a0ull, 0x342878e2f9a8e29aull, 0x55c7ba26a1806096ull, 0x5b63a4db69a9319cull, 0x2b1d11122767b14aull}},
    {"cant/alice29.txt", ContainerKind::Ftt, {0x84da393aeca86fc6ull, 0x352111b5bbf7d9f7ull, 0xc5a94dcc8d611839ull, 0xef875dacb53952f7ull, 0xdb75c416ccad731cull, 0x160087f08a6dd6e0ull, 0x9f0dee3a7edbfb90ull, 0xf38d9d51c6aed03dull, 0x43a6cc0189b40b84ull, 0x2b1d10122767af97ull}},
    {"cant/alice29.txt", ContainerKind::Sw, {0x2b21570b3cda5d4bull, 0xc9da87cd4c6f8230ull, 0x1392cf6990e86380ull, 0x6f3d4c14f96b2f05ull, 0x6b96cc84d3cae358ull, 0x1b6ca1c4111cf931ull, 0x485d6e367003c030ull, 0xd43ac756e71f790full, 0xae90ba57ef455524ull, 0x2b1d11122767b14aull}},
    {"cant/alice29.txt", ContainerKind::Bac, {0x822d5f3d9225b926ull, 0x97e7edf255ea83d7ull, 0x110ae04f2a30e7a0ull, 0x177076d1d806bb75ull, 0x97617e440cf20c73ull, 0x19f4d915785f648cull, 0x7adff891fc858b6cull, 0xa2494f1abbf84548ull, 0x2aa04f46d52859d8ull, 0x2b1d11122767b14aull}},
    {"calg/obj2", ContainerKind::Rle, {0x0ea8cd733018f002ull, 0x60639687a4165aacull, 0xa7ac587d243be086ull, 0x7c6fd928e13444c6ull, 0x07cf066736a16328ull, 0x866e14cc11796c31ull, 0x6356d226949a7463ull, 0x5d71a6075f54b596ull, 0x1b52e6e82fb173f7ull, 0xe5dbdc583766cf44ull}},
    {"calg/obj2", ContainerKind::Lzw, {0xa9b42ffb1ab7621dull, 0x74764332283dd8e0ull, 0xfa13d5989c3f3259ull, 0xee8aceb75657d04aull, 0xafa44cfd9d533324ull, 0x243171c6b8c26f07ull, 0x42daa8c5cee3f728ull, 0x6707d86893c651e8ull, 0x95716392b1050f14ull, 0xfd02f577596584afull}},
    {"calg/obj2", ContainerKind::Huf, {0xb4b5ddcfd2df4026ull, 0x92acce98cca50b7eull, 0xcc369fa37d4739eaull, 0x3341b435c515bd76ull, 0xe637e3e344e5b87dull, 0xfd02f67759658662ull, 0x1b70e9f14052b0eeull, 0x8cb1cf171d8225fcull, 0xa61af0bf2a00197aull, 0xe5dbdf583766d45dull}},
    {"calg/obj2", ContainerKind::Vbc, {0x66f5bc58e76aa31eull, 0x3ad3299a2f9a450full, 0x81eb613993131ef5ull, 0xd05bcc44c46c55afull, 0xaa4b620c85a5c78eull, 0xcf088a072618295bull, 0x25b6eee8e357e7aeull, 0x11589533baa9c7bdull, 0x03d750928cbe73b7ull, 0xe5dbdf583766d45dull}},
    {"calg/obj2", ContainerKind::Ftt, {0x729562cae7ea013bull, 0xa2dece102120ebdfull, 0xfcaab51e81d124bcull, 0x72d02de85e9a8104ull, 0xad4ab1bad4fbe040ull, 0x14ba1dcdc894ef05ull, 0xcd7e2127764849bbull, 0x633256815167fff3ull, 0xf55573373694ac60ull, 0xe5dbdc583766cf44ull}},
    {"calg/obj2", ContainerKind::Sw, {0x8f6c821a85d50c39ull, 0xa806d866b46d2ba0ull, 0x89653d14f79a688eull, 0xd0f51fe2a3c02604ull, 0xc1fe6bcdd6a1d194ull, 0xbd986df5c329cf99ull, 0xfd02f67759658662ull, 0x60d2f92e5492482full, 0x2aa5a65a0ecf8366ull, 0xa5532e8714df876full}},
    {"calg/obj2", ContainerKind::Bac, {0x4bca801a723f7682ull, 0x1522cf9c213b51a7ull, 0xa3b1d1102c63b815ull, 0xaa4bd6d2ff69e209ull, 0x1831a1e8f9288d80ull, 0x7f459da19443d8aeull, 0xb90bee4febd0030bull, 0x5652e20c5f84115eull, 0xd14178950bb43bc1ull, 0xb168045bdd5b5c85ull}},
    // clang-format on
};

// The damaged variants of a container: cut at four points, the body's middle byte flipped,
// a byte early in the body and one late in it overwritten with 0xFF and 0x00, a stretch
// cleared, a stretch of 0xFF, and the last byte dropped.
std::vector<Bytes> Damages(const Bytes& c) {
  std::vector<Bytes> v;
  const std::size_t n = c.size();
  // Keeps the first 20, 40, 60 and 80 percent. Multiplying before dividing keeps the cuts evenly
  // spread: 103 bytes are cut to 20, 41, 61 and 82, where n / 5 * k would give 20, 40, 60 and 80.
  for (int k = 1; k <= 4; ++k) v.emplace_back(c.begin(), c.begin() + static_cast<long>(n * k / 5));
  // A negative value asks for an XOR with 0x5A, and a value from 0 to 255 is written as it is. The
  // work is done on a copy of the container, so each variant carries one kind of damage and they
  // do not add up.
  auto altered = [&](std::size_t at, std::size_t len, int value) {
    Bytes b = c;
    // The upper bound is clipped to the container, so a stretch near the end is shortened: with n
    // = 50 the one starting at n / 3 = 16 stops at 50, not 56. If the start is already at or past
    // the end, the loop does not run and the variant is an unchanged copy.
    for (std::size_t i = at; i < std::min(n, at + len); ++i) {
      // XOR with a nonzero constant is sure to change the byte. Overwriting is not: a byte that
      // already holds the value stays as it was.
      b[i] = value < 0 ? static_cast<std::uint8_t>(b[i] ^ 0x5A) : static_cast<std::uint8_t>(value);
    }
    return b;
  };
  // The order of these calls is the column order of DamageRow::digests. A variant added, removed
  // or moved here needs kDamages printed again, and a new count needs the tens in the row type and
  // in the test changed as well. For n = 1000 the places touched are 500, 256, 750, 333 to 372 and
  // 666 to 705.
  v.push_back(altered(n / 2, 1, -1));
  v.push_back(altered(n / 4 + 6, 1, 0xFF));
  v.push_back(altered(3 * n / 4, 1, 0x00));
  v.push_back(altered(n / 3, 40, 0x00));
  v.push_back(altered(2 * n / 3, 40, 0xFF));
  // The check on n keeps the end from moving before the beginning when the container is empty; the
  // variant is then empty too.
  v.emplace_back(c.begin(), c.end() - (n > 0 ? 1 : 0));
  return v;
}

// Packs each input eight ways, digests the containers, decodes them again and compares the digests
// with the input's row in kContainers. The round trip is checked in print mode as well, so a table
// printed from a codec that cannot restore its input comes with failures.
TEST(CodecDigest, ContainersAreUnchanged) {
  auto inputs = GeneratedInputs();
  const auto corpus = CorpusInputs();
  // A missing corpus ends the test as a failure here; without this the generated inputs alone
  // could pass and hide that the real files were never tried.
  ASSERT_FALSE(corpus.empty()) << "the corpus archives are missing";
  inputs.insert(inputs.end(), corpus.begin(), corpus.end());

  std::map<std::string, const ContainerRow*> expected;
  // The map points into the constant table, which lives as long as the program. If two rows had
  // the same name, the later one would replace the earlier.
  for (const auto& row : kContainers) expected[row.name] = &row;
  if (Printing()) std::printf("    // containers\n");
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    std::uint64_t got[8];
    for (int k = 0; k < 8; ++k) {
      // Pass 7 goes back to RLE, this time with the marker 0x65, and fills the last column.
      const ContainerKind kind = k < 7 ? kKinds[k] : ContainerKind::Rle;
      const Bytes container = Pack(kind, input, k < 7 ? 0 : 0x65);
      got[k] = Digest(container);
      Bytes decoded;
      // Called for its output parameter here; the digest it returns is not needed, as the decoded
      // bytes are compared with the input directly.
      UnpackDigest(kind, container, &decoded);
      EXPECT_TRUE(decoded == input) << Entry(kind).Name << " does not round-trip";
    }
    if (Printing()) {
      std::printf("    {\"%s\", {", name.c_str());
      for (int k = 0; k < 8; ++k) {
        // The zero-padded width keeps the 16 hex digits that the table uses. The cast matches the
        // format, because std::uint64_t may be unsigned long on some platforms and unsigned long
        // long on others.
        std::printf("0x%016llxull%s", static_cast<unsigned long long>(got[k]), k < 7 ? ", " : "");
      }
      std::printf("}},\n");
      // Skips the lookup, so an input that has no row yet can still be printed and then pasted
      // into the table.
      continue;
    }
    const auto it = expected.find(name);
    // Has to be fatal, since the loop below dereferences the iterator. It leaves the whole test,
    // so inputs after the first one without a row are not looked at in that run.
    ASSERT_NE(it, expected.end()) << "no digests for this input";
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(got[k], it->second->digests[k])
          << (k < 7 ? Entry(kKinds[k]).Name : "rle, marker 0x65") << " container changed";
    }
  }
}

// Packs seven chosen inputs with each codec, damages each container in ten ways and pins what the
// decoder writes and reports. Nothing is compared with the original input, because a damaged
// container need not restore it; what counts is that the behaviour stays the same.
TEST(CodecDigest, DamagedContainersDecodeAsBefore) {
  const auto all = GeneratedInputs();
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const auto& [name, input] : all) {
    // The spelling must agree with GeneratedInputs. A name that matches nothing there is simply
    // not picked, and its rows in kDamages would then go unused without a failure.
    if (name == "skewed 256 of 150000" || name == "text lines" || name == "runs 1..600" ||
        name == "growing pattern" || name == "random 100000") {
      inputs.emplace_back(name, input);
    }
  }
  const auto corpus = CorpusInputs();
  for (const auto& [name, input] : corpus) {
    if (name == "cant/alice29.txt" || name == "calg/obj2") inputs.emplace_back(name, input);
  }

  std::map<std::pair<std::string, ContainerKind>, const DamageRow*> expected;
  // The name is converted to std::string for the key, so the lookup compares text and not the
  // addresses of literals.
  for (const auto& row : kDamages) expected[{row.name, row.kind}] = &row;
  if (Printing()) std::printf("    // damages\n");
  for (const auto& [name, input] : inputs) {
    for (const ContainerKind kind : kKinds) {
      SCOPED_TRACE(name + " " + Entry(kind).Name);
      // Pack runs with its default marker 0, so RLE is damaged in that form only and there is one
      // row per kind.
      const auto variants = Damages(Pack(kind, input));
      // Guards the fixed array and the loops below: with fewer variants the indexing would run
      // past the vector, and with more the extra ones would go unchecked.
      ASSERT_EQ(variants.size(), 10u);
      std::uint64_t got[10];
      for (int k = 0; k < 10; ++k)
        got[k] = UnpackDigest(kind, variants[static_cast<std::size_t>(k)]);
      if (Printing()) {
        // Builds the enumerator from the codec's name by raising its first letter and adding the
        // rest, so "rle" becomes ContainerKind::Rle. The printed row compiles only while names and
        // enumerators agree in this way.
        std::printf("    {\"%s\", ContainerKind::%c%s, {", name.c_str(),
                    std::toupper(Entry(kind).Name[0]), Entry(kind).Name + 1);
        for (int k = 0; k < 10; ++k) {
          std::printf("0x%016llxull%s", static_cast<unsigned long long>(got[k]), k < 9 ? ", " : "");
        }
        std::printf("}},\n");
        continue;
      }
      // The braces build the pair of name and kind that the map is keyed by.
      const auto it = expected.find({name, kind});
      ASSERT_NE(it, expected.end()) << "no digests for this case";
      for (int k = 0; k < 10; ++k) {
        // The number in the message is the index into Damages, so variant 4 is the container with
        // its middle byte flipped. The trace set above adds the input and the codec.
        EXPECT_EQ(got[k], it->second->digests[k])
            << "damage variant " << k << " decodes differently";
      }
    }
  }
}

}  // namespace
}  // namespace dc::test
