// The browser of a run without a device: the selected name, the provisioned browsers in the
// install root and the installed ones on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvalt-client/internal/session/session.h"
#include "foundation/net/server.h"
#include "foundation/os/file.h"
#include "testing/support/run_program.h"

namespace corvalt::client::session {
namespace {

namespace fs = std::filesystem;

// Writes an executable shell script, creating missing parent directories first because an ofstream
// doesn't create them. The temporary stream is destroyed at the end of its statement, so the file
// is flushed and closed before it is made executable; on Linux, running a file still open for
// writing fails.
void Script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

class BrowserSpecTest : public ::testing::Test {
 protected:
  // Both PATH stubs answer any argument with one version line. The trailing space and the "esr"
  // suffix are deliberate parts of the input: the tests expect 120.0.6099.109 and 115.6.0 without
  // them.
  BrowserSpecTest() {
    Script(bin_ / "google-chrome-stable", "echo 'Google Chrome 120.0.6099.109 '");
    Script(bin_ / "firefox", "echo 'Mozilla Firefox 115.6.0esr'");
    // This stub prints nothing, so the expected 121.0.6167.85 can only come from the
    // version.properties beside it. Script() also creates the directory that file needs, so it has
    // to run first.
    Script(provisioned_ / "browsers" / "chrome_for_testing" / "chrome", "exit 0");
    std::ofstream(provisioned_ / "browsers" / "chrome_for_testing" / "version.properties")
        << "version=121.0.6167.85\n";
    Script(provisioned_ / "browsers" / "playwright_webkit" / "Playwright", "exit 0");
    // A comment line and blanks around the equals sign, unlike the Chrome for Testing file; the
    // expected value is still a bare 17.4.
    std::ofstream(provisioned_ / "browsers" / "playwright_webkit" / "version.properties")
        << "# webkit\nversion = 17.4\n";
  }

  // The payload a web run selecting `browser` gets.
  std::string Prepare(const std::string& browser, const fs::path& root, bool for_agent) {
    config::Config cfg;
    cfg.RootDir = root.string();
    auto res = NewResources(devices::NewRegistry(), cfg, dir_.Join("temp"));
    // Only PATH is answered, and it holds just the stub directory, so browsers on the host's own
    // PATH don't enter through this lookup.
    res->BrowserDetect.getenv = [this](const std::string& k) -> std::optional<std::string> {
      if (k == "PATH") return bin_.string();
      return std::nullopt;
    };
    webapp::Environment env;
    env.Raw = R"({"envSettings":{"browser":")" + browser + R"("}})";
    fs::path out = dir_.Join("run.json");
    auto prepared = res->PreparePayload(Context::Background(), env, out, for_agent);
    if (!prepared) return prepared.error().Message();
    return os::ReadFile(out, 1 << 20).value_or("<none>");
  }

  // Must stay declared before the three paths: members initialise in declaration order, and each
  // path is built from dir_.
  testing::TempDir dir_;
  fs::path bin_ = dir_.Join("bin");
  fs::path provisioned_ = dir_.Join("root");
  // The fixture never creates this directory, so it stands for an install root with no provisioned
  // browsers.
  fs::path bare_ = dir_.Join("bare");
};

TEST_F(BrowserSpecTest, SelectedBrowserGivesVersionAndBinary) {
  const std::string chrome = (bin_ / "google-chrome-stable").string();
  const std::string cft = (provisioned_ / "browsers" / "chrome_for_testing" / "chrome").string();
  const std::string webkit =
      (provisioned_ / "browsers" / "playwright_webkit" / "Playwright").string();
  // The expected payload when no browser is resolved: envSettings stays as given, without a
  // browserVersion, but an empty shared_resources is still added.
  auto untouched = [](const std::string& name) {
    return R"({"envSettings":{"browser":")" + name + R"("},"shared_resources":{}})";
  };
  struct Case {
    std::string browser;
    const fs::path* root;
    bool for_agent;
    std::string want;
  };
  // The rows vary name, root and engine. Lowercase "googlechrome" still resolves and keeps its
  // spelling in the output. Firefox gets a version but no shared resource. Safari resolves to the
  // provisioned WebKit only when for_agent is true, and Chrome for Testing needs the provisioned
  // root but works for both engines.
  const Case cases[] = {
      {"GoogleChrome", &provisioned_, true,
       R"({"envSettings":{"browser":"GoogleChrome","browserVersion":"120.0.6099.109"},)"
       R"("shared_resources":{"browser":{"name":"Chrome","binary":")" +
           chrome + R"(","version":"120.0.6099.109"}}})"},
      {"googlechrome", &bare_, false,
       R"({"envSettings":{"browser":"googlechrome","browserVersion":"120.0.6099.109"},)"
       R"("shared_resources":{"browser":{"name":"Chrome","binary":")" +
           chrome + R"(","version":"120.0.6099.109"}}})"},
      {"MozillaFirefox", &provisioned_, true,
       R"({"envSettings":{"browser":"MozillaFirefox","browserVersion":"115.6.0"},)"
       R"("shared_resources":{}})"},
      {"GoogleChromeForTesting", &provisioned_, false,
       R"({"envSettings":{"browser":"GoogleChromeForTesting","browserVersion":"121.0.6167.85"},)"
       R"("shared_resources":{"browser":{"name":"ChromeForTesting","binary":")" +
           cft + R"(","version":"121.0.6167.85"}}})"},
      {"GoogleChromeForTesting", &bare_, true, untouched("GoogleChromeForTesting")},
      {"Safari", &provisioned_, true,
       R"({"envSettings":{"browser":"Safari","browserVersion":"17.4"},)"
       R"("shared_resources":{"browser":{"name":"PlaywrightWebkit","binary":")" +
           webkit + R"(","version":"17.4"}}})"},
      {"Safari", &provisioned_, false, untouched("Safari")},
      {"Safari", &bare_, true, untouched("Safari")},
      {"MicrosoftEdge", &provisioned_, true, untouched("MicrosoftEdge")},
      {"InternetExplorer", &provisioned_, true, untouched("InternetExplorer")},
      {"Opera", &provisioned_, true, untouched("Opera")},
  };
  for (const auto& c : cases) {
    // Rows can share a browser name, so the trace adds the root's last component, "root" or
    // "bare", and the engine to identify a failing row.
    SCOPED_TRACE(c.browser + " in " + c.root->filename().string() +
                 (c.for_agent ? " for corvalt-agent" : " for the Java engine"));
    EXPECT_EQ(Prepare(c.browser, *c.root, c.for_agent), c.want);
  }
}

