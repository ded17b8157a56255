/*
 * Finds the handler for a request's path and method and runs it inside two rings of layers.
 * dispatch sends the request through the layers of wrap_all, then route_request matches it and
 * sends it through the matched entry's own layers to the handler. match hands out pointers into
 * the entries that route and wrap_routes change, so registration has to be finished before
 * requests are dispatched.
 */
#include "api/router.hpp"

#include <stdexcept>
#include <type_traits>


namespace vesk::api {
namespace {

namespace asio = boost::asio;

// split_path: the segments after the leading "/" ("/" alone is one empty
// segment); none for a target that is not an origin-form path.
std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
  // Empty segments are kept: "/a//b" gives "a", "", "b", and "/a/" gives "a", "". The views point
  // into `path`, which must outlive them; match relies on this to compute an offset.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// through: `inner` seen through `layers[0, count)`, the last outermost.
template <class L>
asio::awaitable<ApiResponse> through(ApiRequest& request, const std::vector<L>& layers, std::size_t count,
                                     const Next& inner) {
  if (count == 0) co_return co_await inner(request);
  // `rest` refers to this frame, which stays suspended while the layer runs, so a layer must not
  // keep it for later. With layers A, B and count 2, B runs first, its `rest` runs A, and A's runs
  // `inner`. A layer that never calls `rest` answers by itself.
  const Next rest = [&layers, count, &inner](ApiRequest& r) { return through(r, layers, count - 1, inner); };
  const auto& layer = layers[count - 1];
  // The outer ring stores layers by value, while route entries hold shared pointers to them.
  if constexpr (std::is_same_v<L, Layer>) {
    auto answer = layer(request, rest);
    co_return co_await std::move(answer);
  } else {
    auto answer = (*layer)(request, rest);
    co_return co_await std::move(answer);
  }
}

}  // namespace

std::optional<std::string_view> PathParams::raw(std::string_view name) const {
  for (const auto& [key, value] : values)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler) {
  const auto parts = split_path(pattern);
  if (!parts) throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string_view part = (*parts)[i];
    // The size test sends a lone "{" to the literal branch, which refuses braces. "{id}" is a
    // capture and "{*file}" a rest capture, while "a{id}" is refused because a capture must fill
    // its segment.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      auto kind = Segment::Kind::Capture;
      if (name.starts_with('*')) {
        if (i + 1 != parts->size())
          throw std::invalid_argument("a rest capture must be the last segment: " + std::string(pattern));
        kind = Segment::Kind::Rest;
        name.remove_prefix(1);
      }
      if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos)
        throw std::invalid_argument("bad capture in route pattern: " + std::string(pattern));
      segments.push_back({kind, std::string(name)});
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("bad segment in route pattern: " + std::string(pattern));
      segments.push_back({Segment::Kind::Literal, std::string(part)});
    }
  }

  // Capture names do not count: "/p/{a}" and "/p/{b}" have the same shape and would match the same
  // paths, so the second is refused below. Repeating the exact pattern adds a method to the
  // existing entry.
  const auto same_shape = [&](const Entry& e) {
    if (e.segments.size() != segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (e.segments[i].kind != segments[i].kind) return false;
      if (segments[i].kind == Segment::Kind::Literal && e.segments[i].text != segments[i].text) return false;
    }
    return true;
  };
  Entry* entry = nullptr;
  for (auto& e : entries_) {
    if (!same_shape(e)) continue;
    if (e.pattern != pattern)
      throw std::invalid_argument("route pattern " + std::string(pattern) + " conflicts with " + e.pattern);
    entry = &e;
  }
  // A new entry starts without layers, even if wrap_routes ran earlier. Its empty method list
  // cannot fail the duplicate check below, so a refused registration leaves no empty entry behind.
  if (!entry) entry = &entries_.emplace_back(Entry{std::string(pattern), std::move(segments), {}, {}});
  for (const auto& [m, h] : entry->methods)
    if (m == method)
      throw std::invalid_argument("method " + std::string(method) + " registered twice on " + entry->pattern);
  entry->methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match out;
  const auto parts = split_path(path);
  if (!parts) return out;

  // The best entry: per position, literal (0) before capture (1) before
  // rest (2); the first registered of equals.
  const Entry* best = nullptr;
  std::vector<int> best_rank;
  std::vector<int> rank;
  for (const auto& e : entries_) {
    rank.clear();
    bool ok = true;
    std::size_t i = 0;
    for (; ok && i < e.segments.size(); ++i) {
      const auto& s = e.segments[i];
      if (s.kind == Segment::Kind::Rest) {
        // A rest capture needs some text: "/f/{*p}" matches "/f/a/b" but neither "/f" nor "/f/".
        ok = i < parts->size() && !(i + 1 == parts->size() && (*parts)[i].empty());
        rank.push_back(2);
        // Marks the whole path as consumed, so the length check after the loop passes.
        i = parts->size();
        break;
      }
      if (i >= parts->size()) {
        ok = false;
        break;
      }
      if (s.kind == Segment::Kind::Literal) {
        ok = s.text == (*parts)[i];
        rank.push_back(0);
      } else {
        ok = !(*parts)[i].empty();
        rank.push_back(1);
      }
    }
    // Segments left over rule the entry out: pattern "/a" stops at i = 1 for "/a/b", which has two
    // parts.
    if (!ok || i != parts->size()) continue;
    // Ranks compare from the left, so the earliest difference decides. For "/a/b", "/a/{x}" with
    // rank 0, 1 beats "/{x}/b" with 1, 0.
    if (!best || rank < best_rank) {
      best = &e;
      best_rank = rank;
    }
  }
  if (!best) return out;

  // Set before the method is looked at, which lets route_request tell a 404 from a 405.
  out.path_found = true;
  out.pattern = best->pattern;
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    const auto& s = best->segments[i];
    if (s.kind == Segment::Kind::Capture) out.params.values.emplace_back(s.text, std::string((*parts)[i]));
    if (s.kind == Segment::Kind::Rest) {
      // The rest runs from this segment to the end of the path.
      const std::size_t offset = static_cast<std::size_t>((*parts)[i].data() - path.data());
      // Cutting from the original path keeps the inner slashes: for "/f/a/b" and "/f/{*p}" the
      // offset is 3 and the value "a/b".
      out.params.values.emplace_back(s.text, std::string(path.substr(offset)));
    }
  }
  const Handler* get = nullptr;
  for (const auto& [m, h] : best->methods) {
    if (!out.allow.empty()) out.allow += ", ";
    out.allow += m;
    if (m == method) out.handler = &h;
    if (m == "GET") get = &h;
  }
  // HEAD falls back to the GET handler when it has none of its own. Without either, the handler
  // stays null and the answer is 405.
  if (!out.handler && method == "HEAD") out.handler = get;
  out.layers = &best->layers;
  return out;
}

