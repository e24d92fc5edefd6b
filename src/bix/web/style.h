// The site's one style sheet (/style.css).
#pragma once

#include <string_view>

namespace bix::web {

// Holds the whole style sheet as one raw string, so quotes and line breaks need no escaping, but
// the first parenthesis directly followed by a double quote would end it. The name class isolates
// text direction, so a nick in a right-to-left script cannot reorder the text around it, and lets
// a long nick break instead of widening the page. The n class gives digits equal width.
inline constexpr std::string_view kStyle =
    R"(body{font-family:sans-serif;max-width:44rem;margin:0 auto;padding:0.5rem 1rem;color:#222;background:#fffdf7;line-height:1.4}
h1{font-size:1.5rem;overflow-wrap:anywhere}h2{font-size:1.15rem;margin-top:1.5rem}
a{color:#1f5fa8}.n{font-variant-numeric:tabular-nums;white-space:nowrap}
.name{unicode-bidi:isolate;overflow-wrap:anywhere;word-break:break-word}
ol.board{padding-left:2.5rem}ol.board li{padding:0.15rem 0}
ol.board li .entry{display:flex;flex-wrap:wrap;gap:0 0.6rem;align-items:baseline}
ol.board li .entry a{min-width:0;flex:1 1 8rem}
svg.bar{display:block;max-width:100%;height:auto}svg.bar .pos{fill:#c8901e}svg.bar .neg{fill:#a33b3b}
svg.bar line{stroke:#555;stroke-width:1}
svg.chart{display:block;max-width:100%;height:auto}.wide{overflow-x:auto;max-width:100%}
dl{display:grid;grid-template-columns:max-content 1fr;gap:0.2rem 1rem}dt{font-weight:bold}dd{margin:0;min-width:0}
table{border-collapse:collapse;max-width:100%}td,th{padding:0.2rem 0.8rem 0.2rem 0;text-align:left;vertical-align:top}
td.name-cell{overflow-wrap:anywhere;max-width:60vw}
#read-at{color:#555;font-size:0.9rem}nav.pages a,nav.sort a{margin-right:0.6rem}
input{max-width:60vw}
)";

}  // namespace bix::web
