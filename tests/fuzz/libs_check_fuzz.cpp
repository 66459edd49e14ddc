// The helper-program list as the service's reply: a list that reads is answered as JSON that
// reads back as the same list, and the answer holds as many programs as the reply's `libs`.

#include "base/json_text.h"
#include "fuzz_check.h"
#include "service/libs_check.h"

namespace {

bool same_response(const zc::CheckLibsResponse& a, const zc::CheckLibsResponse& b) {
  if (a.code != b.code || a.data.platform != b.data.platform ||
      a.data.libs.size() != b.data.libs.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.data.libs.size(); ++i) {
    const zc::LibInfo& x = a.data.libs[i];
    const zc::LibInfo& y = b.data.libs[i];
    if (x.name != y.name || x.version != y.version || x.download_url != y.download_url) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = zc::fuzz::text_of(data, size);
  auto response = zc::read_check_libs_reply(text);
  if (!response) {
    FUZZ_CHECK(!response.error().empty());
    return 0;
  }
  auto reply = zc::parse_json_document(text, zc::DuplicateKeys::last_wins);
  FUZZ_CHECK(reply.ok());
  FUZZ_CHECK((*reply)["data"]["libs"].size() == response->data.libs.size());

  std::string answer = zc::check_libs_response_json(*response).dump();
  auto again = zc::read_check_libs_reply(answer);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same_response(*response, *again));
  return 0;
}
