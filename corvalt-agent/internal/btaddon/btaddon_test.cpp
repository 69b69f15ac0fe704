#include "corvalt-agent/internal/btaddon/btaddon.h"
#include "foundation/json/nlohmann.h"
#include "testing/support/captured_log.h"

#include <gtest/gtest.h>

namespace corvalt::agent::btaddon {
namespace {

using ::corvalt::testing::CapturedLog;

TEST(IsBundlePathTest, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"https://cdn.example/addon/index.mjs", true},
      {"https://cdn.example/addon/index.mjs?X-Amz-Signature=abc", true},
      {"https://cdn.example/addon/index.mjs?next=a.js", true},
      {"https://cdn.example/addon/index.MJS", false},
      {"https://cdn.example/addon/index.js", false},
      {"https://cdn.example/addon.jar?x=.mjs", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBundlePath(c.path), c.want) << c.path;
}

TEST(EntryFromEnvTest, SortsParametersByKind) {
  models::MervanaPluginNlpEntity addon;
  addon.id = 42;
  addon.fully_qualified_name = "acme.Login";
  addon.class_path = "not checked here.jar";
  addon.modified_hash = "abc123";
  addon.plugin_parameters = {
      {.name = "user", .type = "TEST_DATA"},
      {.name = "button", .type = "ELEMENT", .is_runtime_variable = true},
      {.name = "region", .type = "ENVIRONMENT_DATA"},
      {.name = "token", .type = "TEST_DATA", .is_runtime_variable = true},
      {.name = "other", .type = "SOMETHING", .is_runtime_variable = false},
      {.name = "field", .type = "ELEMENT"},
  };
  addon.permissions = models::Permissions{.net = {"api.acme.test"}, .spawn = true};

  Entry e = EntryFromEnv(addon);
  EXPECT_EQ(e.mervana_plugin_nlp_id, 42);
  EXPECT_EQ(e.name, "acme.Login");
  EXPECT_EQ(e.classes_path, "not checked here.jar");
  EXPECT_EQ(e.modified_hash, "abc123");
  EXPECT_EQ(e.test_data_keys, (std::vector<std::string>{"user", "other"}));
  EXPECT_EQ(e.element_keys, (std::vector<std::string>{"button", "field"}));
  EXPECT_EQ(e.env_keys, (std::vector<std::string>{"region"}));
  EXPECT_EQ(e.output_keys, (std::vector<std::string>{"token"}));
  EXPECT_EQ(e.permissions.net, (std::vector<std::string>{"api.acme.test"}));
  EXPECT_TRUE(e.permissions.spawn);
}

std::string AddonStep(int id, const std::string& path, const std::string& extra = "") {
  return R"({"id":)" + std::to_string(id * 100) + R"(,"mervanaPluginNlpEntity":{"id":)" +
         std::to_string(id) + R"(,"fullyQualifiedName":"addon)" + std::to_string(id) +
         R"(","classPath":")" + path + R"(","modifiedHash":"h)" + std::to_string(id) + R"("})" +
         extra + "}";
}

TEST(CollectFromStepsTest, FirstAppearanceOnceDepthFirst) {
  std::string nested = R"({"id":1,"iterationChildSteps":[)" + AddonStep(2, "https://x/2.mjs") +
                       "," + AddonStep(1, "https://x/1-again.mjs") + R"(],"testCaseSteps":[)" +
                       AddonStep(3, "https://x/3.mjs") + "]}";
  std::vector<std::string> steps = {AddonStep(1, "https://x/1.mjs"), nested,
                                    AddonStep(2, "https://x/2-late.mjs")};
  auto entries = CollectFromSteps(steps, nullptr);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mervana_plugin_nlp_id, 1);
  EXPECT_EQ(entries[0].classes_path, "https://x/1.mjs");
  EXPECT_EQ(entries[1].mervana_plugin_nlp_id, 2);
  EXPECT_EQ(entries[1].classes_path, "https://x/2.mjs");
  EXPECT_EQ(entries[2].mervana_plugin_nlp_id, 3);
}

TEST(CollectFromStepsTest, SkipsWhatCannotRunAndSaysWhy) {
  CapturedLog log;
  std::vector<std::string> steps = {
      "{not json",
      R"({"mervanaPluginNlpEntity":null})",
      R"({"mervanaPluginNlpEntity":{"id":"seven"}})",
      R"({"mervanaPluginNlpEntity":{"id":0,"classPath":"https://x/a.mjs"}})",
      AddonStep(5, "https://x/a.jar"),
      R"({"plain":"step"})",
      AddonStep(6, "https://x/6.mjs"),
  };
  auto entries = CollectFromSteps(steps, &log.logger);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mervana_plugin_nlp_id, 6);

  auto parse = log.Entries("CollectFromSteps: failed to parse step JSON");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0]["stepIdx"], 0);
  ASSERT_EQ(log.Entries("CollectFromSteps: failed to parse mervanaPluginNlpEntity").size(), 1u);
  auto missing = log.Entries("CollectFromSteps: mervana NLP missing id/classPath; skipping");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]["stepIdx"], 1);
  EXPECT_EQ(missing[0]["id"], 0);
  EXPECT_EQ(missing[0]["hasClassPath"], false);
  EXPECT_EQ(missing[1]["hasClassPath"], true);
  auto java = log.Entries("CollectFromSteps: non-.mjs classPath, skipping (likely Java runtime)");
  ASSERT_EQ(java.size(), 1u);
  EXPECT_EQ(java[0]["addon"], "addon5");
}

