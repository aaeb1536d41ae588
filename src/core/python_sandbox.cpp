/*
 * Serves the generated sandbox page for the wexo-python scheme and refuses every other request.
 * protocol hands each request to respond with the requesting web view's label. respond answers
 * only a GET from the main view whose URL is_page_url accepts, and it attaches the same security
 * headers to the 404 as to the page. policy_header rebuilds the Content-Security-Policy each time
 * from the page's own meta tag.
 */
#include "core/python_sandbox.h"

#include <string>

#include "src/constants.h"

namespace wexo_desktop::core::python_sandbox {

namespace {

constexpr std::string_view POLICY_MARKER = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
constexpr std::string_view MAIN_LABEL = "main";
constexpr std::string_view SCHEME = "wexo-python";
constexpr std::string_view HOST = "localhost";

// Whether `url` is the page's one address: scheme wexo-python, authority with host localhost and no port,
// path "/" (an empty path reads as "/"), no query. A fragment is not part of the request.
bool is_page_url(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon) != SCHEME) return false;
  url.remove_prefix(colon + 1);
  if (!url.starts_with("//")) return false;
  url.remove_prefix(2);
  auto authority_end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view{} : url.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port stays in the authority, so "localhost:80" fails here.
  if (authority != HOST) return false;
  if (rest.find('?') != std::string_view::npos) return false;
  // No path and a lone "/" both pass; "/index.html" fails.
  return rest.empty() || rest == "/";
}

}  // namespace

std::string policy_header() {
  // The policy is the content attribute of the first such meta tag, up to its closing quote.
  auto start = PAGE.find(POLICY_MARKER) + POLICY_MARKER.size();
  auto end = PAGE.find('"', start);
  std::string policy(PAGE.substr(start, end - start));
  return policy + "; frame-ancestors " + std::string(wexo_desktop_native::APP_ORIGIN);
}

framework::SchemeResponse respond(std::string_view label, const framework::SchemeRequest& request) {
  framework::SchemeResponse response;
  response.headers = {
      {"Content-Security-Policy", policy_header()},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
  };
  bool served = label == MAIN_LABEL && request.method == "GET" && is_page_url(request.url);
  if (!served) {
    response.status = 404;
    return response;
  }
  response.status = 200;
  response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  response.body.assign(PAGE.begin(), PAGE.end());
  return response;
}

framework::SchemeResponse protocol(const framework::SchemeRequest& request) {
  return respond(request.window_label, request);
}

}  // namespace wexo_desktop::core::python_sandbox
