#include "web/grpcweb/bridge.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "app/printf.h"
#include "grpcweb/codec.h"
#include "util/text.h"

namespace zem::grpcweb {
namespace {

// Reads the whole request body, decoding the text form, into frames.
struct BodyOutcome {
  int code = kOk;
  std::string message;
  std::string request;  // payload of the first data frame
  bool close = false;   // the connection cannot be reused
};

// A compressed request message is refused as gRPC servers refuse it: the
// service has no decompressor, and decoding the bytes as they stand would
// run the method on garbage.
BodyOutcome CompressedRefusal(const std::string& encoding) {
  BodyOutcome out;
  if (encoding.empty() || encoding == "identity") {
    out.code = kInternal;
    out.message = "grpc: compressed flag set with identity or empty encoding";
  } else {
    out.code = kUnimplemented;
    out.message = Format("grpc: Decompressor is not installed for grpc-encoding %q", encoding);
  }
  return out;
}

BodyOutcome ReadRequest(web::Request& req, bool text) {
  const std::string encoding = req.headers.Get("grpc-encoding");
  BodyOutcome out;
  FrameReader frames;
  Base64Reader b64;
  std::string raw, decoded;
  bool have = false;
  size_t total = 0;
  for (;;) {
    raw.clear();
    bool failed = false;
    size_t n = req.body ? req.body->Read(&raw, 64 << 10, &failed) : 0;
    if (failed) {
      out.code = kInternal;
      out.message = "grpc: the request body could not be read";
      out.close = true;
      return out;
    }
    if (n == 0) break;
    std::string_view bytes = raw;
    if (text) {
      decoded.clear();
      if (!b64.Feed(raw, &decoded)) {
        out.code = kInternal;
        out.message = "grpc: request body is not valid base64";
        out.close = true;
        return out;
      }
      bytes = decoded;
    }
    total += bytes.size();
    if (frames.Feed(bytes) == FrameReader::State::TooLarge) {
      out.code = kResourceExhausted;
      out.message =
          Format("grpc: received message larger than max (%d vs. %d)", frames.oversized_length(), kMaxRequestMessage);
      out.close = true;
      return out;
    }
    while (auto f = frames.Next()) {
      if (!f->is_trailers() && !have) {
        // The server skips what is left of the body.
        if (f->flag & kCompressedFlag) return CompressedRefusal(encoding);
        out.request = std::move(f->payload);
        have = true;
      }
    }
    if (total > 2 * static_cast<size_t>(kMaxRequestMessage)) {
      out.code = kResourceExhausted;
      out.message = "grpc: request body too large";
      out.close = true;
      return out;
    }
  }
  if (b64.Partial()) {
    out.code = kInternal;
    out.message = "grpc: request body is not valid base64";
  } else if (frames.Partial()) {
    out.code = kInternal;
    out.message = "grpc: request body ended inside a message";
  } else if (!have) {
    out.code = kInternal;
    out.message = "grpc: request body holds no message";
  }
  return out;
}

}  // namespace

Error StatusError(int code, std::string text) { return Error::WithStatus(code, std::move(text)); }

Error CheckUtf8(const google::protobuf::Message& msg) {
  const auto* refl = msg.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const auto* f : fields) {
    using FD = google::protobuf::FieldDescriptor;
    if (f->type() == FD::TYPE_STRING) {
      auto bad = [&] { return Error::New(Format("proto: field %q contains invalid UTF-8", f->full_name())); };
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i)
          if (!util::ValidUtf8(refl->GetRepeatedString(msg, f, i))) return bad();
      } else if (!util::ValidUtf8(refl->GetString(msg, f))) {
        return bad();
      }
    } else if (f->type() == FD::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i)
          if (Error e = CheckUtf8(refl->GetRepeatedMessage(msg, f, i))) return e;
      } else if (Error e = CheckUtf8(refl->GetMessage(msg, f))) {
        return e;
      }
    }
  }
  return {};
}

