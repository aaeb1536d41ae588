// The Python sandbox page, served by the shell at exactly "wexo-python://localhost/" to window "main".
#pragma once

#include <string_view>

#include "framework/scheme.h"

namespace wexo_desktop::core::python_sandbox {

// The page, generated at build time from assets/python_sandbox (its relay script inlined, the script's
// hash in its policy).
extern const std::string_view PAGE;

// The page's meta policy with "; frame-ancestors <app origin>" added: the Content-Security-Policy header.
std::string policy_header();

// The answer to one request from the web view labelled `label`: 200 with the page for a GET of exactly
// "wexo-python://localhost/" from "main", else 404 with an empty body; both carry the four security
// headers. Pure; never fails. Any thread.
framework::SchemeResponse respond(std::string_view label, const framework::SchemeRequest& request);

// The scheme handler: forwards to respond with the requesting web view's label. Main thread.
framework::SchemeResponse protocol(const framework::SchemeRequest& request);

}  // namespace wexo_desktop::core::python_sandbox
