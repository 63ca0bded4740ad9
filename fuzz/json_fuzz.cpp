// The JSON reader with record binding: any text either fails to decode or
// yields a record whose written form reads back to the same written form.
#include "check.hpp"
#include "core/json.hpp"
#include "measure/probe.hpp"
#include "store/config.hpp"

namespace {

using namespace qv;

// Writing what was read and reading it again must give the same text in both
// the compact and the indented form.
template <class T>
void roundTrip(const T& decoded, T fresh) {
  std::string once = json::encode(decoded);
  T again = fresh;
  FUZZ_CHECK(json::decode(once, again));
  FUZZ_CHECK(json::encode(again) == once);
  T indented = fresh;
  FUZZ_CHECK(json::decode(json::encodeIndented(decoded), indented));
  FUZZ_CHECK(json::encode(indented) == once);
}

template <class T>
void decodeAndCheck(std::string_view text, T fresh) {
  T out = fresh;
  if (json::decode(text, out)) roundTrip(out, fresh);
  T first = fresh;
  if (json::decodeFirst(text, first)) roundTrip(first, fresh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qv::fuzz::asText(data, size);
  decodeAndCheck(text, Config{});
  decodeAndCheck(text, Probe{});
  decodeAndCheck(text, json::Value::object());  // a free-form object, as replies are read
  decodeAndCheck(text, json::Value());          // any value

  json::Value any;
  if (json::decode(text, any)) (void)json::formatValue(&any);
  return 0;
}
