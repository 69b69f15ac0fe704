#include "corvalt-agent/internal/httpx/httpx.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/net/recorder.h"

namespace corvalt::agent::httpx {
namespace {

TEST(RequireMethodTest, ExactMatchOnly) {
  for (const char* method : {"GET", "post", "PUT"}) {
    net::Request req;
    req.method = method;
    net::ResponseRecorder rec;
    EXPECT_FALSE(RequireMethod(rec, req, "POST"));
    EXPECT_EQ(rec.StatusCode(), 405);
    EXPECT_EQ(rec.Body(), "method not allowed\n");
    EXPECT_EQ(rec.WrittenHeader().GetOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.WrittenHeader().GetOr("X-Content-Type-Options"), "nosniff");
  }
  net::Request req;
  req.method = "POST";
  net::ResponseRecorder rec;
  EXPECT_TRUE(RequireMethod(rec, req, "POST"));
  EXPECT_FALSE(rec.HeaderWritten());
}

TEST(WriteJSONTest, GoEscapesAndTrailingLineFeed) {
  net::ResponseRecorder rec;
  nlohmann::ordered_json v;
  v["message"] = "a<b>&c";
  v["n"] = 1;
  WriteJSON(rec, 422, v);
  EXPECT_EQ(rec.StatusCode(), 422);
  EXPECT_EQ(rec.WrittenHeader().GetOr("Content-Type"), "application/json");
  EXPECT_EQ(rec.Body(), "{\"message\":\"a\\u003cb\\u003e\\u0026c\",\"n\":1}\n");
}

TEST(FirstJSONValueTest, Table) {
  struct Case {
    const char* body;
    const char* value;  // nullptr when an error is expected
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})", nullptr},
      {"  [1, {\"b\": \"]\"}] {\"x\":2}", "[1, {\"b\": \"]\"}]", nullptr},
      {R"("str\"ing" 5)", R"("str\"ing")", nullptr},
      {"12 13", "12", nullptr},
      {"null", "null", nullptr},
      {"", nullptr, "EOF"},
      {"   \n", nullptr, "EOF"},
      {R"({"a":)", nullptr, "unexpected EOF"},
      {"<html>", nullptr, "invalid character '<' looking for beginning of value"},
      {R"({"a":tru})", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto got = FirstJSONValue(c.body);
    if (c.value != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().Message();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      if (*c.error != '\0') {
        EXPECT_EQ(got.error().Message(), c.error) << c.body;
      }
    }
  }
}

}  // namespace
}  // namespace corvalt::agent::httpx
