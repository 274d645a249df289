// The cloud's reply bodies, read into each of the three reply records. How a
// body arrives in pieces is up to the network, so the record and the error
// must not depend on it: the body is read whole, one byte at a time, and in
// pieces whose sizes come from the body's own bytes, so that the fuzzer steers
// where the cuts fall.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apispec/core-client.gen.h"
#include "common/fuzz/check.h"

namespace {

class PiecesBody : public apispec::ResponseBody {
 public:
  // With no sizes every piece is one byte.
  PiecesBody(std::string_view data, std::string_view sizes) : data_(data), sizes_(sizes) {}

  std::pair<std::size_t, common::Error> Read(char* buf, std::size_t n) override {
    std::size_t size = 1;
    if (!sizes_.empty()) size += static_cast<unsigned char>(sizes_[next_++ % sizes_.size()]) % 61;
    size = std::min({size, n, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, size, buf);
    pos_ += size;
    return {size, common::Error()};
  }
  void Close() override {}

 private:
  std::string_view data_;
  std::string_view sizes_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

template <class Record>
void readAllWays(std::string_view data, const char* name) {
  apispec::StringBody whole{std::string(data)};
  Record wholeRecord;
  const common::Error wholeErr = apispec::ReadJSON(whole, wholeRecord);

  for (std::string_view sizes : {std::string_view(), data}) {
    PiecesBody pieces(data, sizes);
    Record pieceRecord;
    const common::Error pieceErr = apispec::ReadJSON(pieces, pieceRecord);
    const std::string what = std::string(name) + (sizes.empty() ? " read a byte at a time" : " read in pieces");
    fuzzcheck::Expect(pieceErr.Text() == wholeErr.Text(), what + ": the error differs from the whole body's",
                      pieceErr.Text(), wholeErr.Text());
    fuzzcheck::Expect(pieceRecord == wholeRecord, what + ": the record differs from the whole body's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  readAllWays<apispec::QuorvelTokenResponse>(data, "QuorvelTokenResponse");
  readAllWays<apispec::QuorvelAutoRegisterResponse>(data, "QuorvelAutoRegisterResponse");
  readAllWays<apispec::QuorvelPeripheralResponse>(data, "QuorvelPeripheralResponse");
  return 0;
}
