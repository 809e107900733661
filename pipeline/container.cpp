// Tag detection.
#include "pipeline/container.h"

#include <cerrno>
#include <cstring>

namespace dc {

// Recognises a container by comparing a stream's first four bytes with the tag table. The path
// overload opens the file and passes the stream, or null on failure, to the stream overload. That
// one fills the record and the calling thread's codec context, leaving both untouched except for a
// closed input when it gets no open stream.
const ContainerTag* FindTag(ContainerKind kind) {
  for (const auto& tag : kContainerTags) {
    if (tag.Kind == kind) return &tag;
  }
  return nullptr;
}

const char* KindName(ContainerKind kind) {
  const ContainerTag* tag = FindTag(kind);
  return tag ? tag->Name : "plain";
}

bool DetectContainer(SourceFileRecord& record, const std::filesystem::path& path) {
  auto stream = std::make_unique<ByteStream>();
  if (!stream->OpenRead(path)) {
    // Taken before the reset, which destroys the stream and its error code.
    errno = stream->Error();
    stream.reset();
  }
  return DetectContainer(record, std::move(stream), path);
}

bool DetectContainer(SourceFileRecord& record, std::unique_ptr<ByteStream> stream,
                     const std::filesystem::path& path) {
  if (!stream || !stream->IsOpen()) {
    record.Input.reset();
    return false;
  }
  stream->Seek(0);
  const std::int64_t length = stream->Size();
  std::array<std::uint8_t, 5> header{};
  const std::size_t got = stream->Read(header.data(), header.size());
  CodecContext& context = CurrentCodecContext();
  record.Path = path;
  context.Header = header;  // bytes past the end of a short file stay 0
  record.Input = std::move(stream);
  // A four-byte file holding just a tag counts as plain, because the fifth header byte must exist
  // too.
  if (got == header.size()) {
    for (const auto& tag : kContainerTags) {
      std::memcpy(record.SignatureText, tag.Tag, 4);
      record.SignatureText[4] = '\0';
      if (std::memcmp(header.data(), tag.Tag, 4) == 0) {
        record.Kind = tag.Kind;
        // The read left the position at 5, so 105 bytes give a total of 100.
        context.Total.store(length - kHeaderSize);
        return true;
      }
    }
  }
  record.Input->Seek(0);
  record.Kind = ContainerKind::Plain;
  context.Total.store(length);
  return false;
}

}  // namespace dc
