#include "corvalt-client/internal/agentweb/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalt::client::agentweb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const TemplateValues kKnown{.text = {{"Name", ""}, {"Other", ""}},
                            .flags = {{"On", false}, {"Off", false}}};

TEST(Template, RendersValuesEscapedAndSectionsByFlag) {
  auto t = Template::Parse(
      "<p>{{Name}}</p>{{#On}}<b>on {{ Other }}</b>{{/On}}{{^On}}off{{/On}}"
      "{{#Off}}hidden{{/Off}}",
      kKnown);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Render({.text = {{"Name", "<i>"}, {"Other", "a&b"}}, .flags = {{"On", true}}}),
            "<p>&lt;i&gt;</p><b>on a&amp;b</b>");
  EXPECT_EQ(t->Render({.text = {{"Name", "x"}}}), "<p>x</p>off");
}

TEST(Template, RefusesWhatItCannotRenderSafely) {
  struct Case {
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"<p>{{Nope}}</p>", "template: line 1: unknown value \"Nope\""},
      {"{{#Nope}}x{{/Nope}}", "template: line 1: unknown flag \"Nope\""},
      {"\n\n{{#On}}x", "template: line 3: section \"On\" is not closed"},
      {"{{#On}}x{{/Off}}", "template: line 1: \"{{/Off}}\" closes no open section"},
      {"{{/On}}", "template: line 1: \"{{/On}}\" closes no open section"},
      {"<p>{{Name", "template: line 1: unclosed tag"},
      {"<a href=\"{{Name}}\">x</a>", "template: line 1: value inside a tag"},
      {"<div {{Name}}>", "template: line 1: value inside a tag"},
      {"<script>var n = \"{{Name}}\";</script>", "template: line 1: value inside a script element"},
      {"<STYLE>p { content: '{{Name}}' }</STYLE>",
       "template: line 1: value inside a style element"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.source, kKnown);
    ASSERT_FALSE(t) << c.source;
    EXPECT_EQ(t.error().Message(), c.error) << c.source;
  }
  // After a closed script element, element text takes values again.
  EXPECT_TRUE(Template::Parse("<script>x()</script><p>{{Name}}</p>", kKnown));
}

TEST(Dashboard, TheEmbeddedPageParsesAndShowsEachState) {
  auto page = Dashboard();
  ASSERT_TRUE(page) << page.error().Message();
  DashboardModel m{.HostName = "box",
                   .OSType = "linux",
                   .IPAddress = "10.0.0.7",
                   .Port = 8383,
                   .HTTPSPort = 8484,
                   .AgentVersion = "9.1.5"};
  std::string unregistered = (*page)->Render(m.Values());
  EXPECT_THAT(unregistered, HasSubstr("<title>Corvalt Agent</title>"));
  EXPECT_THAT(unregistered, HasSubstr("/agent/static/corvalt-logo.svg"));
  EXPECT_THAT(unregistered, HasSubstr(">Register</button>"));
  EXPECT_THAT(unregistered, HasSubstr("'/agent/register'"));
  EXPECT_THAT(unregistered, HasSubstr("Check local DNS settings."));
  EXPECT_THAT(unregistered, HasSubstr("to troubleshoot."));
  EXPECT_THAT(unregistered, Not(HasSubstr("Agent Details")));

  m.Error = "PROXY";
  EXPECT_THAT((*page)->Render(m.Values()), HasSubstr("Check proxy settings."));

  m.Registered = true;
  std::string registered = (*page)->Render(m.Values());
  EXPECT_THAT(registered, HasSubstr("<h1>Agent Details</h1>"));
  for (const char* row :
       {"<th>System Name</th><td>box</td>", "<th>Operating System</th><td>linux</td>",
        "<th>IP Address</th><td>10.0.0.7</td>", "<th>HTTP Port</th><td>8383</td>",
        "<th>HTTPS Port</th><td>8484</td>", "<th>Agent Version</th><td>9.1.5</td>"}) {
    EXPECT_THAT(registered, HasSubstr(row));
  }
  EXPECT_THAT(registered, Not(HasSubstr("/agent/register")));
  EXPECT_THAT(registered, Not(HasSubstr("flare")));
  ASSERT_NE(StaticFile("corvalt-logo.svg"), nullptr);
  EXPECT_EQ(StaticFile("../dashboard.html"), nullptr);
  EXPECT_EQ(StaticFile("dashboard.html"), nullptr);
}

}  // namespace
}  // namespace corvalt::client::agentweb
