// Damaged containers of every codec: what each decoder reports, and that it hands over what it
// decoded before the damage.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/testing.h"

namespace dc::test {
namespace {

// Drops the last bytes with erase, which GCC's sanitizer build does not misread as an overflow.
Bytes Cut(Bytes b, std::size_t drop) {
  // The caller keeps drop at or below b.size(); a larger value would put the start of the erased
  // range before begin().
  b.erase(b.end() - static_cast<std::ptrdiff_t>(drop), b.end());
  return b;
}

// Taking b by value gives the insert its own vector to grow. Append(lzw, lzw) depends on that,
// since a vector must not insert a range of its own elements.
Bytes Append(Bytes b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

// Changes one byte of a copy, so the sound container can serve further cases. The index is not
// checked and must lie inside b.
Bytes Set(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// Each case damages one sound container, decodes it with a fresh result and compares the whole
// message. Where the case also gives the original, the output must be a prefix of it, and an empty
// output passes.
TEST(Damage, EachCodecSaysWhatIsWrong) {
  const Bytes word = ToBytes("abracadabra");
  const Bytes lzw = Compress(ContainerKind::Lzw, word);
  // A value of rank r is coded as r 1-bits and a 0, so the body 59 CF 2C fills 24 bits exactly.
  // Cut to 59 CF it decodes to "abraca" and leaves 1111: r and c now occur once each, yet the
  // table puts 72 before 63, which breaks the order. Cut to 59 it gives "abra", and 63 (99) is the
  // first listed value without a code.
  const Bytes huf =
      Compress(ContainerKind::Huf, word);  // 68 75 66 1A 00 04 61 62 72 63 64 59 CF 2C
  const Bytes vbc = Compress(ContainerKind::Vbc, Hex("41 41 41 42"));  // ... 00 00 C0 81 82
  // Header byte 4 counts 2 fill bits, and 37 is 001101 followed by the fill 11. Changing byte 6 to
  // 36 clears only the last fill bit and leaves the six code bits intact.
  const Bytes vbc05 = Compress(ContainerKind::Vbc, Hex("05"));         // ... 02 00 37
  // The rank table starts at offset 5 with 61, the most frequent value. Writing 61 at 5 + 1
  // therefore repeats it at rank 1, and a container of 200 bytes ends before the table's 256
  // entries do.
  const Bytes ftt = Compress(ContainerKind::Ftt, word);
  // The literal takes 2D, 18 and 24 bytes, 26 in all after the 5 header bytes, so the match token
  // begins at 5 + 26 = 31. Appending another token makes the 6-byte match a short one in the
  // middle of the body, which is allowed only at the end.
  const Bytes sw = Compress(ContainerKind::Sw, Bytes(30, 'x'));    // literal 24, then a match of 6
  const Bytes sw48 = Compress(ContainerKind::Sw, Bytes(48, 'x'));  // literal 24, match of 24
  // Three distinct values need 2 bits per index, so four indices fill one byte exactly. Cutting
  // that byte leaves the bitmap with no index bytes after it.
  const Bytes bac = Compress(ContainerKind::Bac, ToBytes("abca"));
  // Five 3-bit indices use 15 of 16 bits. The spare one is the top bit of the last byte, which is
  // why the case sets 0x80 there.
  const Bytes bac5 = Compress(ContainerKind::Bac, ToBytes("abcde"));  // w = 3: one fill bit
  // With 256 bytes there is no short block at the end, so one appended byte can only be the start
  // of another 32-byte bitmap.
  Bytes block;  // one whole block of three values
  for (int i = 0; i < 256; ++i) block.push_back(static_cast<std::uint8_t>('a' + i % 3));
  const Bytes bac256 = Compress(ContainerKind::Bac, block);
  // The run code is 00 0A 78: marker, count 10 and value. Without its last byte the count has no
  // value to repeat.
  const Bytes rle = Compress(ContainerKind::Rle, Bytes(10, 'x'));  // ... 00 0A 78

  const struct {
    const char* name;
    ContainerKind kind;
    Bytes container;
    Bytes original;  // what the sound container holds, when the output must be a prefix of it
    // The exact text expected in CodecResult::Detail, including numbers such as 97 for the byte
    // 0x61.
    std::string damage;
  } cases[] = {
      // (The code that a cut splits is completed with one-bits and decoded all the same.)
      {"LZW cut by two bytes",
       ContainerKind::Lzw,
       Cut(lzw, 2),
       {},
       "cut short: the end code is missing"},
      {"LZW header alone", ContainerKind::Lzw, Bytes(lzw.begin(), lzw.begin() + 5), word,
       "cut short: the end code is missing"},
      {"LZW and 12 bytes more", ContainerKind::Lzw, Append(lzw, Bytes(12, 'x')), word,
       "12 bytes follow the end of the container"},
      {"LZW and a second container", ContainerKind::Lzw, Append(lzw, lzw), word,
       std::to_string(lzw.size()) + " bytes follow the end of the container"},
      {"HUF table with a value twice", ContainerKind::Huf, Set(huf, 8, 0x61), word,
       "the symbol table lists the value 97 twice"},
      {"HUF cut by a byte", ContainerKind::Huf, Cut(huf, 1), word,
       "the symbol table's order does not match how often the body codes its values"},
      {"HUF cut to its first body byte", ContainerKind::Huf, Cut(huf, 2), word,
       "the symbol table lists the value 99, which the body never codes"},
      {"HUF and a byte of 1-bits", ContainerKind::Huf, Append(huf, Hex("FF")), word,
       "8 1-bits end the body, more than the fill of one byte: the body is cut short or "
       "damaged"},
      {"HUF header byte 4", ContainerKind::Huf, Set(huf, 4, 0x01), word, "header byte 4 is not 0"},
      {"HUF cut inside the table",
       ContainerKind::Huf,
       Cut(huf, 5),
       {},
       "cut short: the container ends inside its symbol table"},
      {"VBC fill count above 7", ContainerKind::Vbc, Set(vbc, 4, 9), Hex("41 41 41 42"),
       "the fill count in header byte 4 is 9, above 7"},
      {"VBC cut by a byte", ContainerKind::Vbc, Cut(vbc, 1), Hex("41 41 41 42"),
       "1 bit follows the last whole code where header byte 4 counts 0 fill bits: the body is "
       "cut short or damaged"},
      {"VBC fill bits not 1", ContainerKind::Vbc, Set(vbc05, 6, 0x36), Hex("05"),
       "the fill bits at the end of the body are not all 1"},
      {"VBC header byte 5", ContainerKind::Vbc, Set(vbc, 5, 0x01), Hex("41 41 41 42"),
       "header byte 5 is not 0"},
      {"FTT table with a value twice",
       ContainerKind::Ftt,
       Set(ftt, 5 + 1, 0x61),
       {},
       "the rank table names the value 97 twice"},
      {"FTT cut inside the table",
       ContainerKind::Ftt,
       Bytes(ftt.begin(), ftt.begin() + 200),
       {},
       "cut short: the container ends inside its rank table"},
      {"SW cut inside the last token", ContainerKind::Sw, Cut(sw, 1), Bytes(30, 'x'),
       "cut short: the last token is incomplete"},
      {"SW match past the live window", ContainerKind::Sw, Append(sw48, Hex("2B 01 18")),
       Bytes(48, 'x'), "a match reaches past the window"},
      {"SW header byte 4", ContainerKind::Sw, Set(sw, 4, 0x01), Bytes(30, 'x'),
       "header byte 4 is not 0"},
      {"SW token that is neither literal nor match", ContainerKind::Sw, Set(sw, 5 + 26, 0x2C),
       Bytes(30, 'x'), "a token begins with 0x2C, neither '-' (a literal) nor '+' (a match)"},
      {"SW short match before the last token", ContainerKind::Sw, Append(sw, Hex("2B 00 18")),
       Bytes(30, 'x'), "a match of 6 bytes, shorter than a block, is not the end of the body"},
      {"SW short literal before the last token", ContainerKind::Sw,
       Append(Compress(ContainerKind::Sw, ToBytes("x")), Hex("2D 01 78")), ToBytes("x"),
       "a literal of 1 byte, shorter than a block, is not the end of the body"},
      {"BAC X that does not fit", ContainerKind::Bac, Set(bac, 4, 0xF0), ToBytes("abca"),
       "header byte 4 (the short block's length) does not fit the last block: the body is cut "
       "short or damaged"},
      {"BAC cut before the index bytes",
       ContainerKind::Bac,
       Cut(bac, 1),
       {},
       "cut short: the body ends before the index bytes of a block"},
      {"BAC a byte after a whole block", ContainerKind::Bac, Append(bac256, Hex("00")), block,
       "cut short: the body ends inside a block bitmap"},
      {"BAC fill bits not 0", ContainerKind::Bac,
       Set(bac5, bac5.size() - 1, static_cast<std::uint8_t>(bac5.back() | 0x80)), ToBytes("abcde"),
       "the fill bits after the last index are not 0: the body is cut short or damaged"},
      {"RLE cut inside a run code",
       ContainerKind::Rle,
       Cut(rle, 1),
       {},
       "cut short: the body ends inside a run code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecResult result;
    const Bytes out = Decompress(c.kind, c.container, &result);
    EXPECT_EQ(result.Detail, c.damage);
    // An empty original means that the output is not compared, as for the split LZW code, whose
    // completed bits may decode to something the input never held.
    if (c.original.empty()) continue;
    // This has to come before std::equal, which reads as many bytes from original as out holds and
    // would run past its end if out were longer. A failure here leaves the test, so later cases do
    // not run.
    ASSERT_LE(out.size(), c.original.size()) << ToHex(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), c.original.begin())) << ToHex(out);
  }
}

// Every cut of an LZW container is reported, at every length, for inputs that end the body
// at each of the four places a code can end in a byte.
TEST(Damage, EveryCutOfAnLzwContainerIsReported) {
  // Codes are 10 bits wide and the end code comes last, so the last byte holds 2, 4, 6 or 8 bits
  // of it as the number of codes changes. Losing even one byte therefore always damages the end
  // code.
  for (const char* text : {"", "a", "ab", "abc", "abcd", "the quick brown fox jumps over it"}) {
    const Bytes packed = Compress(ContainerKind::Lzw, ToBytes(text));
    // Starts at 5 to keep the header whole and stops one byte short of the full container, which
    // is sound.
    for (std::size_t len = 5; len < packed.size(); ++len) {
      SCOPED_TRACE(std::string(text) + " cut to " + std::to_string(len));
      CodecResult result;
      Decompress(ContainerKind::Lzw, Bytes(packed.begin(), packed.begin() + len), &result);
      // rfind with position 0 can match only at the start, so this tests for a prefix without
      // searching the rest of the message.
      EXPECT_EQ(result.Detail.rfind("cut short: ", 0), 0u) << result.Detail;
    }
  }
}

}  // namespace
}  // namespace dc::test
