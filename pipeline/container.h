// Container tags and their recognition.
#pragma once

#include <cstdint>
#include <filesystem>

#include "codecs/codec.h"

namespace dc {

struct ContainerTag {
  ContainerKind Kind;
  const char* Name;     // "RLE", "HUF", ...
  std::uint8_t Tag[4];  // the first four bytes of every container of this kind
};

// The seven tags, in the order detection tries them: RLE, HUF, LZW, SW, FTT, VBC, BAC.
inline constexpr ContainerTag kContainerTags[7] = {
    {ContainerKind::Rle, "RLE", {'r', 'l', 'e', 0x1A}},
    {ContainerKind::Huf, "HUF", {'h', 'u', 'f', 0x1A}},
    {ContainerKind::Lzw, "LZW", {'l', 'z', 'w', 0x1A}},
    {ContainerKind::Sw, "SW", {'s', 'w', 0x1A, 0x1A}},
    {ContainerKind::Ftt, "FTT", {'f', 't', 't', 0x1A}},
    {ContainerKind::Vbc, "VBC", {'v', 'b', 'c', 0x1A}},
    {ContainerKind::Bac, "BAC", {'b', 'a', 'c', 0x1A}},
};

const ContainerTag* FindTag(ContainerKind kind);
const char* KindName(ContainerKind kind);  // "RLE" ..., "plain" for ContainerKind::Plain

// Opens `path` for reading into record.Input and recognises its tag.
//  - cannot be opened: false; Input null; nothing else changes.
//  - a tag matched: true; Input at position 5; Kind set; progress total = length - 5;
//    header buffer = the first five bytes.
//  - no tag, or fewer than five bytes: false; Input at 0; Kind plain; progress total = length;
//    header buffer = the bytes read, the rest 0.
// The header buffer and progress total are those of the context bound to the calling thread.
// A stream that record.Input held before is closed first.
// Only regular files are opened; detection never blocks on a FIFO or a device.
bool DetectContainer(SourceFileRecord& record, const std::filesystem::path& path);
// The same for a stream that is open already (read from its start); `name` becomes
// record.Path. A null stream is taken as a file that cannot be opened.
bool DetectContainer(SourceFileRecord& record, std::unique_ptr<ByteStream> stream,
                     const std::filesystem::path& name);

}  // namespace dc
