// The system's pages: the upload page, built once from the target directory,
// and the list page shared by the upload report and the folder inventory.
// Pure text functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/html.h"

namespace web {

/// The upload page with `target_dir` inserted as it stands, unescaped.
std::string build_index_html(std::string_view target_dir);

/// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
/// so that a page stays valid UTF-8 whatever names it shows.
std::string valid_utf8(std::string_view text);

/// `text` with & < > " ' replaced by their HTML character references.
using http::html_escape;

/// The start of the list page, up to its first item: the heading as given.
std::string list_page_start(std::string_view heading);

/// Appends one item of the list page to `page`: `line` escaped in an <li> (bytes that are
/// not UTF-8 shown as U+FFFD).
void append_list_page_item(std::string& page, std::string_view line);

/// The end of the list page, after its last item.
std::string_view list_page_end();

/// The list page: the heading as given, then each line escaped in an <li>
/// (bytes that are not UTF-8 shown as U+FFFD).
std::string render_list_page(std::string_view heading, const std::vector<std::string>& lines);

}  // namespace web
