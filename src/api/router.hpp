// Router: the control API's route table. Paths are registered in order, each
// with the handlers of its methods; a request is answered by the handler of
// the best matching path and its method.
//
// A pattern is "/" or a sequence of "/segment": a literal, "{name}" (one
// non-empty segment, captured under `name`) or, as the last segment only,
// "{*name}" (the non-empty rest of the path). Where several patterns match,
// the one with a literal at the first position where they differ wins over
// a capture, and a capture over a rest; so "/providers/proxies/{name}/x" is
// preferred to "/providers/proxies/{a}/{b}".
//
// No pattern matches: 404 with an empty body. A pattern matches but has no
// handler for the method: 405 with an empty body and an "allow" header. A
// HEAD request is served by the GET handler (the server leaves out
// the body).
//
// Layers: wrap_routes puts a layer around every path registered so far (its
// handlers and its 405 answer); wrap_all puts one around the whole router,
// 404 answers included. The layer added last runs first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http_message.hpp"

namespace vesk::api {

// PathParams: the captures of the matched pattern, in pattern order, as
// they stand in the path (still percent-encoded; the path extractor decodes
// them).
struct PathParams {
  std::vector<std::pair<std::string, std::string>> values;
  // raw: the capture named `name`, or none.
  std::optional<std::string_view> raw(std::string_view name) const;
};

// Handler: answers one request. The request and the captures are borrowed
// until the returned awaitable completes.
using Handler = std::function<boost::asio::awaitable<ApiResponse>(ApiRequest& request, const PathParams& params)>;

// Next: the rest of the chain behind a layer.
using Next = std::function<boost::asio::awaitable<ApiResponse>(ApiRequest& request)>;
// Layer: answers the request itself or returns what next(request) answers.
// `next` is valid until the returned awaitable completes.
using Layer = std::function<boost::asio::awaitable<ApiResponse>(ApiRequest& request, const Next& next)>;

class Router {
 public:
  // route adds `handler` for `method` on `pattern`. A pattern registered
  // again gains the method; throws std::invalid_argument for a malformed
  // pattern, the same method registered twice on one pattern, or a pattern
  // that differs from an earlier one only in capture names.
  Router& route(std::string_view pattern, std::string_view method, Handler handler);

  // wrap_routes: `layer` around every path registered so far; paths
  // registered later are not wrapped.
  Router& wrap_routes(Layer layer);
  // wrap_all: `layer` around the whole router.
  Router& wrap_all(Layer layer);

  // dispatch answers `request` (see the header comment).
  boost::asio::awaitable<ApiResponse> dispatch(ApiRequest request) const;

  // Match: what the table says about a method and a path.
  struct Match {
    const Handler* handler = nullptr;  // null: 404 (no pattern) or 405
    bool path_found = false;
    std::string pattern;  // the matched pattern, when `path_found`
    PathParams params;
    std::string allow;  // the pattern's methods joined by ", "
    const std::vector<std::shared_ptr<const Layer>>* layers = nullptr;  // the path's, innermost first
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum class Kind { Literal, Capture, Rest } kind;
    std::string text;  // literal text or capture name
  };
  struct Entry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;
    std::vector<std::shared_ptr<const Layer>> layers;  // innermost first
  };
  boost::asio::awaitable<ApiResponse> route_request(ApiRequest& request) const;

  std::vector<Entry> entries_;
  std::vector<Layer> outer_;  // innermost first
};

}  // namespace vesk::api
