// Reads one HTTP/1.1 response from bytes fed in pieces cut anywhere, with
// Beast's response parser underneath: the status line and headers, then the
// body (by Content-Length, chunked, or up to the close of the connection),
// handing body bytes out as they arrive. Pure: no sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zem::client {

class ResponseReader {
 public:
  enum class Phase { Head, Body, Done, Bad };

  // `body_limit` bounds the body; none by default, because a server stream
  // is one body that lasts as long as the service runs and is handed out
  // piece by piece, never held whole.
  explicit ResponseReader(std::optional<uint64_t> body_limit = std::nullopt);
  ~ResponseReader();
  ResponseReader(ResponseReader&&) noexcept;
  ResponseReader& operator=(ResponseReader&&) noexcept;

  // Consumes bytes; decoded body bytes are appended to `body`. Bytes after the
  // end of the response are kept (see Leftover). Returns the phase reached.
  Phase Feed(std::string_view bytes, std::string* body);
  // The peer closed the connection: a body that runs to the close ends here;
  // any other unfinished response is Bad.
  Phase FeedEof();

  Phase phase() const { return phase_; }
  // The status code once the head is read, 0 before.
  int status() const;
  // The value of a header (the name in any case), "" when absent.
  std::string Header(std::string_view name) const;
  // Every header in order, names lower-cased.
  std::vector<std::pair<std::string, std::string>> Headers() const;
  // Whether the connection may carry another request after this response.
  bool KeepAlive() const;
  // A short fixed reason for Bad.
  const std::string& problem() const { return problem_; }
  // Bytes that followed the end of the response.
  const std::string& Leftover() const { return buf_; }

 private:
  struct Parser;
  void Start();
  Phase Fail(std::string why);

  std::optional<uint64_t> bodyLimit_;
  std::unique_ptr<Parser> parser_;
  Phase phase_ = Phase::Head;
  // Bytes the parser has not taken yet: the parser wants the whole head in
  // one buffer, so a head cut across reads waits here.
  std::string buf_;
  std::string problem_;
};

}  // namespace zem::client
