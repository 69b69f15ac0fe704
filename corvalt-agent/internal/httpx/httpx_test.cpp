#include "corvalt-agent/internal/httpx/httpx.h"

#include <gtest/gtest.h>

#include "foundation/json/nlohmann.h"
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
    std::string body;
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
      {R"({"a":tru})", nullptr, "json: invalid character '}' in literal true (offset 8)"},
      {std::string(600, '[') + std::string(600, ']'), nullptr, "json: nesting depth exceeds 512"},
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

// A body that counts what was asked of it.
class CountingBody final : public net::BodyReader {
 public:
  explicit CountingBody(std::string data) : inner_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    return inner_.Read(buf, n);
  }
  int reads = 0;

 private:
  net::StringBodyReader inner_;
};

TEST(ReadFirstJSONValueTest, BudgetLimitAndValue) {
  constexpr size_t kLimit = 64 << 10;
  const std::string value = R"({"k":")" + std::string(40 << 10, 'v') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    int64_t content_length;
    size_t budget;
    const Error* error;  // nullptr: the value is read
  };
  const Case cases[] = {
      {"announced, fits", "  " + value + " trailing", -2, 50 << 10, nullptr},
      {"unannounced, fits", value, -1, 80 << 10, nullptr},  // its buffer doubles up to 64 KiB
      {"announced, over the budget", value, -2, 40 << 10, &kErrBodyBudget},
      {"unannounced, grows over the budget", value, -1, 40 << 10, &kErrBodyBudget},
      {"announced past the limit", value, kLimit + 1, 1 << 20, &net::kErrBodyTooLarge},
      {"unannounced past the limit", std::string(kLimit + 1, ' ') + "1", -1, 1 << 20,
       &net::kErrBodyTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(c.budget);
    CountingBody body(c.body);
    net::Request req;
    req.body = &body;
    req.content_length =
        c.content_length == -2 ? static_cast<int64_t>(c.body.size()) : c.content_length;
    {
      auto hold = budget.Start();
      auto got = ReadFirstJSONValue(req, kLimit, &hold);
      if (c.error == nullptr) {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, value);
        EXPECT_GE(hold.Size(), c.body.size());  // what the body held was taken from the budget
        EXPECT_LE(budget.Held(), budget.Total());
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(*c.error)) << got.error().Message();
      }
      if (c.content_length > static_cast<int64_t>(kLimit)) {
        EXPECT_EQ(body.reads, 0);  // refused on the announced length alone
      }
    }
    EXPECT_EQ(budget.Held(), 0u);  // every share is given back
  }
}

}  // namespace
}  // namespace corvalt::agent::httpx
