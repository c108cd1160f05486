// An HTTP response as the client reads it off a socket: the same bytes fed
// whole and fed in pieces cut anywhere must read the same, since a reader
// that depends on where reads happen to end fails only now and then.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/response_reader.h"

namespace {

using zem::client::ResponseReader;

struct Read {
  ResponseReader::Phase phase;
  int status;
  std::string body;
  std::string leftover;
};

Read ReadAll(const std::vector<std::string>& pieces) {
  ResponseReader r;
  Read out;
  for (const std::string& p : pieces) r.Feed(p, &out.body);
  if (r.phase() == ResponseReader::Phase::Head || r.phase() == ResponseReader::Phase::Body) r.FeedEof();
  out.phase = r.phase();
  out.status = r.status();
  out.leftover = r.Leftover();
  if (out.phase == ResponseReader::Phase::Bad && r.problem().empty()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  for (int i = in.ConsumeIntegralInRange<int>(0, 16); i > 0; --i) cuts.push_back(in.ConsumeIntegral<uint16_t>());
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t cut : cuts) {
    const size_t n = std::min(cut % 512, bytes.size() - at);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  pieces.push_back(bytes.substr(at));

  const Read whole = ReadAll({bytes});
  const Read cut = ReadAll(pieces);
  if (whole.phase != cut.phase) std::abort();
  if (whole.phase != ResponseReader::Phase::Done) return 0;
  if (whole.status != cut.status || whole.body != cut.body || whole.leftover != cut.leftover) std::abort();
  if (whole.status < 200) std::abort();  // an interim answer is never the response
  return 0;
}