Router& Router::wrap_routes(Layer layer) {
  auto shared = std::make_shared<const Layer>(std::move(layer));
  // Reaches only the entries registered so far. They share one layer object, and the layer added
  // last runs outermost.
  for (auto& e : entries_) e.layers.push_back(shared);
  return *this;
}

Router& Router::wrap_all(Layer layer) {
  outer_.push_back(std::move(layer));
  return *this;
}

asio::awaitable<ApiResponse> Router::route_request(ApiRequest& request) const {
  auto found = match(request.method, request.path);
  if (!found.path_found) {
    ApiResponse none;
    none.status = 404;
    co_return none;
  }
  const Next inner = [&found](ApiRequest& r) -> asio::awaitable<ApiResponse> {
    // The 405 is produced inside the entry's layers, so they see it like a handler's answer. The
    // 404 above passes only through the outer layers.
    if (!found.handler) {
      ApiResponse response;
      response.status = 405;
      response.headers.push_back({"allow", found.allow});
      co_return response;
    }
    auto answer = (*found.handler)(r, found.params);
    co_return co_await std::move(answer);
  };
  auto answer = through(request, *found.layers, found.layers->size(), inner);
  co_return co_await std::move(answer);
}

asio::awaitable<ApiResponse> Router::dispatch(ApiRequest request) const {
  // Matching happens after the outer layers, so a path or method they change is the one that gets
  // matched. The request lives in this frame until the answer is ready, which keeps the references
  // handed inward valid.
  const Next routed = [this](ApiRequest& r) { return route_request(r); };
  auto answer = through(request, outer_, outer_.size(), routed);
  co_return co_await std::move(answer);
}

}  // namespace vesk::api
