// The inline scripts of an HTML page, as the browser will see their text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pack_bundle {

// The text of every <script> element without a src attribute, in document order, with CR LF and lone CR
// turned into LF as the HTML parser does before the text exists. Markup inside comments, attribute values
// and raw-text elements (style, textarea, title, ...) is not taken for a script.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace pack_bundle
