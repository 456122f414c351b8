/*
 * Runs headless Chromium on a page and picks values out of the HTML it prints. dump_dom builds the
 * command line with chromium_argv, checks the output with expect_quiet_console and returns the DOM
 * as text; attribute and text_of then search that text by plain string matching, with no HTML
 * parser.
 */
#include "page_browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/process.h"

namespace ui_e2e {

using namespace std::chrono_literals;

std::string find_chromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      // Folders are tried in PATH order, so a chromium-browser in an earlier folder wins over a
      // chromium in a later one.
      const std::filesystem::path p = std::filesystem::path(dir) / name;
      // An empty PATH entry would leave a bare relative name, looked up in the current folder.
      if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return "";
}

std::vector<std::string> chromium_argv(const std::string& chromium, const std::string& profile) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--user-data-dir=" + profile,
                                   "--timeout=5000",
                                   "--window-size=1400,2000"};
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");  // the sandbox refuses to run as root
  return argv;
}

void expect_quiet_console(const std::string& out, const std::string& err) {
  std::stringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // Relies on --enable-logging=stderr from chromium_argv, which sends console messages to
    // standard error.
    EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << "the page wrote to the console: " << line;
  }
  EXPECT_EQ(out.find("data-js-errors"), std::string::npos) << "a script error on the page";
}

std::string dump_dom(const std::string& chromium, const std::string& url, const std::string& profile) {
  testsupport::ProcessOptions o;
  o.argv = chromium_argv(chromium, profile);
  o.argv.emplace_back("--dump-dom");
  o.argv.push_back(url);
  // HOME points at the profile too, so files the browser keeps under HOME stay out of the user's
  // own.
  o.extra_env = {"HOME=" + profile};
  const testsupport::RunResult r = testsupport::run_process(o, 60s);
  EXPECT_TRUE(r.exit_code) << "the browser did not finish: " << r.err;
  expect_quiet_console(r.out, r.err);
  return r.out;
}

// With marker id="plot" and attr data-points, `<div id="plot" data-points="120">` gives 120. A
// missing marker, a missing attribute and an empty value all give "".
std::string attribute(const std::string& dom, const std::string& marker, const std::string& attr) {
  const std::size_t p = dom.find(marker);
  if (p == std::string::npos) return "";
  const std::size_t open = dom.rfind('<', p);
  const std::string tag = dom.substr(open, dom.find('>', p) - open);
  std::smatch m;
  // The leading space stops "path" from matching inside "data-path"; attr becomes part of the
  // pattern, so it must be free of regex characters.
  if (!std::regex_search(tag, m, std::regex(" " + attr + "=\"([^\"]*)\""))) return "";
  return m[1];
}

std::string text_of(const std::string& dom, const std::string& marker) {
  const std::size_t p = dom.find(marker);
  if (p == std::string::npos) return "";
  const std::size_t open = dom.find('>', p) + 1;
  // `<p id="n">12<b>3</b></p>` gives 12; an element that opens with a child gives "".
  return dom.substr(open, dom.find('<', open) - open);
}

}  // namespace ui_e2e