// In the text form each write is base64 with its own padding, so every write
// but a frame's last must hold a multiple of three bytes.
bool MessageSink::WriteFrame(std::string_view bytes) {
  if (!w_ || broken_) return false;
  const bool written = text_ ? w_->Write(Base64Encode(bytes)) : w_->Write(bytes);
  if (!written) broken_ = true;
  return !broken_;
}

Error MessageSink::Send(const google::protobuf::Message& msg) {
  if (Error e = CheckUtf8(msg)) return StatusError(kInternal, "grpc: error while marshaling: " + e.text());
  std::string payload;
  if (!msg.SerializeToString(&payload)) return StatusError(kInternal, "grpc: error while marshaling");
  return SendFrame(EncodeFrame(kDataFlag, payload));
}

Error MessageSink::SendFrame(const std::string& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!w_ || ctx_->Done()) return StatusError(kCancelled, "context canceled");
  if (!WriteFrame(frame)) return StatusError(kUnavailable, "transport is closing");
  return {};
}

void MessageSink::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (w_ && !broken_ && !w_->HeaderWritten()) w_->WriteHeader(200);
}

Error MessageSink::SendFramePieces(size_t payloadSize, const std::function<bool(std::string*)>& fill) {
  constexpr size_t kPiece = 256 << 10;  // a multiple of three
  std::lock_guard<std::mutex> lock(mu_);
  if (!w_ || ctx_->Done()) return StatusError(kCancelled, "context canceled");
  std::string buf;
  buf.reserve(kPiece + (64 << 10));
  AppendFrameHeader(&buf, kDataFlag, payloadSize);
  for (bool more = true; more;) {
    while (more && buf.size() < kPiece) more = fill(&buf);
    // All but the last write a multiple of three bytes; the rest waits.
    const size_t n = more ? buf.size() / 3 * 3 : buf.size();
    if (!WriteFrame(std::string_view(buf).substr(0, n))) return StatusError(kUnavailable, "transport is closing");
    buf.erase(0, n);
  }
  return {};
}

void MessageSink::Finish(int code, const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  WriteFrame(EncodeFrame(kTrailersFlag, TrailersPayload(code, message)));
  w_ = nullptr;
}

bool Bridge::IsGrpcWeb(const web::Request& req) {
  return req.method == "POST" && req.headers.Get("Content-Type").rfind("application/grpc-web", 0) == 0;
}

const MethodDesc* Bridge::Find(const std::string& path, std::string* unknown) const {
  // "/Service/Method"
  size_t slash = path.find('/', 1);
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    *unknown = Format("malformed method name: %q", path);
    return nullptr;
  }
  std::string service = path.substr(1, slash - 1);
  std::string method = path.substr(slash + 1);
  for (const ServiceDesc& s : services_) {
    if (s.name != service) continue;
    for (const MethodDesc& m : s.methods)
      if (m.name == method) return &m;
    *unknown = Format("unknown method %s for service %s", method, service);
    return nullptr;
  }
  *unknown = Format("unknown service %s", service);
  return nullptr;
}

void Bridge::Serve(web::Request& req, web::ResponseWriter& w) const {
  bool text = req.headers.Get("Content-Type").rfind("application/grpc-web-text", 0) == 0;
  w.Header().Set("Content-Type", text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");

  std::string unknown;
  const MethodDesc* m = Find(req.path, &unknown);
  if (!m) {
    MessageSink(w, text, std::make_shared<web::CallContext>()).Finish(kUnimplemented, unknown);
    return;
  }
  BodyOutcome body = ReadRequest(req, text);
  if (body.close) w.CloseAfter();
  if (body.code != kOk) {
    MessageSink(w, text, std::make_shared<web::CallContext>()).Finish(body.code, body.message);
    return;
  }
  // Only streams wait on the client going away; a unary call is short.
  auto ctx = m->server_streaming && req.context ? req.context() : std::make_shared<web::CallContext>();
  auto sink = std::make_shared<MessageSink>(w, text, ctx);
  Error err = m->invoke(body.request, sink);
  if (err) {
    sink->Finish(err.grpc_code() >= 0 ? err.grpc_code() : kUnknown, err.text());
  } else {
    sink->Finish(kOk, "");
  }
}

}  // namespace zem::grpcweb
