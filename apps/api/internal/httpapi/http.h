// The HTTP layer as the API's handlers see it: the request, response writer, handler and
// middleware types of the platform's server package (httpserver/), named here without
// qualification, since every handler is written against them. The helpers that handlers use
// (httpserver/request.h, response.h, middleware.h, router.h) come with their own headers and are
// named the same way once included; ServeMux is declared here so route registrations can name it.
#pragma once

#include "httpserver/http.h"

namespace vantrel::httpserver {
class ServeMux;
}  // namespace vantrel::httpserver

namespace vantrel::httpapi {

using namespace vantrel::httpserver;

}  // namespace vantrel::httpapi
