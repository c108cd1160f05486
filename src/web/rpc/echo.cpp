#include "web/rpc/echo.h"

#include <google/protobuf/text_format.h>

#include <charconv>

namespace zem::rpc {
namespace {

std::string TextOf(const google::protobuf::Message& msg) {
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.SetUseUtf8StringEscaping(true);
  std::string text;
  p.PrintToString(msg, &text);
  return text;
}

// The ids as the printer writes a repeated field in one line: "ids: N " each.
void AppendIds(const google::protobuf::RepeatedField<uint64_t>& ids, std::string* out) {
  out->reserve(out->size() + static_cast<size_t>(ids.size()) * 14);
  char digits[24];
  for (uint64_t id : ids) {
    const auto r = std::to_chars(digits, digits + sizeof digits, id);
    out->append("ids: ").append(digits, r.ptr).push_back(' ');
  }
}

std::string Line(const char* word, std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return std::string(word) + " " + text + "\n";
}

}  // namespace

std::string EchoLine(const char* word, const google::protobuf::Message& msg) { return Line(word, TextOf(msg)); }

std::string EchoLine(const char* word, const IdsRequest& req) {
  std::string text;
  AppendIds(req.ids(), &text);
  return Line(word, std::move(text));
}

std::string EchoLine(const char* word, const CompressRequest& req) {
  std::string text;
  AppendIds(req.ids(), &text);
  // The other fields follow the ids, in field order, as the printer has them.
  CompressRequest rest;
  if (req.has_options()) *rest.mutable_options() = req.options();
  text += TextOf(rest);
  return Line(word, std::move(text));
}

}  // namespace zem::rpc
