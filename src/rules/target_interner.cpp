#include "rules/target_interner.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "rules/geo_index.hpp"

namespace vesk::rules {
namespace {

// The set holds no reference of its own: each entry is a weak handle, and
// the last holder's release takes the entry out. Sweeping the whole set on
// every new name made interning quadratic in the number of distinct names,
// and rule lines with names of their own arrive with subscriptions.
struct Entry {
  std::weak_ptr<const std::string> handle;
  const std::string* text = nullptr;  // the string the handle owns
};

struct Interner {
  std::mutex mu;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> names;
};

Interner& interner() {
  // Never destroyed: rules held by other static objects may still drop
  // their targets during exit.
  static Interner* const instance = new Interner;
  return *instance;
}

// Runs when the last holder of `text` lets go. intern_target never drops a
// handle while it holds the mutex, so this cannot deadlock.
void release(const std::string* text) noexcept {
  {
    Interner& in = interner();
    const std::lock_guard lock(in.mu);
    // A new string of the same name may have replaced this one already.
    if (const auto it = in.names.find(*text); it != in.names.end() && it->second.text == text)
      in.names.erase(it);
  }
  delete text;
}

}  // namespace

SharedTarget intern_target(std::string_view name) {
  Interner& in = interner();
  {
    const std::lock_guard lock(in.mu);
    if (const auto it = in.names.find(name); it != in.names.end())
      if (SharedTarget held = it->second.handle.lock()) return held;
  }
  // Built unlocked: should the handle fail to allocate, its deleter runs.
  auto* text = new std::string(name);
  SharedTarget fresh(text, release);
  SharedTarget shared;
  {
    const std::lock_guard lock(in.mu);
    auto [it, inserted] = in.names.try_emplace(std::string(name));
    if (!inserted) shared = it->second.handle.lock();  // another thread was first
    if (!shared) {
      it->second = Entry{fresh, text};
      shared = fresh;
    }
  }
  return shared;  // an unused `fresh` is released here, after the unlock
}

}  // namespace vesk::rules
