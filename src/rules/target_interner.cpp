#include "rules/target_interner.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace vesk::rules {
namespace {

struct TargetHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
  std::size_t operator()(const SharedTarget& s) const noexcept { return (*this)(*s); }
};

struct TargetEq {
  using is_transparent = void;
  static std::string_view view(std::string_view s) noexcept { return s; }
  static std::string_view view(const SharedTarget& s) noexcept { return *s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

struct Interner {
  std::mutex mu;
  std::unordered_set<SharedTarget, TargetHash, TargetEq> names;
};

Interner& interner() {
  // Never destroyed: rules held by other static objects may still drop
  // their targets during exit.
  static Interner* const instance = new Interner;
  return *instance;
}

}  // namespace

SharedTarget intern_target(std::string_view name) {
  Interner& in = interner();
  const std::lock_guard lock(in.mu);
  if (const auto it = in.names.find(name); it != in.names.end()) return *it;
  // A use count of one is the set's own reference. Nobody can take a new
  // one without this mutex, so such an entry is truly unreferenced.
  std::erase_if(in.names, [](const SharedTarget& s) { return s.use_count() == 1; });
  SharedTarget fresh = std::make_shared<const std::string>(name);
  in.names.insert(fresh);
  return fresh;
}

}  // namespace vesk::rules
