#include "client/response_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>

#include "util/text.h"

namespace zem::client {
namespace {

namespace http = boost::beast::http;

// A response head larger than this is refused rather than buffered.
constexpr uint32_t kMaxHeadBytes = 64 << 10;

// Our own fixed text for each way a response can be malformed.
std::string Describe(const boost::beast::error_code& ec, bool head_done) {
  if (ec == http::error::header_limit) return "response head too large";
  if (ec == http::error::body_limit) return "response body too large";
  if (ec == http::error::bad_content_length) return "malformed Content-Length";
  if (ec == http::error::bad_transfer_encoding) return "unsupported transfer encoding";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) return "malformed chunk";
  if (ec == http::error::partial_message) return "connection closed inside the body";
  return head_done ? "malformed response body" : "malformed response head";
}

}  // namespace

struct ResponseReader::Parser : http::response_parser<http::buffer_body> {};

ResponseReader::ResponseReader(std::optional<uint64_t> body_limit) : bodyLimit_(body_limit) { Start(); }
ResponseReader::~ResponseReader() = default;
ResponseReader::ResponseReader(ResponseReader&&) noexcept = default;
ResponseReader& ResponseReader::operator=(ResponseReader&&) noexcept = default;

void ResponseReader::Start() {
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(kMaxHeadBytes);
  // No limit is the largest one rather than none: Boost 1.74 compares a
  // Content-Length with an empty limit as if it were a limit below every
  // length when the head arrives without body bytes behind it.
  parser_->body_limit(bodyLimit_.value_or(std::numeric_limits<std::uint64_t>::max()));
  // Body bytes come out in the same call that finishes the head.
  parser_->eager(true);
}

ResponseReader::Phase ResponseReader::Fail(std::string why) {
  phase_ = Phase::Bad;
  problem_ = std::move(why);
  return phase_;
}

ResponseReader::Phase ResponseReader::Feed(std::string_view bytes, std::string* body) {
  buf_.append(bytes);
  while ((phase_ == Phase::Head || phase_ == Phase::Body) && !buf_.empty()) {
    // The body goes straight into the caller's string: room for every byte
    // fed, trimmed afterwards to what the parser wrote.
    const size_t old_size = body->size();
    const size_t room = buf_.size();
    body->resize(old_size + room);
    auto& out = parser_->get().body();
    out.data = body->data() + old_size;
    out.size = room;
    out.more = true;
    boost::beast::error_code ec;
    const size_t used = parser_->put(boost::asio::buffer(buf_), ec);
    const size_t wrote = room - out.size;
    out.data = nullptr;
    body->resize(old_size + wrote);
    buf_.erase(0, used);
    // need_more can come with progress made: the head read and part of the
    // body, so the phase moves on before waiting for bytes.
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      return Fail(Describe(ec, parser_->is_header_done()));
    }
    if (phase_ == Phase::Head && parser_->is_header_done()) {
      // Below 100 is no status; the parser has taken what follows as its
      // body, so it cannot pass for an interim answer either.
      if (parser_->get().result_int() < 100) return Fail("malformed response head");
      if (parser_->get().result_int() < 200) {
        // An interim answer (100 Continue): the real one follows.
        Start();
        continue;
      }
      // A body in an encoding we cannot undo would be passed on as if plain.
      if (parser_->get().count(http::field::transfer_encoding) != 0 && !parser_->chunked()) {
        return Fail("unsupported transfer encoding");
      }
      phase_ = Phase::Body;
    }
    if (parser_->is_done()) {
      phase_ = Phase::Done;
      break;
    }
    if (ec == http::error::need_more || (used == 0 && wrote == 0)) break;
  }
  return phase_;
}

ResponseReader::Phase ResponseReader::FeedEof() {
  if (phase_ == Phase::Head) return Fail("connection closed before a response");
  if (phase_ != Phase::Body) return phase_;
  boost::beast::error_code ec;
  parser_->put_eof(ec);
  if (ec || !parser_->is_done()) return Fail("connection closed inside the body");
  phase_ = Phase::Done;
  return phase_;
}

int ResponseReader::status() const { return parser_->is_header_done() ? parser_->get().result_int() : 0; }

std::string ResponseReader::Header(std::string_view name) const {
  if (!parser_->is_header_done()) return "";
  const auto& fields = parser_->get();
  auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return "";
  return std::string(it->value());
}

std::vector<std::pair<std::string, std::string>> ResponseReader::Headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!parser_->is_header_done()) return out;
  for (const auto& f : parser_->get()) {
    out.emplace_back(util::AsciiLower(std::string_view(f.name_string().data(), f.name_string().size())),
                     std::string(f.value()));
  }
  return out;
}

bool ResponseReader::KeepAlive() const { return phase_ == Phase::Done && parser_->keep_alive(); }

}  // namespace zem::client
