#pragma once
// Request bodies exactly as the client sent them.
//
// cpp-httplib parses a multipart/form-data body into its parts and leaves the
// request body empty, and reads a body that has neither Content-Length nor
// chunked Transfer-Encoding until the client closes the connection (a client
// that keeps it open gets an empty 400 after the read time-out). The forwards
// to the cloud need the raw bytes with the original Content-Type (boundary
// included), and HTTP/1.1 gives a request without a length an empty body.
#include <httplib.h>

#include "core/headers.hpp"

namespace marlo::http {

// Installs a pre-routing step on `server`: a multipart Content-Type is held
// under another name while the library reads the body, so the body stays raw
// bytes; a POST, PUT or PATCH without Content-Length and without
// Transfer-Encoding gets "Content-Length: 0", so an empty body at once. A
// client's own copy of the holding field is dropped.
void keep_request_bodies_raw(httplib::Server& server);

// The request's header fields with the held Content-Type back under its own
// name (the library's REMOTE_/LOCAL_ fields and an added Content-Length: 0
// included).
Headers headers_as_sent(const httplib::Request& in);

}  // namespace marlo::http
