// Tests of binding of the application's operations to the page by name.
#include "core/bindings.h"

#include <gtest/gtest.h>

namespace pell {
namespace {

// Finds the handler by name and calls it, answering the thrown exception's text or "(accepted)"
// when it returns. The result of find is used unchecked, so every name passed here must have been
// added.
std::string rejection(const Bindings& b, App& app, const char* name, const json& args) {
  try {
    (*b.find(name))(app, args);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Bindings, DecodingErrorsRejectWithText) {
  Bindings b;
  // The two parameter types set the ranges the table checks: argument 1 must fit an int, argument
  // 2 an int64_t.
  b.add("Add", [](App&, int a, int64_t c) { return a + c; });
  b.add("Name", [](App&, std::string s, bool flag) { return flag ? s : std::string(); });
  b.add("Scale", [](App&, double f) { return f * 2; });
  b.add("Fail", [](App&) -> int { throw OpError("no audio to merge"); });
  b.add("Count", [](App&, unsigned n) { return n; });
  App app;
  struct Case {
    const char* name;
    json args;
    std::string want;
  };
  // The argument count is checked first, so a JSON object gets the count message too. After that,
  // each argument is checked for type by its 1-based position. Range is checked last: 2147483648
  // is one past the int maximum, and 9223372036854775808.0 is exactly 2^63, one past the int64_t
  // maximum. A whole double such as -2147483648.0 passes, while 1.5 is not an integer. Count's
  // unsigned refuses -1 and 4294967296 but takes 4294967295.
  const Case cases[] = {
      {"Add", json::array({1, 2}), "(accepted)"},
      {"Add", json::array({1}), "Add: expected 2 argument(s)"},
      {"Add", json::object(), "Add: expected 2 argument(s)"},
      {"Add", json::array({1, "2"}), "Add: argument 2: integer expected"},
      {"Add", json::array({1.5, 2}), "Add: argument 1: integer expected"},
      {"Name", json::array({"a", 1}), "Name: argument 2: boolean expected"},
      {"Name", json::array({nullptr, true}), "Name: argument 1: string expected"},
      {"Scale", json::array({"x"}), "Scale: argument 1: number expected"},
      {"Fail", json::array(), "no audio to merge"},
      // Out of range: refused before any conversion.
      {"Add", json::array({2147483648LL, 0}), "Add: argument 1: integer out of range"},
      {"Add", json::array({-2147483649LL, 0}), "Add: argument 1: integer out of range"},
      {"Add", json::array({0, 9.3e18}), "Add: argument 2: integer out of range"},
      {"Add", json::array({0, -9.3e18}), "Add: argument 2: integer out of range"},
      {"Add", json::array({0, 18446744073709551615ULL}), "Add: argument 2: integer out of range"},
      {"Add", json::array({0, 9223372036854775808.0}), "Add: argument 2: integer out of range"},
      {"Add", json::array({2147483647LL, -9223372036854775807LL - 1}), "(accepted)"},
      {"Add", json::array({-2147483648.0, 1e18}), "(accepted)"},
      {"Count", json::array({-1}), "Count: argument 1: integer out of range"},
      {"Count", json::array({4294967296LL}), "Count: argument 1: integer out of range"},
      {"Count", json::array({4294967295LL}), "(accepted)"},
  };
  // Fail shows that a handler's own error text reaches the caller without the name prefix the
  // decoding errors carry.
  for (const Case& c : cases) EXPECT_EQ(rejection(b, app, c.name, c.args), c.want) << c.name << c.args.dump();
  // 2.0 is whole, so it decodes as an integer: 2 + 3 gives 5.
  EXPECT_EQ((*b.find("Add"))(app, json::array({2.0, 3})), 5);
  EXPECT_EQ((*b.find("Scale"))(app, json::array({1.25})), 2.5);
  // An unbound name gives nullptr rather than a throwing handler.
  EXPECT_EQ(b.find("Missing"), nullptr);
}

// The page receives a handler's value as compact text: an encoded value as
// it stands, any other result as dumpCompact gives it.
TEST(Bindings, EncodedRepliesKeepTheirText) {
  Bindings b;
  // RawJson text is handed back byte for byte, keeping key order and the \b escape. Calling the
  // handler instead parses that text into json.
  b.add("Raw", [](App&) { return RawJson{R"({"z":1,"a":[0.5,"\b"]})"}; });
  b.add("Record", [](App&) { return json{{"z", 1}, {"a", "\xC3"}}; });
  b.add("Nothing", [](App&) {});
  App app;
  EXPECT_EQ(b.find("Raw")->encoded(app, json::array()), R"({"z":1,"a":[0.5,"\b"]})");
  EXPECT_EQ((*b.find("Raw"))(app, json::array())["a"][1], "\b");
  // The lone byte \xC3 is not valid UTF-8, so compact output replaces it with U+FFFD, the bytes EF
  // BF BD.
  EXPECT_EQ(b.find("Record")->encoded(app, json::array()), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
  // A handler returning nothing encodes as null.
  EXPECT_EQ(b.find("Nothing")->encoded(app, json::array()), "null");
}

}  // namespace
}  // namespace pell
