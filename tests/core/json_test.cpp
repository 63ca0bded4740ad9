/*
 * Checks the json layer in both directions. Records describe their members through a jsonFields
 * tuple: they encode in declared order with omitEmpty fields dropped, and decode with
 * case-insensitive key matching and strict integer types. Free-form json::Value documents sort
 * their keys by byte and treat every number as a double. Further cases show FirstValueEnd judging
 * completeness as text arrives, and the reader's limits on depth, error length and trailing text.
 * A thread with a small stack shows that the deepest accepted document still fits.
 */
#include "core/json.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include "backend/policy.hpp"
#include "measure/probe.hpp"
#include "store/config.hpp"

namespace qv {
namespace {

// Holds one member of each kind the encoder handles: string, integer, bool, double, list, map and
// optional list.
struct Sample {
  std::string Text;
  std::int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  std::vector<std::string> List;
  std::map<std::string, std::int64_t> Counts;
  std::optional<std::vector<std::int64_t>> Maybe;
};

// The tuple's order is the output order. Fields marked omitEmpty vanish when empty or zero; count,
// flag and maybe are always written, and maybe is null while unset.
constexpr auto jsonFields(const Sample*) {
  return std::tuple{json::field("text", &Sample::Text, json::omitEmpty), json::field("count", &Sample::Count),
                    json::field("flag", &Sample::Flag), json::field("ratio", &Sample::Ratio, json::omitEmpty),
                    json::field("list", &Sample::List, json::omitEmpty),
                    json::field("counts", &Sample::Counts, json::omitEmpty), json::field("maybe", &Sample::Maybe)};
}

TEST(JsonWrite, RecordFieldsInDeclaredOrderWithEmptyOnesLeftOut) {
  Sample s;
  EXPECT_EQ(json::encode(s), R"({"count":0,"flag":false,"maybe":null})");
  s.Text = "a";
  s.Ratio = 0.5;
  s.Counts = {{"b", 2}, {"a", 1}};
  // An engaged optional holding an empty vector encodes as [], not null. Map keys come out sorted
  // although b was inserted first.
  s.Maybe = std::vector<std::int64_t>{};
  EXPECT_EQ(json::encode(s), R"({"text":"a","count":0,"flag":false,"ratio":0.5,"counts":{"a":1,"b":2},"maybe":[]})");
}

TEST(JsonWrite, IndentedFormMatchesTwoSpacesAndColonSpace) {
  // The route built by directRoute() has empty fields, and those are omitted, so only its name
  // prints.
  Config c{"http://x", "http://x/p", "1.1.1.1", 2, {directRoute(), Route{"FRA-1", "10.8.0.2", "C:\\t\\fra.conf", "K"}}};
  EXPECT_EQ(json::encodeIndented(c),
            "{\n"
            "  \"api_origin\": \"http://x\",\n"
            "  \"policy_url\": \"http://x/p\",\n"
            "  \"probe_target\": \"1.1.1.1\",\n"
            "  \"interval_seconds\": 2,\n"
            "  \"routes\": [\n"
            "    {\n"
            "      \"name\": \"DIRECT\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"FRA-1\",\n"
            "      \"bind_address\": \"10.8.0.2\",\n"
            "      \"config_path\": \"C:\\\\t\\\\fra.conf\",\n"
            "      \"peer_public_key\": \"K\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty containers stay on one line with no inner newline.
  EXPECT_EQ(json::encodeIndented(json::Value::object()), "{}");
  EXPECT_EQ(json::encodeIndented(json::Value{{"a", json::Value::array()}}), "{\n  \"a\": []\n}");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"/v1/enroll", R"("/v1/enroll")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ação", "\"ação\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(json::quoteString(c.in), c.out) << c.in;
}

TEST(JsonWrite, NumbersAsShortestRoundTrip) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},         {1, "1"},           {-2.5, "-2.5"},          {22, "22"},
      {0.1, "0.1"},     {23.456, "23.456"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  {1.5e21, "1.5e+21"}, {1e-6, "0.000001"},   {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"}, {1e100, "1e+100"}, {123456789.125, "123456789.125"},
  };
  // Gives the shortest text that reads back as the same double. The form is plain from 1e-6 up to
  // 1e20 and exponent form outside that range, with no exponent padding, as in 1e-7.
  for (const auto& c : cases) EXPECT_EQ(json::formatNumber(c.in), c.out) << c.out;
}

TEST(JsonWrite, FreeFormKeysInByteOrderAtEveryLevel) {
  json::Value v = {{"b", 1.0}, {"a", {{"z", true}, {"Z", nullptr}}}, {"\xc3\xa9", "x"}};
  // Keys sort by raw bytes, so Z precedes z and the two-byte é follows b.
  EXPECT_EQ(json::encode(v), R"({"a":{"Z":null,"z":true},"b":1,"é":"x"})");
}

TEST(JsonRead, RulesForRecords) {
  struct Case {
    const char* doc;
    bool ok;
    std::int64_t count;
    std::string text;
  } cases[] = {
      {R"({"count": 3, "text": "x"})", true, 3, "x"},
      {R"({"COUNT": 3, "Text": "x"})", true, 3, "x"},            // regardless of case
      {R"({"Count": 1, "count": 2})", true, 2, ""},              // an exact key wins
      {R"({"count": 2, "Count": 1})", true, 2, ""},              //   wherever it stands,
      {R"({"count": 1, "COUNT": 2, "count": 3})", true, 3, ""},  //   the last of exact duplicates;
      {R"({"COUNT": 1, "Count": 2})", true, 2, ""},              // else the last one regardless of case
      {R"({"count": null, "text": null})", true, 0, ""},         // null leaves zero
      {R"({"unknown": [1, {"a": 2}]})", true, 0, ""},            // unnamed keys ignored
      {R"({"count": 2.5})", false, 0, ""},                       // a fraction for an integer
      {R"({"count": 2.0})", false, 0, ""},
      {R"({"count": 1e0})", false, 0, ""},
      {R"({"count": "5"})", false, 0, ""},                       // wrong type
      {R"({"count": 9223372036854775808})", false, 0, ""},       // out of range
      {R"({"count": -9223372036854775808})", true, INT64_MIN, ""},
      {R"({"flag": "true"})", false, 0, ""},
      {R"({"list": {}})", false, 0, ""},
      {R"({"count": 1} x)", false, 0, ""},                      // text after the value
      {R"({"count": 1} {})", false, 0, ""},
      {R"({"count": 1}   )", true, 1, ""},
      {"[]", false, 0, ""},
      {"", false, 0, ""},
      {R"({"count": 1)", false, 0, ""},
  };
  for (const auto& c : cases) {
    Sample s;
    // Each document decodes into a fresh Sample. On failure only a non-empty error text is
    // required; partial fields are not checked.
    auto st = json::decode(c.doc, s);
    EXPECT_EQ(bool(st), c.ok) << c.doc;
    if (c.ok) {
      EXPECT_EQ(s.Count, c.count) << c.doc;
      EXPECT_EQ(s.Text, c.text) << c.doc;
    } else {
      EXPECT_FALSE(st.error().text.empty()) << c.doc;
    }
  }
}

TEST(JsonRead, TypeErrorNamesFieldAndType) {
  Config c;
  // The error names the JSON key and the target type int64.
  auto st = json::decode(R"({"interval_seconds": "5"})", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal string into field \"interval_seconds\" of type int64");
}

TEST(JsonRead, StreamReadTakesTheFirstValueOnly) {
  Sample s;
  // decodeFirst stops after the first complete value and ignores what follows, unlike decode,
  // which rejects trailing text.
  EXPECT_TRUE(json::decodeFirst(R"(  {"count": 4} trailing garbage)", s));
  EXPECT_EQ(s.Count, 4);
  EXPECT_FALSE(json::decodeFirst(R"({"count": 4)", s));
  EXPECT_FALSE(json::decodeFirst("", s));
}

TEST(JsonRead, FirstValueEndIsKnownAsTheTextArrives) {
  struct Case {
    const char* text;
    std::size_t completeAt;  // characters received when it first says complete; 0: never
  } cases[] = {
      {R"({"a":"}]\"{","b":[1,{"c":null}]} trailing)", 32},
      {"  [1, 2]", 8},
      {R"("a \" b")", 8},
      {"null ", 5},
      {"12.5e3,", 7},
      {"12.5e3", 0},  // a number may go on: only its end tells
      {R"({"a": 1)", 0},
      {"}", 1},       // cannot begin a value: reading fails at once anyway
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    json::FirstValueEnd first;
    std::size_t at = 0;
    // Feeds growing prefixes and records the first length judged complete. In the first case the
    // object closes at character 32, because the braces and brackets inside the string do not
    // count.
    for (std::size_t n = 1; n <= text.size() && !at; ++n)
      if (first.complete(std::string_view(text).substr(0, n))) at = n;
    EXPECT_EQ(at, c.completeAt) << c.text;
  }
}

