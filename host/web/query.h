// The query part of the console's own links (pager, CSV, JSON, the page
// to return to after logging in).
#pragma once

#include <map>
#include <string>

namespace pbxhost::web {

// Parameters by name, in the order of their names (as a request's params).
using QueryParams = std::multimap<std::string, std::string>;

// A name or value percent-encoded: letters, digits and - _ . ! ~ * ' ( )
// stay as they are (as a browser's encodeURIComponent leaves them), every
// other byte is %XX with upper-case hex digits.
std::string EncodeQueryPart(const std::string& text);
// "a=1&b=x%20y": every name and value encoded, in the order of `params`;
// "" for none.
std::string QueryText(const QueryParams& params);

}  // namespace pbxhost::web
