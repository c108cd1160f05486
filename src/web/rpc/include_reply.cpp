#include "web/rpc/include_reply.h"

#include <google/protobuf/io/coded_stream.h>

#include "grpcweb/codec.h"
#include "rpc.pb.h"
#include "util/text.h"

namespace zem::rpc {
namespace {

using google::protobuf::io::CodedOutputStream;

// The fields written, by the numbers protoc gives them.
using Reply = ::IncludeProgressResponse;
using Info = ::TaskImageInfo;
// Every tag here is one byte: field numbers below 16.
static_assert(Reply::kIncludedFieldNumber < 16 && Reply::kSampleNameFieldNumber < 16 && Reply::kDoneFieldNumber < 16 &&
              Reply::kImagesFieldNumber < 16);
static_assert(Info::kIdFieldNumber < 16 && Info::kPathFieldNumber < 16 && Info::kOriginalSizeFieldNumber < 16 &&
              Info::kCompressedSizeFieldNumber < 16);

// Wire types of rpc.proto's fields.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t Tag(uint32_t field, uint32_t wire) { return field << 3 | wire; }

// What the message object would send: only text that is valid UTF-8.
bool NeedsRepair(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return util::MakeUtf8Valid(s) != s;
  }
  return false;
}

// Encoded sizes of the fields, absent (0 bytes) at their zero value as proto3
// leaves them out. Every tag here is one byte.
size_t VarintField(uint64_t v) { return v == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(v); }
size_t TextField(size_t n) { return n == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(n) + n; }

uint8_t* PutVarintField(uint32_t field, uint64_t v, uint8_t* p) {
  if (v == 0) return p;
  p = CodedOutputStream::WriteTagToArray(Tag(field, kVarint), p);
  return CodedOutputStream::WriteVarint64ToArray(v, p);
}

uint8_t* PutTextField(uint32_t field, std::string_view s, uint8_t* p) {
  if (s.empty()) return p;
  p = CodedOutputStream::WriteTagToArray(Tag(field, kLengthDelimited), p);
  p = CodedOutputStream::WriteVarint64ToArray(s.size(), p);
  return CodedOutputStream::WriteRawToArray(s.data(), static_cast<int>(s.size()), p);
}

size_t InfoSize(uint64_t id, size_t pathSize, int64_t originalSize, int64_t compressedSize) {
  return VarintField(id) + TextField(pathSize) + VarintField(static_cast<uint64_t>(originalSize)) +
         VarintField(static_cast<uint64_t>(compressedSize));
}

}  // namespace

IncludeDoneEncoder::IncludeDoneEncoder(uint64_t included, std::string_view sampleName,
                                       std::span<const task::TaskImagePtr> images)
    : included_(included),
      sample_(NeedsRepair(sampleName) ? util::MakeUtf8Valid(sampleName) : std::string(sampleName)),
      images_(images) {
  payloadSize_ = VarintField(included_) + TextField(sample_.size()) + VarintField(1);
  for (size_t i = 0; i < images_.size(); ++i) {
    const task::TaskImage& ti = *images_[i];
    size_t pathSize = ti.Path().size();
    if (NeedsRepair(ti.Path())) {
      repaired_.emplace_back(i, util::MakeUtf8Valid(ti.Path()));
      pathSize = repaired_.back().second.size();
    }
    const std::optional<task::TaskImage::Retained> held = ti.RetainedResult();
    const int64_t retained = held ? held->size : 0;
    if (retained != 0) retained_.emplace_back(i, retained);
    const size_t size = InfoSize(ti.ID(), pathSize, ti.OriginalSize(), retained);
    payloadSize_ += 1 + CodedOutputStream::VarintSize64(size) + size;
  }
}

bool IncludeDoneEncoder::Next(std::string* piece, size_t max) {
  if (headWritten_ && next_ == images_.size()) return false;
  const size_t start = piece->size();
  // Room for the part written below; trimmed to what was written.
  auto grow = [&](size_t n) {
    const size_t at = piece->size();
    piece->resize(at + n);
    return reinterpret_cast<uint8_t*>(piece->data()) + at;
  };
  auto trim = [&](const uint8_t* end) {
    piece->resize(static_cast<size_t>(end - reinterpret_cast<const uint8_t*>(piece->data())));
  };
  if (!headWritten_) {
    uint8_t* p = grow(3 * 11 + sample_.size());
    p = PutVarintField(Reply::kIncludedFieldNumber, included_, p);
    p = PutTextField(Reply::kSampleNameFieldNumber, sample_, p);
    p = PutVarintField(Reply::kDoneFieldNumber, 1, p);
    trim(p);
    headWritten_ = true;
  }
  while (next_ < images_.size() && piece->size() - start < max) {
    const task::TaskImage& ti = *images_[next_];
    std::string_view path = ti.Path();
    if (nextRepaired_ < repaired_.size() && repaired_[nextRepaired_].first == next_) {
      path = repaired_[nextRepaired_++].second;
    }
    int64_t retained = 0;
    if (nextRetained_ < retained_.size() && retained_[nextRetained_].first == next_) {
      retained = retained_[nextRetained_++].second;
    }
    const size_t size = InfoSize(ti.ID(), path.size(), ti.OriginalSize(), retained);
    uint8_t* p = grow(1 + 10 + size);
    p = CodedOutputStream::WriteTagToArray(Tag(Reply::kImagesFieldNumber, kLengthDelimited), p);
    p = CodedOutputStream::WriteVarint64ToArray(size, p);
    p = PutVarintField(Info::kIdFieldNumber, ti.ID(), p);
    p = PutTextField(Info::kPathFieldNumber, path, p);
    p = PutVarintField(Info::kOriginalSizeFieldNumber, static_cast<uint64_t>(ti.OriginalSize()), p);
    p = PutVarintField(Info::kCompressedSizeFieldNumber, static_cast<uint64_t>(retained), p);
    trim(p);
    ++next_;
  }
  return true;
}

std::string EncodeIncludeDoneFrame(uint64_t included, std::string_view sampleName,
                                   std::span<const task::TaskImagePtr> images) {
  IncludeDoneEncoder enc(included, sampleName, images);
  const size_t n = enc.PayloadSize();
  std::string frame;
  frame.reserve(grpcweb::kFrameHeaderSize + n);
  grpcweb::AppendFrameHeader(&frame, grpcweb::kDataFlag, n);
  while (enc.Next(&frame, SIZE_MAX)) {
  }
  return frame;
}

}  // namespace zem::rpc
