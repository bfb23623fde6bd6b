// Routes that take a multipart/form-data body: the body is streamed through
// the multipart reader as it arrives (large parts spill to unnamed temporary
// files), and the handler runs once the whole body has been read, with the
// parts in body order. Another media type is refused with 415 before any of
// the body is read; a malformed or truncated body with 400; exceeded limits
// with 413; a full disk while staging with 507.
#pragma once

#include <functional>
#include <vector>

#include "http/multipart.h"
#include "http/router.h"

namespace http {

using form_handler = std::function<response(const request&, std::vector<form_part>& parts)>;

/// A body handler that stages the form's parts, then calls `handle`.
body_handler form_body(form_handler handle, multipart_limits limits = {});

}  // namespace http
