// The HTML page in a real browser (headless Chromium): its tables and
// charts are there, sorting works, and it makes no request. The page checks
// itself when opened with #selftest and writes the result into its DOM,
// which --dump-dom prints. A screenshot of the page is kept in the build
// tree (report/report-page.png).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "report/report_support.h"
#include "report/tables.h"
#include "stats/layout.h"

namespace {

namespace fs = std::filesystem;

constexpr char SCREENSHOT_DIR[] = SORVANE_BIN_DIR "/../report";

// The browser: Debian's chromium, found on PATH; "" when it is not installed.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

class HtmlPageTest : public testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindChromium();
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed (apt-get install -y chromium); the HTML page "
                      "is not checked in a browser";
    const std::string mail01 = domain_.Load("mail01", reporttest::MAIL01);
    const std::string mail02 = domain_.Load("mail02", reporttest::MAIL02);
    domain_.Pass(mail01);
    fs::copy_file(mail01 + "/sorvane.nsf", mail02 + "/sorvane.nsf");
    domain_.Pass(mail02);
    // A mail file whose size and quota cannot be right: drawn as invalid,
    // sorted with the empty cells.
    reporttest::SaveDocument(mail02, reporttest::MainDoc("CCCC000000000001", "mail/broken.nsf",
                                                         {{ITEM_MF_SIZE, 1e308}, {ITEM_MF_QUOTA, -5.0}}));
    const std::string mail03 = domain_.Load("mail03", reporttest::MAIL03);
    domain_.Pass(mail03);
    page_ = domain_.Root() + "/report.html";
    auto result = reporttest::RunReport(
        {"--data", mail02, "--data", mail03, "--format", "html", "--output", page_});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // Chromium headless, without a sandbox (tests may run as root), with its
  // own profile, and with every host name resolving nowhere and a proxy that
  // does not exist, so that nothing can leave the machine.
  test::ProcessResult Browser(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--headless",
                                    "--no-sandbox",
                                    "--disable-gpu",
                                    "--no-first-run",
                                    "--disable-extensions",
                                    "--disable-background-networking",
                                    "--host-resolver-rules=MAP * ~NOTFOUND",
                                    "--proxy-server=127.0.0.1:9",
                                    "--user-data-dir=" + domain_.Root() + "/chromium-profile"};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunProgram(chromium_, all, {"", {{"HOME", domain_.Root()}}});
  }

  reporttest::Domain domain_;
  std::string chromium_;
  std::string page_;
};

TEST_F(HtmlPageTest, TablesChartsAndSortingWorkWithoutAnyRequest) {
  std::ifstream in(page_);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Nothing outside the page is named: no URL, no src, no stylesheet link;
  // the links of the table of contents lead within the page.
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(src\s*=|href\s*=\s*"[^#])")));
  EXPECT_EQ(html.find("<link"), std::string::npos);
  // Valid UTF-8 throughout: the chart label of Olaf's long CJK name is cut
  // between characters.
  EXPECT_TRUE(report::ValidUtf8(html) == html) << "the page is not valid UTF-8";
  EXPECT_NE(html.find("Olaf Ok 大橋オラ 港区営業第一部販売課長代理/Ac..."), std::string::npos);
  // The out-of-office subject's markup is data for the script, never markup.
  EXPECT_NE(html.find(R"(=Away \u003cb>until\u003c/b> July, \"back\" soon)"), std::string::npos);
  EXPECT_EQ(html.find("<b>until</b>"), std::string::npos);

  // The forecast lists Jane, who reaches her quota in 2027, and Ann and Wei,
  // who are over it already: the card of those reaching it counts Jane alone.
  EXPECT_NE(html.find("<b>2</b><span>over their quota</span>"), std::string::npos);
  EXPECT_NE(html.find("<b>1</b><span>more reach their quota within two years</span>"), std::string::npos);
  // Each server has figures of its own for the server filter: Mail03's one
  // over its quota (Wei) of four.
  EXPECT_NE(html.find("<b>4</b><span>mail files on Mail03/Acme</span>"), std::string::npos);
  EXPECT_NE(html.find("<b>1</b><span>over their quota</span>"), std::string::npos);
  EXPECT_NE(html.find("id=\"chart-largest-3\""), std::string::npos);

  auto dom = Browser({"--dump-dom", "file://" + page_ + "#selftest"});
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  std::smatch result;
  ASSERT_TRUE(std::regex_search(dom.out, result, std::regex(R"(<pre id="selftest">([^<]*)</pre>)")))
      << "the page did not check itself";
  EXPECT_EQ(result[1].str().rfind("SELFTEST PASS", 0), 0u) << result[1];
  for (const char* check : {"ok chart-years", "ok chart-classes", "ok chart-largest", "ok toc",
                            "ok sort-ascending", "ok sort-descending", "ok sort-text", "ok search",
                            "ok search-separators", "ok server-filter", "ok server-figures",
                            "ok server-top-lists", "ok sticky-header", "ok long-text;",
                            "ok no-outside-references", "ok no-requests"})
    EXPECT_NE(result[1].str().find(check), std::string::npos) << check << " in " << result[1];
  // The servers and the domain's totals are in the page, the subject as text.
  EXPECT_NE(dom.out.find("Mail02/Acme"), std::string::npos);
  EXPECT_NE(dom.out.find("Mail03/Acme"), std::string::npos);
  EXPECT_NE(dom.out.find("(all servers)"), std::string::npos);
  EXPECT_NE(dom.out.find("=Away &lt;b&gt;until&lt;/b&gt; July, \"back\" soon"), std::string::npos);
  EXPECT_NE(dom.out.find("<td class=\"flag\">invalid</td>"), std::string::npos);
  // Over and warning rows are tinted.
  EXPECT_NE(dom.out.find("<tr class=\"flagged\">"), std::string::npos);
  EXPECT_NE(dom.out.find("<tr class=\"caution\">"), std::string::npos);

  fs::create_directories(SCREENSHOT_DIR);
  const std::string screenshot = std::string(SCREENSHOT_DIR) + "/report-page.png";
  fs::remove(screenshot);
  auto shot = Browser({"--hide-scrollbars", "--window-size=1400,2400", "--screenshot=" + screenshot,
                       "file://" + page_});
  EXPECT_EQ(shot.exitCode, 0) << shot.err;
  EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 10000u) << shot.err;
}

}  // namespace
