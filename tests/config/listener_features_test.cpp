/*
 * Tests the check that refuses listeners whose kind needs a feature the build lacks. One function
 * maps a kind to the missing feature's name or to nothing, and the other applies such a function
 * to a list and gathers the hits into a single error.
 */
#include "config/listener_features.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vesk::config {
namespace {

// Sets just the two fields that the expected error text draws on; the rest keep their defaults.
ListenerConfig listener(std::string name, ListenerKind kind) {
  ListenerConfig l;
  l.name = std::move(name);
  l.kind = std::move(kind);
  return l;
}

TEST(ListenerFeatures, OnlyShadowsocksNeedsAMissingFeature) {
  EXPECT_EQ(listener_required_feature(MixedListener{}), std::nullopt);
  EXPECT_EQ(listener_required_feature(HttpListener{}), std::nullopt);
  EXPECT_EQ(listener_required_feature(Socks5Listener{}), std::nullopt);
  EXPECT_EQ(listener_required_feature(TproxyListener{}), std::nullopt);
  EXPECT_EQ(listener_required_feature(ShadowsocksListener{}), "listener-shadowsocks");
}

TEST(ListenerFeatures, OneErrorListsEveryOffendingEntryInOrder) {
  const std::vector<ListenerConfig> fine = {listener("mixed", MixedListener{}), listener("tp", TproxyListener{})};
  EXPECT_TRUE(check_listener_features(fine, listener_required_feature).has_value());
  EXPECT_TRUE(check_listener_features({}, listener_required_feature).has_value());

  // The harmless listener sits between two offending ones, so the exact message shows that it is
  // left out and that the search goes on after the first hit.
  const std::vector<ListenerConfig> mixed_in = {
      listener("ss-a", ShadowsocksListener{}), listener("mixed", MixedListener{}),
      listener("ss-b", ShadowsocksListener{})};
  const auto r = check_listener_features(mixed_in, listener_required_feature);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "these listeners need features that this build of vesk lacks; remove them or use a build with the "
            "feature: 'ss-a' (type shadowsocks, needs feature 'listener-shadowsocks'), "
            "'ss-b' (type shadowsocks, needs feature 'listener-shadowsocks')");

  // The predicate decides, whatever it is.
  const auto socks_missing = [](const ListenerKind& k) -> std::optional<std::string_view> {
    if (std::holds_alternative<Socks5Listener>(k)) return "listener-socks5";
    return std::nullopt;
  };
  // The regular function accepts this kind, so an error here can come only from the function
  // passed in.
  const auto s = check_listener_features(std::vector{listener("s", Socks5Listener{})}, socks_missing);
  ASSERT_FALSE(s.has_value());
  // The tail is enough, because the lead-in is already compared in full above.
  EXPECT_TRUE(s.error().message.ends_with("'s' (type socks5, needs feature 'listener-socks5')"));
}

}  // namespace
}  // namespace vesk::config
