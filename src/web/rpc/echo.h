// The echo lines of the command handlers: the word, one blank, the request
// in the compact one-line form of the Protocol Buffers text format, and a
// line feed. A request's ids can number a whole library, so they are printed
// here ("ids: N " each, as the text printer has them), and only the rest of
// the request by the text printer, which takes about a microsecond a field.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "rpc.pb.h"

namespace zem::rpc {

// Any request, all by the text printer.
std::string EchoLine(const char* word, const google::protobuf::Message& msg);
std::string EchoLine(const char* word, const IdsRequest& req);
std::string EchoLine(const char* word, const CompressRequest& req);

}  // namespace zem::rpc