TEST(JsonRead, FreeFormNumbersAreDoublesAndMergeReplacesTopLevelKeys) {
  json::Value v = {{"keep", "k"}, {"status", "PENDING"}, {"nested", {{"a", 1.0}}}};
  // Top-level keys in the document replace existing ones: nested is replaced whole and loses a,
  // while keep survives. Every number becomes a double, even one beyond int64.
  ASSERT_TRUE(json::decode(R"({"status": "ACTIVE", "n": 1, "big": 12345678901234567890, "nested": {"b": 2}})", v));
  EXPECT_EQ(v["keep"], "k");
  EXPECT_EQ(v["status"], "ACTIVE");
  EXPECT_TRUE(v["n"].is_number_float());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(json::encode(v["nested"]), R"({"b":2})");

  json::Value object = json::Value::object();
  // A Value that starts as an object accepts only an object or null, and null replaces it. A
  // default Value takes any JSON.
  EXPECT_FALSE(json::decode("[1]", object));
  EXPECT_FALSE(json::decode("\"text\"", object));
  EXPECT_TRUE(json::decode("null", object));
  EXPECT_TRUE(object.is_null());
  json::Value any;
  EXPECT_TRUE(json::decode("[1]", any));
}

TEST(JsonRead, DeepNestingIsRefusedNotCrashed) {
  // 200000 open brackets are refused by the depth limit with an error instead of a crash.
  std::string deep(200000, '[');
  json::Value v;
  auto st = json::decodeFirst(deep, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: exceeded max depth");
}

// Runs `fn` on a thread with a stack of `bytes`.
void onSmallStack(std::size_t bytes, void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  // A captureless lambda converts to the plain function pointer pthread_create takes; fn travels
  // through its void* argument.
  auto start = [](void* f) -> void* {
    reinterpret_cast<void (*)()>(f)();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, start, reinterpret_cast<void*>(fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonRead, DeepestAcceptedDocumentFitsASmallStack) {
  // Every way a value is walked recurses per level, and a key after a deep
  // value makes the reader copy that value. All of it fits in half the stack
  // of a service thread, even in a sanitizer build.
  onSmallStack(4 << 20, [] {
    auto doc = [](std::size_t depth) {
      return "{\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"after\":1}";
    };
    json::Value v;
    ASSERT_TRUE(json::decode(doc(512), v));
    json::Value copy = v;
    EXPECT_EQ(json::encode(copy).size(), doc(512).size());
    // The deep value is 511 '[' followed by 511 ']' with no spaces, hence 2 * 511 characters.
    EXPECT_EQ(json::formatValue(&copy["deep"]).size(), 2 * 511u);
    Policy p;
    EXPECT_TRUE(json::decode(doc(512), p));
    auto st = json::decode(doc(513), v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "json: exceeded max depth");
  });
}

TEST(JsonRead, ErrorsQuoteOnlyTheEndOfAHugeToken) {
  // A string left unterminated after one MiB of x, then é and yz.
  std::string cut = R"({"pad": ")" + std::string(1 << 20, 'x') + "\xc3\xa9yz";
  json::Value v;
  auto st = json::decode(cut, v);
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().text.size(), 300u) << st.error().text.substr(0, 300);
  // Only the token's tail is quoted, after a "..." marker: 36 x's, then é and yz. That keeps the
  // message under 300 characters.
  EXPECT_TRUE(st.error().text.ends_with("; last read: '..." + std::string(36, 'x') + "\xc3\xa9yz'"))
      << st.error().text;
  EXPECT_EQ(json::decode(R"({"a": tru})", v).error().text,
            "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - "
            "invalid literal; last read: '\"a\": tru}'");  // short ones stay whole
}

TEST(JsonRead, RoundTripThroughBothDirections) {
  // The empty last field is omitted when encoding again, so the round trip prints four keys.
  Probe p{"DIRECT", 12.5, true, "2026-03-01T18:04:05Z", ""};
  Probe back;
  ASSERT_TRUE(json::decode(json::encode(p), back));
  EXPECT_EQ(json::encode(back), R"({"route":"DIRECT","rtt_ms":12.5,"success":true,"at":"2026-03-01T18:04:05Z"})");
}

TEST(JsonFormatValue, TextFormOfReceivedValues) {
  struct Case {
    json::Value v;
    const char* out;
  } cases[] = {
      {"not found", "not found"}, {true, "true"},     {false, "false"},  {1e6, "1e+06"},
      {123456.0, "123456"},       {0.0001, "0.0001"}, {0.00001, "1e-05"}, {42.0, "42"},
      {1.5, "1.5"},               {nullptr, "<nil>"}, {json::Value{{"a", 1.0}}, R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::formatValue(&c.v), c.out) << c.out;
  // A null pointer prints <nil>, the same as a JSON null. Numbers use the %g-style form, so 1e6
  // gives 1e+06.
  EXPECT_EQ(json::formatValue(nullptr), "<nil>");
}

}  // namespace
}  // namespace qv
