#include "proxy/auth_api.hpp"

#include "net/cloud_client.hpp"
#include "proxy/forward.hpp"

namespace marlo::proxy {
namespace {

http::Response forward_login(const http::Request& req) {
  ForwardRequest fr = same_request_at_cloud(req, auth_forward_headers(req.headers), forward_timeouts().auth);
  fr.log_tag = "auth_api";
  return forward_auth(fr);
}

}  // namespace

void register_auth_proxy_routes(http::Router& router) {
  router.group("auth_proxy");
  router.add({"GET", "POST", "PUT", "DELETE"}, "/api/auth/<path:path>", forward_login);
  router.add({"GET", "POST"}, "/api/payment/<path:path>", forward_login);
  // Same rule as the trade group's model-gateway forward, which is registered
  // first and answers; this one only serves an application without it.
  router.add({"GET", "POST"}, "/api/llm/<path:path>", forward_login);
}

}  // namespace marlo::proxy
