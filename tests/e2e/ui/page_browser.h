#pragma once
// The status page in headless Chromium: the page's DOM after its scripts ran, and the attributes its
// scripts set there. Shared by the Linux page test and the Windows build's page under wine.

#include <string>
#include <vector>

namespace ui_e2e {

// The chromium executable on PATH, or empty (the tests then skip).
std::string find_chromium();

// The browser's command line: headless, no network of its own, its console on standard error, the
// profile in `profile`.
std::vector<std::string> chromium_argv(const std::string& chromium, const std::string& profile);

// Every message the page wrote to the browser's console (`err`, a script error, a resource that
// failed to load) or a script error the page recorded in its DOM (`out`) fails the test.
void expect_quiet_console(const std::string& out, const std::string& err);

// The page's DOM after its scripts ran, as the browser serialises it. Every message the page wrote to
// the browser's console (a script error, a resource that failed to load) fails the test.
std::string dump_dom(const std::string& chromium, const std::string& url, const std::string& profile);

// The value of `attr` on the first element whose opening tag contains `marker`.
std::string attribute(const std::string& dom, const std::string& marker, const std::string& attr);

// The text of the first element whose opening tag contains `marker`, up to its first child or end.
std::string text_of(const std::string& dom, const std::string& marker);

}  // namespace ui_e2e