// Without a version the two places differ: envSettings leaves browserVersion out altogether, while
// the browser resource keeps the key with an empty string.
TEST_F(BrowserSpecTest, ProvisionedChromeForTestingWithoutVersionStillGivesItsBinary) {
  fs::remove(provisioned_ / "browsers" / "chrome_for_testing" / "version.properties");
  const std::string cft = (provisioned_ / "browsers" / "chrome_for_testing" / "chrome").string();
  EXPECT_EQ(Prepare("GoogleChromeForTesting", provisioned_, true),
            R"({"envSettings":{"browser":"GoogleChromeForTesting"},)"
            R"("shared_resources":{"browser":{"name":"ChromeForTesting","binary":")" +
                cft + R"(","version":""}}})");
}

// Debian's chromium and firefox-esr, as scripts/install-deps installs them.
TEST(InstalledBrowserTest, DebianChromiumIsTheChromeOfAWebRunAndRendersALoopbackPage) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/firefox-esr")) {
    GTEST_SKIP() << "chromium and firefox-esr are not installed (scripts/install-deps)";
  }
  testing::TempDir dir;
  auto res = NewResources(devices::NewRegistry(), {}, dir.Join("temp"));
  res->BrowserDetect.getenv = [](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return std::string("/usr/bin");
    return std::nullopt;
  };
  auto prepare = [&](const std::string& browser) {
    webapp::Environment env;
    env.Raw = R"({"envSettings":{"browser":")" + browser + R"("}})";
    fs::path out = dir.Join("run.json");
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void
    // and this lambda returns a string.
    EXPECT_TRUE(res->PreparePayload(Context::Background(), env, out, true));
    return os::ReadFile(out, 1 << 20).value_or("");
  };

  auto version = testing::RunProgram({.program = "/usr/bin/chromium", .args = {"--version"}});
  ASSERT_TRUE(version);
  // "Chromium 156.0.8078.149 built on Debian ..."
  std::string v = version->out.substr(version->out.find(' ') + 1);
  // The first cut drops the product name, this one everything after the number. With no space in
  // the output, find gives npos, npos + 1 wraps to 0 and the whole text is kept; the check for a
  // dot then stops output that holds no version.
  v = v.substr(0, v.find(' '));
  ASSERT_NE(v.find('.'), std::string::npos) << version->out;
  EXPECT_EQ(prepare("GoogleChrome"),
            R"({"envSettings":{"browser":"GoogleChrome","browserVersion":")" + v +
                R"("},"shared_resources":{"browser":{"name":"Chrome",)"
                R"("binary":"/usr/bin/chromium","version":")" +
                v + R"("}}})");
  // rfind with position 0 can only match at the start, so this is a prefix test. The Firefox
  // version itself is not compared; the next check covers what follows it.
  std::string firefox = prepare("MozillaFirefox");
  EXPECT_EQ(firefox.rfind(R"({"envSettings":{"browser":"MozillaFirefox","browserVersion":")", 0),
            0u)
      << firefox;
  EXPECT_NE(firefox.find(R"("},"shared_resources":{}})"), std::string::npos) << firefox;

  // The served source never contains "loopback rendered" in one piece. The script joins the two
  // parts, so finding that text in the dump proves the page was both fetched and executed.
  net::Server page(net::ServerOptions{
      .handler = net::MakeHandler([](net::Request&, net::ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/html");
        (void)w.Write(
            "<html><body><p id=\"x\">loopback</p>"
            "<script>document.getElementById('x').textContent += ' rendered';</script>"
            "</body></html>");
      })});
  // Start comes before Port(), whose value goes into the URL below.
  ASSERT_TRUE(page.Start());
  // --dump-dom prints the DOM to standard output after scripts have changed it, and the profile
  // directory inside the test's temporary directory keeps the run apart from a user's own profile.
  std::vector<std::string> args = {"--headless", "--disable-gpu",
                                   "--user-data-dir=" + dir.Join("profile"), "--dump-dom"};
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");  // no sandbox for root
  args.push_back("http://127.0.0.1:" + std::to_string(page.Port()) + "/");
  auto dom = testing::RunProgram({.program = "/usr/bin/chromium", .args = args},
                                 std::chrono::seconds(120));
  ASSERT_TRUE(dom) << dom.error().Message();
  EXPECT_NE(dom->out.find("<p id=\"x\">loopback rendered</p>"), std::string::npos) << dom->out;
}

}  // namespace
}  // namespace corvalt::client::session