TEST(CollectFromStepsTest, ParametersFromStepDetailsWhenEntityHasNone) {
  std::string step = R"({"mervanaPluginNlpEntity":{"id":9,"classPath":"https://x/9.mjs"},)"
                     R"("mervanaPluginStepDetails":{"testData":{"user":"u"},)"
                     R"("uiIdentifiers":{"btn":1,"field":2},"environmentData":"not a map"}})";
  auto entries = CollectFromSteps({step}, nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].test_data_keys, (std::vector<std::string>{"user"}));
  EXPECT_EQ(entries[0].element_keys, (std::vector<std::string>{"btn", "field"}));
  EXPECT_TRUE(entries[0].env_keys.empty());
  EXPECT_TRUE(entries[0].output_keys.empty());

  // Parameters on the entity win over the details.
  std::string with_params =
      R"({"mervanaPluginNlpEntity":{"id":9,"classPath":"https://x/9.mjs","pluginParameters":)"
      R"([{"name":"out","type":"TEST_DATA","isRuntimeVariable":true}]},)"
      R"("mervanaPluginStepDetails":{"testData":{"user":"u"}}})";
  entries = CollectFromSteps({with_params}, nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].test_data_keys.empty());
  EXPECT_EQ(entries[0].output_keys, (std::vector<std::string>{"out"}));
}

TEST(ManifestTest, EncodesSortedWithEmptyListsAsArrays) {
  Entry bare{.mervana_plugin_nlp_id = 10, .name = "bare"};
  Entry full{.mervana_plugin_nlp_id = 9,
             .name = "a<b",
             .classes_path = "https://x/9.mjs",
             .modified_hash = "ff",
             .test_data_keys = {"t"},
             .element_keys = {"e"},
             .env_keys = {"v"},
             .output_keys = {"o"},
             .permissions = {.fs = {"/tmp"}, .env = {"HOME"}, .spawn = true}};
  Entry replaced{.mervana_plugin_nlp_id = 9, .name = "old"};
  auto manifest = BuildManifestMap({replaced, bare, full});
  ASSERT_EQ(manifest.size(), 2u);
  // Member names are decimal ids in byte order, as the runner's decoder sorts them.
  EXPECT_EQ(EncodeManifest(manifest),
            R"({"10":{"name":"bare","testDataKeys":[],"elementKeys":[],"envKeys":[],)"
            R"("outputKeys":[],"permissions":{}},)"
            R"("9":{"name":"a\u003cb","testDataKeys":["t"],"elementKeys":["e"],"envKeys":["v"],)"
            R"("outputKeys":["o"],"classesPath":"https://x/9.mjs","modifiedHash":"ff",)"
            R"("permissions":{"fs":["/tmp"],"env":["HOME"],"spawn":true}}})");
  EXPECT_TRUE(BuildManifestMap({}).empty());
}

TEST(RewriteStepSliceTest, FlattensAddonStepsAndKeepsOthersByteForByte) {
  const std::string plain = R"({ "z": 1,  "a": [1, 2.50] })";
  const std::string null_entity = R"({"b":1, "mervanaPluginNlpEntity": null})";
  const std::string java = AddonStep(4, "https://x/4.jar");
  const std::string addon =
      R"({"z":true,"mervanaPluginNlpEntity":{"id":7,"classPath":"https://x/7.mjs?sig=1"},)"
      R"( "mervanaPluginStepDetails": {"testData": {"k": "<v>"}}, "a":1.0})";
  const std::string not_object = "[1, 2]";

  auto r = RewriteStepSlice({plain, null_entity, java, addon, not_object});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->changed);
  ASSERT_EQ(r->steps.size(), 5u);
  EXPECT_EQ(r->steps[0], plain);
  EXPECT_EQ(r->steps[1], null_entity);
  EXPECT_EQ(r->steps[2], java);
  EXPECT_EQ(
      r->steps[3],
      R"({"a":1.0,"mervanaPluginNlpData":{"testData":{"k":"\u003cv\u003e"}},)"
      R"("mervanaPluginNlpEntity":{"id":7,"classPath":"https://x/7.mjs?sig=1"},)"
      R"("mervanaPluginNlpId":7,"mervanaPluginStepDetails":{"testData":{"k":"\u003cv\u003e"}},)"
      R"("z":true})");
  EXPECT_EQ(r->steps[4], not_object);

  auto unchanged = RewriteStepSlice({plain, java});
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->changed);
  EXPECT_EQ(unchanged->steps, (std::vector<std::string>{plain, java}));
}

TEST(RewriteStepSliceTest, NestedListsRewrittenOnlyWhenAChildChanged) {
  const std::string child = AddonStep(3, "https://x/3.mjs");
  const std::string parent = R"({"name":"loop", "iterationChildSteps":[)" + child +
                             R"(], "testCaseSteps":[ {"k" : 1} ], "extra":[]})";
  auto r = RewriteStepSlice({parent});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->changed);
  auto j = nlohmann::json::parse(r->steps[0]);
  EXPECT_EQ(j["iterationChildSteps"][0]["mervanaPluginNlpId"], 3);
  EXPECT_EQ(r->steps[0].find(' '), std::string::npos) << r->steps[0];
  EXPECT_EQ(r->steps[0].rfind(R"({"extra":[],"iterationChildSteps":[)", 0), 0u) << r->steps[0];

  const std::string quiet = R"({"name":"loop", "testCaseSteps":[ {"k" : 1} ]})";
  auto q = RewriteStepSlice({quiet});
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->changed);
  EXPECT_EQ(q->steps[0], quiet);

  auto bad = RewriteStepSlice({R"({"ok":1})", R"({"testCaseSteps":{"not":"a list"}})"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("btaddon: rewrite nested children of step 1: ", 0), 0u)
      << bad.error().Message();
}

}  // namespace
}  // namespace corvalt::agent::btaddon
